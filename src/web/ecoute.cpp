#include "web/ecoute.h"

#include "web/connexion_http.h"

#include <QHttpServer>
#include <QTcpServer>
#include <unistd.h>

namespace {

class EcouteHttp : public QTcpServer
{
public:
    explicit EcouteHttp(const ReglagesReseau &reglages) : reglages_(reglages) {}

protected:
    void incomingConnection(qintptr descripteur) override
    {
        if (ouvertes_ >= reglages_.connexionsMax) {
            // Those already open go on being served.
            ::close(int(descripteur));
            return;
        }
        auto *connexion = new ConnexionHttp(reglages_, this);
        if (!connexion->adopter(descripteur)) {
            delete connexion;
            ::close(int(descripteur));
            return;
        }
        ++ouvertes_;
        connect(connexion, &QObject::destroyed, this, [this] { --ouvertes_; });
        // The HTTP library takes it at once and reads through it only.
        addPendingConnection(connexion);
    }

private:
    const ReglagesReseau reglages_;
    int ouvertes_ = 0;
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
