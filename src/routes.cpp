#include "routes.h"

#include "acces/jetons.h"
#include "alerts/alertes.h"
#include "archives/archives.h"
#include "archives/demande.h"
#include "db/fil_bdd.h"
#include "elements/bord.h"
#include "elements/commande.h"
#include "elements/familles.h"
#include "elements/liste.h"
#include "flux/memoire.h"
#include "history/energie.h"
#include "history/serie_mesures.h"
#include "journal.h"
#include "signalk/api.h"
#include "signalk/historique.h"
#include "signalk/notifications.h"
#include "signalk/applis_web.h"
#include "tableau/tableau.h"
#include "web/connexion_http.h"
#include "web/reponse.h"
#include "web/websocket.h"

#include <QHttpServer>
#include <QHttpServerRouter>
#include <QMetaEnum>
#include <type_traits>
#include <utility>

namespace {

using Methode = QHttpServerRequest::Method;

// An integer path argument kept as the text the client sent. The router's own
// int capture wraps a key beyond 32 bits into another key (99999999999 gives
// 1215752191); the handler converts the text and refuses what does not fit.
struct TexteEntier
{
    QString texte;
};

// The rest of a Signal K path, slashes included ("vessels/self/electrical").
struct CheminSignalK
{
    QString texte;
};

// Lets the router capture `Capture` (a struct holding the text) where a path
// matches `motif`.
template <typename Capture>
void accepter_capture(QHttpServer &serveur, const QString &motif)
{
    // The conversion is registered once per process; the pattern once per
    // server (Qt 6.4's addConverter<T> would skip it from the second server on).
    if (!QMetaType::hasRegisteredConverterFunction<QString, Capture>())
        QMetaType::registerConverter<QString, Capture>([](const QString &texte) { return Capture{texte}; });
    serveur.router()->addConverter(QMetaType::fromType<Capture>(), motif);
}

// What a handler receives for a captured path argument.
const QString &argument(const TexteEntier &capture)
{
    return capture.texte;
}
const QString &argument(const QString &capture)
{
    return capture;
}
const QString &argument(const CheminSignalK &capture)
{
    return capture.texte;
}

// A request that changes something: logged with who asked for it.
bool est_ecriture(const QHttpServerRequest &requete, Portee requise)
{
    return requise >= Portee::Commande && requete.method() != Methode::Get && requete.method() != Methode::Head;
}

void journaliser_ecriture(const QHttpServerRequest &requete, const QHttpServerResponse &reponse)
{
    const QByteArray methode =
        QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(requete.method()))).toUpper();
    qInfo("%s", qUtf8Printable(QStringLiteral("Écriture %1 %2 : %3 (%4)")
                                   .arg(QString::fromLatin1(methode), texte_journal(requete.url().path()))
                                   .arg(int(reponse.statusCode()))
                                   .arg(auteur_requete(requete))));
}

// Where a handler runs: on the event loop, or on the database thread when it
// runs statements, so that a stalled database holds no other answer.
enum class Lieu { Boucle, Bdd };

// Runs `gestionnaire` on the database thread and answers on the event loop.
// The connection reads no further request until the answer is written, and
// keeps the request alive meanwhile (ConnexionHttp::suivre_travail).
template <typename Gestionnaire>
void repondre_depuis_bdd(const QHttpServerRequest &requete, QHttpServerResponder &&repondeur, Portee requise,
                         Gestionnaire gestionnaire)
{
    auto *connexion = qobject_cast<ConnexionHttp *>(repondeur.socket());
    if (!connexion) {
        envoyer_reponse(attendre_fil_bdd<QHttpServerResponse>([&] { return gestionnaire(requete); }), requete,
                        std::move(repondeur));
        return;
    }
    auto repondeurGarde = std::make_shared<QHttpServerResponder>(std::move(repondeur));
    const std::shared_ptr<TravailRequete> travail = connexion->suivre_travail();
    sur_fil_bdd<std::optional<QHttpServerResponse>>(
        connexion,
        [travail, &requete, gestionnaire]() -> std::optional<QHttpServerResponse> {
            const std::lock_guard verrou(travail->verrou);
            if (travail->abandonne)
                return std::nullopt;
            return gestionnaire(requete);
        },
        [travail, &requete, requise, repondeurGarde](std::optional<QHttpServerResponse> reponse) {
            if (reponse) {
                if (est_ecriture(requete, requise))
                    journaliser_ecriture(requete, *reponse);
                envoyer_reponse(*reponse, requete, std::move(*repondeurGarde));
            }
            travail->terminer();
        });
}

// Registers `gestionnaire` (captured path arguments of types `Captures`, then
// the request) behind the access check of `requise` (the cross-site rule
// included), whose refusals say `motStatut`, to run at `lieu`; its answer goes
// out through envoyer_reponse, which keeps the body off HEAD answers. A
// handler that also takes the responder answers on it itself, over time (a
// file sent in chunks); it only reads, since a write is logged with its
// finished answer.
template <typename... Captures, typename Gestionnaire>
void ajouter_route(QHttpServer &serveur, const char *chemin, QHttpServerRequest::Methods methodes, Portee requise,
                   const QString &motStatut, Lieu lieu, Gestionnaire gestionnaire)
{
    serveur.route(QString::fromLatin1(chemin), methodes,
                  [=, &serveur](Captures... captures, const QHttpServerRequest &requete,
                                QHttpServerResponder &&repondeur) {
                      // Qt 6.4 hands the socket of a WebSocket upgrade that a
                      // route takes to the live feed once the route returns:
                      // here it gets the router's own 404, as with no feed.
                      if (est_mise_a_niveau_websocket(requete)) {
                          repondeur.write(QHttpServerResponder::StatusCode::NotFound);
                          return;
                      }
                      if (std::optional<QHttpServerResponse> refus = refus_acces(requete, requise, motStatut)) {
                          envoyer_reponse(*refus, requete, std::move(repondeur));
                          return;
                      }
                      if constexpr (std::is_invocable_v<Gestionnaire, decltype(argument(std::declval<Captures>()))...,
                                                        const QHttpServerRequest &, QHttpServerResponder &&>) {
                          gestionnaire(argument(captures)..., requete, std::move(repondeur));
                      } else if (lieu == Lieu::Bdd) {
                          // A subject's answer while the change follower runs (flux/memoire.h).
                          ReponseMemoire memoire = servir_de_memoire(serveur, requete);
                          if (memoire.reponse) {
                              envoyer_reponse(*memoire.reponse, requete, std::move(repondeur));
                              return;
                          }
                          if (memoire.lecture) {
                              repondre_depuis_bdd(requete, std::move(repondeur), requise, memoire.lecture);
                              return;
                          }
                          repondre_depuis_bdd(requete, std::move(repondeur), requise,
                                              [=](const QHttpServerRequest &r) {
                                                  return gestionnaire(argument(captures)..., r);
                                              });
                      } else {
                          const QHttpServerResponse reponse = gestionnaire(argument(captures)..., requete);
                          if (est_ecriture(requete, requise))
                              journaliser_ecriture(requete, reponse);
                          envoyer_reponse(reponse, requete, std::move(repondeur));
                      }
                  });
}

QHttpServerResponse repondre_ping(const QHttpServerRequest &)
{
    return reponse_ok();
}

QHttpServerResponse repondre_modele_signalk(const QHttpServerRequest &requete)
{
    return lire_api_signalk(QString(), requete);
}

QHttpServerResponse repondre_chart_js(const QHttpServerRequest &requete)
{
    return servir_chart_js(REPERTOIRE_CHART_JS, requete);
}

} // namespace

void enregistrer_routes(QHttpServer &serveur)
{
    // Same pattern as the router's int capture: "abc" still matches no rule.
    accepter_capture<TexteEntier>(serveur, QStringLiteral("[+-]?\\d+"));
    accepter_capture<CheminSignalK>(serveur, QStringLiteral(".*"));

    // The router hands a request to the first rule whose path and method set
    // match. The backup request comes before the archive routes: GET and
    // DELETE of "/archives/demande" fall through to them, which refuse the name.
    // Path, methods, scope needed, status word of its errors, where it runs,
    // handler.
    ajouter_route(serveur, "/ping", Methode::AnyKnown, Portee::Libre, MOT_ERREUR, Lieu::Boucle, repondre_ping);
    ajouter_route(serveur, "/elements/familles", Methode::AnyKnown, Portee::Lecture, MOT_ERREUR, Lieu::Bdd, familles);
    // The boat at a glance, for the dashboard's home.
    ajouter_route(serveur, "/elements/bord", Methode::AnyKnown, Portee::Lecture, MOT_ERREUR, Lieu::Bdd, bord);
    ajouter_route(serveur, "/elements", Methode::AnyKnown, Portee::Lecture, MOT_ERREUR, Lieu::Bdd, liste_elements);
    ajouter_route<const TexteEntier &>(serveur, "/elements/circuit/<arg>", Methode::Patch, Portee::Commande, MOT_ERREUR,
                                       Lieu::Bdd, commander_circuit);
    ajouter_route(serveur, "/mesures", Methode::AnyKnown, Portee::Lecture, MOT_ERREUR, Lieu::Bdd, repondre_mesures);
    ajouter_route(serveur, "/energie", Methode::AnyKnown, Portee::Lecture, MOT_ERREUR, Lieu::Bdd, rapport_energie);
    ajouter_route(serveur, "/alertes", Methode::Get, Portee::Lecture, MOT_ERROR, Lieu::Bdd, lister_alertes);
    ajouter_route(serveur, "/archives/demande", Methode::Post, Portee::Admin, MOT_ERROR, Lieu::Bdd, demander_sauvegarde);
    ajouter_route(serveur, "/archives", Methode::AnyKnown, Portee::Lecture, MOT_ERREUR, Lieu::Boucle, lister_archives);
    ajouter_route<const QString &>(serveur, "/archives/<arg>", Methode::Get | Methode::Head, Portee::Admin,
                                   MOT_ERREUR, Lieu::Boucle, telecharger_archive);
    ajouter_route<const QString &>(serveur, "/archives/<arg>", Methode::Delete, Portee::Admin, MOT_ERREUR,
                                   Lieu::Boucle, supprimer_archive);

    const QHttpServerRequest::Methods lecture = Methode::Get | Methode::Head;
    // The Signal K server: discovery is open, as its clients expect.
    ajouter_route(serveur, "/signalk", lecture, Portee::Libre, MOT_ERREUR, Lieu::Boucle, decouverte_signalk);
    ajouter_route(serveur, "/signalk/v1/api", lecture, Portee::Lecture, MOT_ERREUR, Lieu::Bdd, repondre_modele_signalk);
    ajouter_route<const CheminSignalK &>(serveur, "/signalk/v1/api/<arg>", lecture, Portee::Lecture, MOT_ERREUR,
                                         Lieu::Bdd, lire_api_signalk);
    ajouter_route<const CheminSignalK &>(serveur, "/signalk/v1/api/<arg>", Methode::Put, Portee::Commande,
                                         MOT_ERREUR, Lieu::Bdd, ecrire_api_signalk);
    // What Signal K apps ask a server before they start: discovery with a
    // final slash, the login status (open, like discovery, since it says
    // whether a token is needed), the display units, the plugins.
    ajouter_route(serveur, "/signalk/", lecture, Portee::Libre, MOT_ERREUR, Lieu::Boucle, decouverte_signalk);
    ajouter_route(serveur, "/skServer/loginStatus", lecture, Portee::Libre, MOT_ERREUR, Lieu::Boucle,
                  etat_connexion_signalk);
    ajouter_route(serveur, "/signalk/v1/unitpreferences/active", lecture, Portee::Lecture, MOT_ERREUR, Lieu::Boucle,
                  preferences_unites_signalk);
    ajouter_route(serveur, "/plugins", lecture, Portee::Lecture, MOT_ERREUR, Lieu::Boucle, extensions_signalk);

    // The Signal K v2 APIs: the features served (open, as discovery), the
    // installation's alarms as notifications (acknowledged and silenced in
    // memory, logged as writes), and its history. The actions on all come
    // before the rules that take an id.
    ajouter_route(serveur, "/signalk/v2/features", lecture, Portee::Libre, MOT_ERREUR, Lieu::Boucle,
                  fonctions_signalk);
    ajouter_route(serveur, "/signalk/v2/api/notifications", lecture, Portee::Lecture, MOT_ERREUR, Lieu::Bdd,
                  lister_notifications);
    ajouter_route(serveur, "/signalk/v2/api/notifications/acknowledgeAll", Methode::Post, Portee::Commande,
                  MOT_ERREUR, Lieu::Bdd, acquitter_notifications);
    ajouter_route(serveur, "/signalk/v2/api/notifications/silenceAll", Methode::Post, Portee::Commande, MOT_ERREUR,
                  Lieu::Bdd, faire_taire_notifications);
    ajouter_route<const QString &>(serveur, "/signalk/v2/api/notifications/<arg>", lecture, Portee::Lecture,
                                   MOT_ERREUR, Lieu::Bdd, lire_notification);
    ajouter_route<const QString &>(serveur, "/signalk/v2/api/notifications/<arg>/acknowledge", Methode::Post,
                                   Portee::Commande, MOT_ERREUR, Lieu::Bdd, acquitter_notification);
    ajouter_route<const QString &>(serveur, "/signalk/v2/api/notifications/<arg>/silence", Methode::Post,
                                   Portee::Commande, MOT_ERREUR, Lieu::Bdd, faire_taire_notification);
    ajouter_route(serveur, "/signalk/v2/api/history/values", lecture, Portee::Lecture, MOT_ERREUR, Lieu::Bdd,
                  historique_valeurs);
    ajouter_route(serveur, "/signalk/v2/api/history/paths", lecture, Portee::Lecture, MOT_ERREUR, Lieu::Bdd,
                  historique_chemins);
    ajouter_route(serveur, "/signalk/v2/api/history/contexts", lecture, Portee::Lecture, MOT_ERREUR, Lieu::Bdd,
                  historique_contextes);
    // The resource types provided, none: chart plotters ask before asking
    // for each type.
    ajouter_route(serveur, "/signalk/v2/api/resources", lecture, Portee::Lecture, MOT_ERREUR, Lieu::Boucle,
                  ressources_signalk);

    // The dashboard's files open without a token: the page asks for one
    // when the API answers 401. The chart library comes before the
    // compiled-in files, whose rule would take its name.
    ajouter_route(serveur, "/", lecture, Portee::Libre, MOT_ERREUR, Lieu::Boucle, rediriger_tableau);
    ajouter_route(serveur, "/tableau", lecture, Portee::Libre, MOT_ERREUR, Lieu::Boucle, rediriger_tableau);
    ajouter_route(serveur, "/tableau/", lecture, Portee::Libre, MOT_ERREUR, Lieu::Boucle, servir_index_tableau);
    ajouter_route(serveur, "/tableau/chart.js", lecture, Portee::Libre, MOT_ERREUR, Lieu::Boucle, repondre_chart_js);
    ajouter_route<const QString &>(serveur, "/tableau/<arg>", lecture, Portee::Libre, MOT_ERREUR,
                                   Lieu::Boucle, servir_fichier_tableau);

    // The Signal K web apps installed beside the service: open like the
    // dashboard's files (each app asks for a token itself). An app's files
    // are served only to a request that no rule takes, whatever was
    // registered before or after, so that an app never hides a route.
    ajouter_route(serveur, "/skServer/webapps", lecture, Portee::Libre, MOT_ERREUR, Lieu::Boucle, lister_applis_web);
    serveur.setMissingHandler(servir_appli_web);
}
