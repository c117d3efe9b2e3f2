#include "routes.h"

#include "archives/archives.h"
#include "archives/demande.h"
#include "history/serie_mesures.h"
#include "history/energie.h"
#include "web/reponse.h"

#include <QHttpServer>

namespace {

using Methode = QHttpServerRequest::Method;
using Requete = QHttpServerRequest;

} // namespace

void enregistrer_routes(QHttpServer &serveur)
{
    // 1. Liveness: answers whatever the method, without the database.
    // (Qt 6.4's router takes function objects only, hence the lambdas.)
    serveur.route(QStringLiteral("/ping"), Methode::AnyKnown, [](const Requete &) { return reponse_ok(); });

    // 5. History of one measured quantity of one element.
    serveur.route(QStringLiteral("/mesures"), Methode::AnyKnown,
                  [](const Requete &requete) { return repondre_mesures(requete); });

    // 6. Energy drawn by the circuits a battery feeds.
    serveur.route(QStringLiteral("/energie"), Methode::AnyKnown,
                  [](const Requete &requete) { return rapport_energie(requete); });

    // 8. Backup request. POST only, and ahead of the archive routes: GET and
    // DELETE of "/archives/demande" fall through to 10 and 11, which refuse
    // the name.
    serveur.route(QStringLiteral("/archives/demande"), Methode::Post,
                  [](const Requete &requete) { return demander_sauvegarde(requete); });
    // 9. Archive listing.
    serveur.route(QStringLiteral("/archives"), Methode::AnyKnown,
                  [](const Requete &requete) { return lister_archives(requete); });
    // 10, 11. Download and deletion of one archive.
    serveur.route(QStringLiteral("/archives/<arg>"), Methode::Get,
                  [](const QString &nom, const Requete &requete) { return telecharger_archive(nom, requete); });
    serveur.route(QStringLiteral("/archives/<arg>"), Methode::Delete,
                  [](const QString &nom, const Requete &requete) { return supprimer_archive(nom, requete); });
}
