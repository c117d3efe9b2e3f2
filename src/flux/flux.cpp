#include "flux/flux.h"

#include "flux/canal.h"
#include "flux/moteur.h"
#include "flux/salle_flux.h"
#include "signalk/salle_signalk.h"
#include "web/parametres.h"
#include "web/reponse.h"
#include "web/websocket.h"

#include <QHttpServer>
#include <QTimer>
#include <QWebSocket>

#include <memory>

namespace {

constexpr int PERIODE_MIN_MS = 200;
constexpr int PERIODE_MAX_MS = 24 * 3600 * 1000;

const QString CHEMIN_FLUX = QStringLiteral("/flux");
const QString CHEMIN_SIGNALK = QStringLiteral("/signalk/v1/stream");

using Code = QWebSocketProtocol::CloseCode;

// The feed of one HTTP server: its engine, and its rooms, to which the
// upgraded connections go by path, within the feed's cap on connections.
// Everything runs on the event loop, like the routes.
class Aiguillage : public QObject
{
public:
    Aiguillage(QHttpServer &serveur, const ReglagesFlux &reglages);
    Moteur &moteur_du_flux() { return moteur; }

private:
    void accueillir(QWebSocket *socket);

    QHttpServer &serveur;
    const ReglagesFlux reglages;
    Moteur moteur;
    SalleFlux salleFlux;
    SalleSignalK salleSignalK;
    QTimer minuteriePing;
    qsizetype ouvertes = 0;
};

Aiguillage::Aiguillage(QHttpServer &serveur, const ReglagesFlux &reglages)
    : QObject(&serveur),
      serveur(serveur),
      reglages(reglages),
      moteur(reglages, this),
      salleFlux(moteur, reglages, this),
      salleSignalK(moteur, reglages, this)
{
    connect(&serveur, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
        while (this->serveur.hasPendingWebSocketConnections()) {
            if (std::unique_ptr<QWebSocket> socket = this->serveur.nextPendingWebSocketConnection())
                accueillir(socket.release());
        }
    });
    minuteriePing.setInterval(reglages.intervallePing);
    connect(&minuteriePing, &QTimer::timeout, this, [this] {
        salleFlux.pinger();
        salleSignalK.pinger();
    });
    minuteriePing.start();
}

void Aiguillage::accueillir(QWebSocket *socket)
{
    socket->setParent(this);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // The other routes refuse an upgrade (404) but Qt 6.4 hands its socket
    // over all the same: only the rooms' paths are served. A feed that has
    // all its connections takes no more.
    const QString chemin = socket->requestUrl().path();
    if (chemin != CHEMIN_FLUX && chemin != CHEMIN_SIGNALK) {
        fermer_websocket(socket, Code::CloseCodePolicyViolated, QStringLiteral("chemin inconnu"));
        return;
    }
    if (ouvertes >= reglages.connexions) {
        fermer_websocket(socket, CODE_REESSAYER, QStringLiteral("trop de connexions"));
        return;
    }
    ++ouvertes;
    connect(socket, &QWebSocket::disconnected, this, [this] { --ouvertes; });
    if (chemin == CHEMIN_FLUX)
        salleFlux.accueillir(socket);
    else
        salleSignalK.accueillir(socket);
}

} // namespace

Resultat<ReglagesFlux> lire_reglages_flux()
{
    ReglagesFlux reglages;
    const QString texte = qEnvironmentVariable("TIDEWELL_FEED_PERIOD_MS");
    if (texte.isEmpty())
        return reglages;
    const std::optional<int> periode = entier_decimal(texte);
    if (!periode || *periode < PERIODE_MIN_MS || *periode > PERIODE_MAX_MS)
        return Echec{QStringLiteral("TIDEWELL_FEED_PERIOD_MS : entier de %1 à %2 attendu (millisecondes), reçu \"%3\"")
                         .arg(PERIODE_MIN_MS)
                         .arg(PERIODE_MAX_MS)
                         .arg(texte)};
    reglages.periode = std::chrono::milliseconds(*periode);
    return reglages;
}

Moteur &enregistrer_flux(QHttpServer &serveur, const ReglagesFlux &reglages)
{
    Moteur &moteur = (new Aiguillage(serveur, reglages))->moteur_du_flux();
    // Qt 6.4's HTTP server upgrades a request only when a route takes it; the
    // socket goes to the feed once this returns, so nothing is written here.
    for (const QString &chemin : {CHEMIN_FLUX, CHEMIN_SIGNALK}) {
        serveur.route(chemin, QHttpServerRequest::Method::Get,
                      [](const QHttpServerRequest &requete, QHttpServerResponder &&repondeur) {
                          if (est_mise_a_niveau_websocket(requete))
                              return;
                          QHttpServerResponse reponse = reponse_erreur(StatusCode::UpgradeRequired, MOT_ERREUR,
                                                                       QStringLiteral("WebSocket attendu"));
                          reponse.addHeader(QByteArrayLiteral("Upgrade"), QByteArrayLiteral("websocket"));
                          envoyer_reponse(reponse, requete, std::move(repondeur));
                      });
    }
    return moteur;
}
