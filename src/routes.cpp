#include "routes.h"

#include "history/serie_mesures.h"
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
}
