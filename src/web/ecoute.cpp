#include "web/ecoute.h"

#include "web/connexion_http.h"

#include <QHttpServer>
#include <QTcpServer>
#include <memory>
#include <unistd.h>

namespace {

class EcouteHttp : public QTcpServer
{
public:
    explicit EcouteHttp(const ReglagesReseau &reglages)
        : reglages_(reglages), registre_(std::make_shared<RegistreConnexions>(reglages.connexionsMax))
    {
    }

protected:
    void incomingConnection(qintptr descripteur) override
    {
        if (!registre_->prendre()) {
            // Those already open go on being served.
            ::close(int(descripteur));
            return;
        }
        // From here the connection holds the place, and gives it back when
        // it is destroyed, an upgraded one included.
        auto *connexion = new ConnexionHttp(reglages_, registre_, this);
        if (!connexion->adopter(descripteur)) {
            delete connexion;
            ::close(int(descripteur));
            return;
        }
        // The HTTP library takes it at once and reads through it only.
        addPendingConnection(connexion);
    }

private:
    const ReglagesReseau reglages_;
    const std::shared_ptr<RegistreConnexions> registre_;
};

} // namespace

quint16 ecouter_http(QHttpServer &serveur, const ReglagesReseau &reglages)
{
    auto *ecoute = new EcouteHttp(reglages);
    if (!ecoute->listen(reglages.adresse, reglages.port)) {
        delete ecoute;
        return 0;
    }
    serveur.bind(ecoute); // the HTTP server now owns it
    return ecoute->serverPort();
}
