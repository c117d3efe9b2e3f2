#include "routes.h"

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

    // 6. Energy drawn by the circuits a battery feeds.
    serveur.route(QStringLiteral("/energie"), Methode::AnyKnown,
                  [](const Requete &requete) { return rapport_energie(requete); });
}
