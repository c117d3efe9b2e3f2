#include "routes.h"

#include "alerts/alertes.h"
#include "elements/commande.h"
#include "web/reponse.h"

#include <QHttpServer>
#include <QHttpServerRouter>

namespace {

using Methode = QHttpServerRequest::Method;
using Requete = QHttpServerRequest;

// An integer path argument kept as the text the client sent. The router's own
// int capture wraps a key beyond 32 bits into another key (99999999999 gives
// 1215752191); the handler converts the text and refuses what does not fit.
struct TexteEntier
{
    QString texte;
};

void accepter_texte_entier(QHttpServer &serveur)
{
    if (!QMetaType::hasRegisteredConverterFunction<QString, TexteEntier>())
        QMetaType::registerConverter<QString, TexteEntier>([](const QString &texte) { return TexteEntier{texte}; });
    // Same pattern as the router's int capture: "abc" still matches no rule.
    serveur.router()->addConverter(QMetaType::fromType<TexteEntier>(), QStringLiteral("[+-]?\\d+"));
}

} // namespace

void enregistrer_routes(QHttpServer &serveur)
{
    // 1. Liveness: answers whatever the method, without the database.
    // (Qt 6.4's router takes function objects only, hence the lambdas.)
    serveur.route(QStringLiteral("/ping"), Methode::AnyKnown, [](const Requete &) { return reponse_ok(); });

    // 4. Circuit command.
    accepter_texte_entier(serveur);
    serveur.route(QStringLiteral("/elements/circuit/<arg>"), Methode::Patch,
                  [](const TexteEntier &cle, const Requete &requete) { return commander_circuit(cle.texte, requete); });

    // 7. Alert feed.
    serveur.route(QStringLiteral("/alertes"), Methode::Get, [](const Requete &requete) { return lister_alertes(requete); });
}
