#include "routes.h"

#include "elements/familles.h"
#include "elements/liste.h"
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
    // 2. Family summary of one element kind.
    serveur.route(QStringLiteral("/elements/familles"), Methode::AnyKnown,
                  [](const Requete &requete) { return familles(requete); });
    // 3. Elements of one family.
    serveur.route(QStringLiteral("/elements"), Methode::AnyKnown,
                  [](const Requete &requete) { return liste_elements(requete); });
}
