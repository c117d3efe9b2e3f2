#include "routes.h"

#include "alerts/alertes.h"
#include "archives/archives.h"
#include "archives/demande.h"
#include "elements/commande.h"
#include "elements/familles.h"
#include "elements/liste.h"
#include "history/energie.h"
#include "history/serie_mesures.h"
#include "web/reponse.h"

#include <QHttpServer>
#include <QHttpServerRouter>
#include <type_traits>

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

// Registers `gestionnaire` (captured arguments of types `Captures`, then the
// request) so that its answer goes out through envoyer_reponse, which keeps
// the body off HEAD answers. A handler that also takes the responder answers
// on it itself (a file sent in chunks). Every route passes here: the one
// place for what each request must go through before its handler.
template <typename... Captures, typename Gestionnaire>
void router(QHttpServer &serveur, const QString &chemin, QHttpServerRequest::Methods methodes,
            Gestionnaire gestionnaire)
{
    serveur.route(chemin, methodes,
                  [gestionnaire](Captures... captures, const Requete &requete, QHttpServerResponder &&repondeur) {
                      if constexpr (std::is_invocable_v<Gestionnaire, Captures..., const Requete &,
                                                        QHttpServerResponder &&>)
                          gestionnaire(captures..., requete, std::move(repondeur));
                      else
                          envoyer_reponse(gestionnaire(captures..., requete), requete, std::move(repondeur));
                  });
}

} // namespace

void enregistrer_routes(QHttpServer &serveur)
{
    // (Qt 6.4's router takes function objects only, hence the lambdas.)

    // 1. Liveness: answers whatever the method, without the database.
    router(serveur, QStringLiteral("/ping"), Methode::AnyKnown, [](const Requete &) { return reponse_ok(); });

    // 2. Family summary of one element kind.
    router(serveur, QStringLiteral("/elements/familles"), Methode::AnyKnown,
                  [](const Requete &requete) { return familles(requete); });

    // 3. Elements of one family.
    router(serveur, QStringLiteral("/elements"), Methode::AnyKnown,
                  [](const Requete &requete) { return liste_elements(requete); });

    // 4. Circuit command.
    accepter_texte_entier(serveur);
    router<const TexteEntier &>(serveur, QStringLiteral("/elements/circuit/<arg>"), Methode::Patch,
                  [](const TexteEntier &cle, const Requete &requete) { return commander_circuit(cle.texte, requete); });

    // 5. History of one measured quantity of one element.
    router(serveur, QStringLiteral("/mesures"), Methode::AnyKnown,
                  [](const Requete &requete) { return repondre_mesures(requete); });

    // 6. Energy drawn by the circuits a battery feeds.
    router(serveur, QStringLiteral("/energie"), Methode::AnyKnown,
                  [](const Requete &requete) { return rapport_energie(requete); });

    // 7. Alert feed.
    router(serveur, QStringLiteral("/alertes"), Methode::Get, [](const Requete &requete) { return lister_alertes(requete); });

    // 8. Backup request. POST only, and ahead of the archive routes: GET and
    // DELETE of "/archives/demande" fall through to 10 and 11, which refuse
    // the name.
    router(serveur, QStringLiteral("/archives/demande"), Methode::Post,
                  [](const Requete &requete) { return demander_sauvegarde(requete); });

    // 9. Archive listing.
    router(serveur, QStringLiteral("/archives"), Methode::AnyKnown,
                  [](const Requete &requete) { return lister_archives(requete); });

    // 10, 11. Download and deletion of one archive.
    router<const QString &>(serveur, QStringLiteral("/archives/<arg>"), Methode::Get | Methode::Head,
                  [](const QString &nom, const Requete &requete, QHttpServerResponder &&repondeur) {
                      telecharger_archive(nom, requete, std::move(repondeur));
                  });
    router<const QString &>(serveur, QStringLiteral("/archives/<arg>"), Methode::Delete,
                  [](const QString &nom, const Requete &requete) { return supprimer_archive(nom, requete); });
}
