#include "acces/jetons.h"
#include "db/connexion.h"
#include "flux/flux.h"
#include "routes.h"

#include <QCoreApplication>
#include <QHttpServer>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QtGlobal>

namespace {

constexpr const char *VERSION = "261015_080418";
constexpr quint16 PORT_HTTP = 8080;

int servir(QCoreApplication &application)
{
    const Resultat<ReglagesFlux> reglagesFlux = lire_reglages_flux();
    if (!reglagesFlux) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Réglage refusé : ") + reglagesFlux.echec()));
        return 1;
    }
    if (const Resultat<> acces = configurer_acces(); !acces) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Fichier de jetons refusé : ") + acces.echec()));
        return 1;
    }
    recharger_acces_sur_sighup();

    QString erreur;
    const std::optional<ParametresBdd> parametres = lire_parametres_bdd(erreur);
    if (!parametres) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Connexion MariaDB échouée : \"%1\"").arg(erreur)));
        return 1;
    }
    configurer_connexion_bdd(*parametres);
    QSqlDatabase db = QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false);
    erreur = ouvrir_connexion_bdd(db);
    if (!erreur.isEmpty()) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Connexion MariaDB échouée : \"%1\"").arg(erreur)));
        return 1;
    }
    qInfo("Connexion MariaDB réussie.");

    QHttpServer serveur;
    enregistrer_routes(serveur);
    enregistrer_flux(serveur, *reglagesFlux);

    auto *tcp = new QTcpServer;
    if (!tcp->listen(QHostAddress::Any, PORT_HTTP)) {
        qCritical("Impossible de démarrer le serveur HTTP sur le port 8080.");
        delete tcp;
        return 1;
    }
    serveur.bind(tcp); // the HTTP server now owns it
    if (!serveur.servers().contains(tcp)) {
        qCritical("Impossible de démarrer le serveur HTTP sur le port 8080.");
        delete tcp;
        return 1;
    }
    qInfo("tidewell_api en écoute sur le port %u", unsigned(tcp->serverPort()));
    return application.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    qInfo("tidewell_api version %s", VERSION);
    const int code = servir(application);
    // The connection must be gone before the application object.
    QSqlDatabase::removeDatabase(QLatin1StringView(QSqlDatabase::defaultConnection));
    return code;
}
