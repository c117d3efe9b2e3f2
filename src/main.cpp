#include "acces/jetons.h"
#include "acces/origine.h"
#include "db/changements.h"
#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "db/suivi_journal.h"
#include "flux/flux.h"
#include "flux/memoire.h"
#include "history/cache_historique.h"
#include "mqtt/home_assistant.h"
#include "mqtt/salle_mqtt.h"
#include "routes.h"
#include "signalk/applis_web.h"
#include "signalk/modele.h"
#include "version.h"
#include "web/ecoute.h"
#include "web/reglages_reseau.h"

#include <QCoreApplication>
#include <QHttpServer>
#include <QSqlDatabase>
#include <QtGlobal>

namespace {

// "sur le port 8080", and the address when one is set.
QString ou_ecouter(const ReglagesReseau &reglages)
{
    QString texte = QStringLiteral("sur le port %1").arg(reglages.port);
    if (reglages.adresse != QHostAddress(QHostAddress::Any))
        texte += QStringLiteral(" de l'adresse %1").arg(reglages.adresse.toString());
    return texte;
}

int servir(QCoreApplication &application)
{
    const Resultat<ReglagesReseau> reglages = lire_reglages_reseau();
    if (!reglages) {
        qCritical("%s", qUtf8Printable(reglages.echec()));
        return 1;
    }
    if (const Resultat<> origines = configurer_origines(); !origines) {
        qCritical("%s", qUtf8Printable(origines.echec()));
        return 1;
    }
    const Resultat<ReglagesFlux> reglagesFlux = lire_reglages_flux();
    if (!reglagesFlux) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Réglage refusé : ") + reglagesFlux.echec()));
        return 1;
    }
    const Resultat<qint64> cacheHistorique = lire_reglage_cache_historique();
    if (!cacheHistorique) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Réglage refusé : ") + cacheHistorique.echec()));
        return 1;
    }
    if (const Resultat<> acces = configurer_acces(); !acces) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Fichier de jetons refusé : ") + acces.echec()));
        return 1;
    }
    recharger_acces_sur_sighup();
    const Resultat<std::optional<ReglagesMqtt>> reglagesMqtt = lire_reglages_mqtt();
    if (!reglagesMqtt) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Réglage MQTT refusé : ") + reglagesMqtt.echec()));
        return 1;
    }
    const Resultat<ReglagesDecouverte> reglagesHa = lire_reglages_home_assistant();
    if (!reglagesHa) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Réglage MQTT refusé : ") + reglagesHa.echec()));
        return 1;
    }
    if (const Resultat<> signalk = configurer_signalk(); !signalk) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Réglage Signal K refusé : ") + signalk.echec()));
        return 1;
    }

    // Read now, then again whenever an app is installed or removed.
    configurer_applis_web(lire_repertoire_applis());

    const auto echec_connexion = [](const QString &raison) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Connexion MariaDB échouée : \"%1\"").arg(raison)));
        return 1;
    };
    const Resultat<ParametresBdd> parametres = lire_parametres_bdd();
    if (!parametres)
        return echec_connexion(parametres.echec());
    // The connection belongs to the database thread, which opens it and
    // runs every statement.
    const Resultat<> ouverte = attendre_fil_bdd<Resultat<>>([&]() -> Resultat<> {
        configurer_connexion_bdd(*parametres);
        QSqlDatabase db = QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false);
        return ouvrir_connexion_bdd(db);
    });
    if (!ouverte)
        return echec_connexion(ouverte.echec());
    qInfo("Connexion MariaDB réussie.");

    QHttpServer serveur;
    // What the database changes, read from its binary log on a thread of its
    // own; without the log, values are read again as before. The history's
    // kept windows are dropped by it.
    auto *changements = new Changements(&serveur);
    configurer_cache_historique(*cacheHistorique, reglagesFlux->periode);
    brancher_cache_historique(*changements);
    SuiviJournal suivi(*changements, *parametres);
    suivi.demarrer();
    enregistrer_routes(serveur);
    Moteur &moteur = enregistrer_flux(serveur, *reglagesFlux);

    // What the database changed: the feed reads its subjects again when
    // their tables change, and the routes answer from its reads meanwhile.
    brancher_changements(serveur, moteur, *changements);

    // The broker is tried in the background: the HTTP service never waits
    // for it.
    if (*reglagesMqtt) {
        // Home Assistant follows the room's reads from the first one.
        auto *salle = new SalleMqtt(moteur, **reglagesMqtt, &serveur);
        brancher_home_assistant(*salle, *reglagesHa);
        salle->demarrer();
    }

    if (ecouter_http(serveur, *reglages) == 0) {
        qCritical("%s",
                  qUtf8Printable(QStringLiteral("Impossible de démarrer le serveur HTTP %1.").arg(ou_ecouter(*reglages))));
        return 1;
    }
    qInfo("%s", qUtf8Printable(QStringLiteral("tidewell_api en écoute %1").arg(ou_ecouter(*reglages))));
    return application.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    qInfo("tidewell_api version %s", VERSION_TIDEWELL);
    const int code = servir(application);
    // The connection, on its thread, must be gone before the application
    // object.
    arreter_fil_bdd();
    return code;
}
