#pragma once

#include "elements/commande.h"
#include "resultat.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QHash>
#include <QString>
#include <bitset>
#include <optional>

// The Signal K stream's own words, on the live feed's engine: the hello,
// the client's subscribe, unsubscribe and put messages, and the deltas.

enum class PolitiqueSk { Instant, Ideal, Fixed };

// One "subscribe" entry: the paths it matches ("*" for any run of
// characters), and how often their values go out. Instant: each change as
// it is read, no closer than `periodeMin`. Ideal: the same, and the value
// again when `periode` has gone by without one. Fixed: every value each
// `periode`.
// Longest path pattern a client may give: every Signal K path is far
// shorter.
inline constexpr qsizetype LONGUEUR_MOTIF_SK_MAX = 256;

// A path pattern ready to match: its positions once runs of "*" are one,
// which of them are a "*", and for each character where it stands. Matching
// moves the set of positions reached along the path, one step a character,
// so that no pattern a client sends can make it slow.
struct MotifSk
{
    using Positions = std::bitset<LONGUEUR_MOTIF_SK_MAX + 1>;
    qsizetype longueur = 0;
    Positions etoiles;
    QHash<QChar, Positions> caracteres;
};

struct AbonnementSk
{
    QString motif;
    MotifSk automate;
    qint64 periodeMs = 1000;
    qint64 periodeMinMs = 0;
    PolitiqueSk politique = PolitiqueSk::Ideal;
};

// The subscription of the stream's "subscribe" query: "self" and "all"
// (this server knows no other vessel) take every path as it changes,
// "none" nothing. Nothing for another word.
std::optional<QList<AbonnementSk>> abonnements_de_requete(const QString &subscribe);

// Whether `abonnement` takes the path under the vessel "electrical.
// batteries.1.voltage".
bool correspond(const AbonnementSk &abonnement, const QString &chemin);

// A client's message. A message about another context is valid and asks
// for nothing. Each "subscribe" entry stands alone: one that cannot be used
// is left out and the others are taken.
struct MessageClientSk
{
    QList<AbonnementSk> abonner;
    // Why entries were left out, to tell the client. An entry with no path
    // or the empty path is left out silently: "" names the vessel's root
    // values, of which this server has none.
    QStringList ecartees;
    QStringList desabonner; // path patterns; "*" ends every subscription
    // A put: its "requestId", its path under the vessel and its value.
    std::optional<QString> idRequete;
    QString cheminPut;
    QJsonValue valeurPut;
};

// Reads one text frame; gives the reason of a refusal. An empty object (a
// client's keep-alive) asks for nothing.
Resultat<MessageClientSk> lire_message_sk(QStringView texte);

// {"name", "version", "self", "roles": ["master", "main"], "timestamp"}.
QString texte_hello(const QDateTime &maintenant);

// A value read for the stream: its delta entry {"path", "value"}, written
// once per read, when it was measured, and its meta entry {"path", "value":
// meta} when it goes along (empty otherwise).
struct ValeurSk
{
    QByteArrayView entree;
    QString horodatage;
    QByteArrayView meta = {};
};

// {"context": this vessel, "updates": [one per timestamp, in the order they
// first come: {"$source", "timestamp", "values": [the entries], "meta":
// [the meta entries, when any]}]}.
QString texte_delta(const QList<ValeurSk> &valeurs);

// A put's outcome or a refused message, as a request state (api.h's
// etat_requete_signalk); no "requestId" when `idRequete` is empty.
QString texte_etat_requete(const IssueCommande &issue, const QString &idRequete = {});
