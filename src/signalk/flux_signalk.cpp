/*
 * Reads and writes the Signal K stream's messages for the live feed. A client's text frame becomes
 * a MessageClientSk holding subscriptions, unsubscriptions and a put, and values read become delta
 * texts. Each subscribe path is compiled once by automate_motif into a MotifSk. correspond then
 * runs that MotifSk against model paths as a set of reached positions, one bitset step per path
 * character. Every pattern is bounded by LONGUEUR_MOTIF_SK_MAX before it is compiled, so its
 * positions fit the bitset.
 */
#include "signalk/flux_signalk.h"

#include "signalk/api.h"
#include "signalk/modele.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace {

// Bounds of "period" and "minPeriod": a client may not make the server
// write for it more often than this, nor hold a timer for longer.
constexpr qint64 PERIODE_MIN_MS = 100;
// 24 * 3600 * 1000 is 86 400 000 ms, one day; it bounds minPeriod as well as period.
constexpr qint64 PERIODE_MAX_MS = 24 * 3600 * 1000;

// "*" is any run of characters; a path without one also takes what lies
// under it ("electrical" takes "electrical.batteries.1.voltage").
MotifSk automate_motif(const QString &motif)
{
    // Each position is one pattern character, and a run of stars takes one position, so a star is
    // never followed by another; "a**b" gives positions 0 'a', 1 '*', 2 'b' and longueur 3.
    MotifSk automate;
    for (const QChar c : motif) {
        if (c == u'*') {
            // "**" takes what "*" takes.
            if (automate.longueur > 0 && automate.etoiles[size_t(automate.longueur - 1)])
                continue;
            // A star needs no character entry: correspond keeps a reached star reached whatever
            // character comes.
            automate.etoiles.set(size_t(automate.longueur));
        } else {
            // One lookup per path character then gives every literal position that may advance.
            automate.caracteres[c].set(size_t(automate.longueur));
        }
        ++automate.longueur;
    }
    return automate;
}

// Every path, each change as it is read.
AbonnementSk abonnement_tout()
{
    const QString tout = QStringLiteral("*");
    // "*" is one character long, so this pattern needs no length check.
    return {tout, automate_motif(tout), 1000, 0, PolitiqueSk::Instant};
}

// "vessels.self" or "self", this vessel's own context, or a pattern that
// takes it ("*", "vessels.*"...).
bool contexte_du_navire(const QJsonValue &contexte)
{
    // A message with no "context" key counts as this vessel's; an empty string does not.
    if (contexte.isUndefined())
        return true;
    const QString texte = contexte.toString();
    if (texte == QLatin1StringView("vessels.self") || texte == QLatin1StringView("self"))
        return true;
    // Any other text is read as a pattern, bounded first so that it fits MotifSk's bitset.
    if (texte.isEmpty() || texte.size() > LONGUEUR_MOTIF_SK_MAX)
        return false;
    AbonnementSk motif;
    motif.automate = automate_motif(texte);
    return correspond(motif, contexte_signalk());
}

// Gives `defaut` when the key is absent, and nothing when the value is not a JSON number, has a
// fraction, or lies outside [minimum, PERIODE_MAX_MS]: period 250 gives 250, while 99.5, 50 or
// "500" give nothing.
std::optional<qint64> duree(const QJsonObject &objet, const QString &cle, qint64 defaut, qint64 minimum)
{
    if (!objet.contains(cle))
        return defaut;
    const double valeur = objet.value(cle).toDouble(-1);
    if (!objet.value(cle).isDouble() || std::trunc(valeur) != valeur || valeur < minimum || valeur > PERIODE_MAX_MS)
        return std::nullopt;
    return qint64(valeur);
}

Resultat<AbonnementSk> lire_abonnement(const QJsonValue &entree)
{
    const QJsonObject objet = entree.toObject();
    const QString motif = objet.value(QStringLiteral("path")).toString();
    if (!entree.isObject() || !objet.value(QStringLiteral("path")).isString())
        return Echec{QStringLiteral("subscribe : chaque entrée est un objet avec \"path\"")};
    // No path holds one.
    if (std::any_of(motif.cbegin(), motif.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }))
        return Echec{QStringLiteral("subscribe : \"path\" sans caractère de contrôle")};
    // Refused before compiling, so automate_motif never sets a bit past the bitset's
    // LONGUEUR_MOTIF_SK_MAX + 1 positions.
    if (motif.size() > LONGUEUR_MOTIF_SK_MAX)
        return Echec{QStringLiteral("subscribe : \"path\" de %1 caractères au plus").arg(LONGUEUR_MOTIF_SK_MAX)};
    AbonnementSk abonnement;
    abonnement.motif = motif;
    abonnement.automate = automate_motif(motif);
    // Either duration invalid refuses the whole entry; period may not go below PERIODE_MIN_MS,
    // while minPeriod may be 0.
    const std::optional<qint64> periode = duree(objet, QStringLiteral("period"), 1000, PERIODE_MIN_MS);
    const std::optional<qint64> periodeMin = duree(objet, QStringLiteral("minPeriod"), 0, 0);
    if (!periode || !periodeMin)
        return Echec{QStringLiteral("subscribe : \"period\" (%1 à %2 ms) et \"minPeriod\" (0 à %2 ms) entiers")
                         .arg(PERIODE_MIN_MS)
                         .arg(PERIODE_MAX_MS)};
    abonnement.periodeMs = *periode;
    abonnement.periodeMinMs = *periodeMin;
    // An absent policy reads as "ideal", and so does one that is not a string, by
    // QJsonValue::toString's default; the three words are compared case-sensitively.
    const QString politique = objet.value(QStringLiteral("policy")).toString(QStringLiteral("ideal"));
    if (politique == QLatin1StringView("instant"))
        abonnement.politique = PolitiqueSk::Instant;
    else if (politique == QLatin1StringView("ideal"))
        abonnement.politique = PolitiqueSk::Ideal;
    else if (politique == QLatin1StringView("fixed"))
        abonnement.politique = PolitiqueSk::Fixed;
    else
        return Echec{QStringLiteral("subscribe : \"policy\" instant, ideal ou fixed")};
    return abonnement;
}

} // namespace

// An empty query value takes everything, as "self" and "all" do; any other word gives nothing, for
// the caller to refuse.
std::optional<QList<AbonnementSk>> abonnements_de_requete(const QString &subscribe)
{
    if (subscribe.isEmpty() || subscribe == QLatin1StringView("self") || subscribe == QLatin1StringView("all"))
        return QList<AbonnementSk>{abonnement_tout()};
    if (subscribe == QLatin1StringView("none"))
        return QList<AbonnementSk>{};
    return std::nullopt;
}

bool correspond(const AbonnementSk &abonnement, const QString &chemin)
{
    // The pattern takes the path itself, or the path up to one of its dots
    // (a branch takes what is under it); "*" takes any run of characters,
    // dots included.
    const MotifSk &automate = abonnement.automate;
    // fin is the position after the pattern's last element: reaching it means the whole pattern
    // matched. Example, "a*" against "ab": start {0}; 'a' moves to {1}, closure adds 2; 'b' keeps
    // the star at 1, closure adds 2 again; bit 2 is set, so it matches.
    const size_t fin = size_t(automate.longueur);
    MotifSk::Positions atteintes;
    atteintes.set(0);
    // A "*" reached may take nothing.
    atteintes |= (atteintes & automate.etoiles) << 1;
    for (const QChar c : chemin) {
        // Tested before the dot is consumed: "electrical" has reached fin when the dot after it is
        // read, so it takes "electrical.batteries.1.voltage" but not "electricalX".
        if (c == u'.' && atteintes[fin])
            return true;
        const auto egaux = automate.caracteres.constFind(c);
        // A reached star consumes the character and stays reached; a reached literal equal to the
        // character moves one position on.
        MotifSk::Positions suivantes = atteintes & automate.etoiles;
        if (egaux != automate.caracteres.cend())
            suivantes |= (atteintes & *egaux) << 1;
        // One shift closes over stars because automate_motif merges runs of them.
        atteintes = suivantes | ((suivantes & automate.etoiles) << 1);
        if (atteintes.none())
            return false;
    }
    // A pattern longer than the path leaves fin unreached.
    return atteintes[fin];
}

Resultat<MessageClientSk> lire_message_sk(QStringView texte)
{
    QJsonParseError analyse;
    const QJsonDocument document = QJsonDocument::fromJson(texte.toUtf8(), &analyse);
    if (analyse.error != QJsonParseError::NoError || !document.isObject())
        return Echec{QStringLiteral("objet JSON attendu")};
    const QJsonObject objet = document.object();
    MessageClientSk message;
    // Computed once per message: a put for another context is refused, while its subscribe and
    // unsubscribe entries are read, checked and then dropped.
    const bool pourCeNavire = contexte_du_navire(objet.value(QStringLiteral("context")));

    // The put is checked first, so a bad put refuses the message even when its subscriptions are
    // valid.
    if (objet.contains(QStringLiteral("put"))) {
        const QJsonValue id = objet.value(QStringLiteral("requestId"));
        if (!id.isString() || id.toString().isEmpty())
            return Echec{QStringLiteral("put : \"requestId\" attendu")};
        message.idRequete = id.toString();
        const QJsonObject put = objet.value(QStringLiteral("put")).toObject();
        message.cheminPut = put.value(QStringLiteral("path")).toString();
        message.valeurPut = put.value(QStringLiteral("value"));
        if (message.cheminPut.isEmpty() || message.valeurPut.isUndefined())
            return Echec{QStringLiteral("put : \"path\" et \"value\" attendus")};
        if (!pourCeNavire)
            return Echec{QStringLiteral("put : contexte inconnu")};
    }
    if (objet.contains(QStringLiteral("subscribe"))) {
        const QJsonValue entrees = objet.value(QStringLiteral("subscribe"));
        if (!entrees.isArray())
            return Echec{QStringLiteral("subscribe : tableau attendu")};
        for (const QJsonValue &entree : entrees.toArray()) {
            // No path, or the root's values: nothing this server has, and
            // no fault of the client's (Freeboard-SK asks "" first).
            const QJsonValue chemin = entree.toObject().value(QStringLiteral("path"));
            // The comparison holds only for the JSON string ""; a path that is not a string goes
            // on to lire_abonnement and is refused there.
            if (chemin.isUndefined() || chemin == QJsonValue(QString()))
                continue;
            Resultat<AbonnementSk> abonnement = lire_abonnement(entree);
            // A refused entry's reason is kept whatever the context; only valid entries depend on
            // pourCeNavire.
            if (!abonnement)
                message.ecartees.append(abonnement.echec());
            else if (pourCeNavire)
                message.abonner.append(std::move(*abonnement));
        }
    }
    if (objet.contains(QStringLiteral("unsubscribe"))) {
        const QJsonValue entrees = objet.value(QStringLiteral("unsubscribe"));
        if (!entrees.isArray())
            return Echec{QStringLiteral("unsubscribe : tableau attendu")};
        for (const QJsonValue &entree : entrees.toArray()) {
            const QString motif = entree.toObject().value(QStringLiteral("path")).toString();
            // Unlike subscribe, one unsubscribe entry without a non-empty string path refuses the
            // whole message.
            if (motif.isEmpty())
                return Echec{QStringLiteral("unsubscribe : chaque entrée est un objet avec \"path\"")};
            if (pourCeNavire)
                message.desabonner.append(motif);
        }
    }
    return message;
}

QString texte_hello(const QDateTime &maintenant)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("name"), SOURCE_SIGNALK},
                                  {QStringLiteral("version"), VERSION_SIGNALK},
                                  {QStringLiteral("self"), contexte_signalk()},
                                  {QStringLiteral("roles"), QJsonArray{QStringLiteral("master"), QStringLiteral("main")}},
                                  {QStringLiteral("timestamp"), horodatage_signalk(maintenant)}})
            .toJson(QJsonDocument::Compact));
}

QString texte_delta(const QList<ValeurSk> &valeurs)
{
    // The context, source and timestamps are this server's own texts, with
    // nothing to escape; the entries are JSON already.
    QList<QString> horodatages;
    // Distinct timestamps in the order first seen: values stamped T1, T2, T1 give two updates, T1
    // with the first and third entries and T2 with the second.
    for (const ValeurSk &valeur : valeurs) {
        if (!horodatages.contains(valeur.horodatage))
            horodatages.append(valeur.horodatage);
    }
    QByteArray texte = QByteArrayLiteral("{\"context\":\"") + contexte_signalk().toUtf8()
                       + QByteArrayLiteral("\",\"updates\":[");
    for (qsizetype i = 0; i < horodatages.size(); ++i) {
        if (i > 0)
            texte += ',';
        texte += QByteArrayLiteral("{\"$source\":\"") + SOURCE_SIGNALK.toUtf8()
                 + QByteArrayLiteral("\",\"timestamp\":\"") + horodatages[i].toUtf8()
                 + QByteArrayLiteral("\",\"values\":[");
        bool premiere = true;
        // The "meta" key is written only when some value of this timestamp carries a meta entry.
        bool avecMeta = false;
        for (const ValeurSk &valeur : valeurs) {
            if (valeur.horodatage != horodatages[i])
                continue;
            if (!premiere)
                texte += ',';
            premiere = false;
            texte += valeur.entree;
            avecMeta = avecMeta || !valeur.meta.isEmpty();
        }
        texte += ']';
        if (avecMeta) {
            texte += ",\"meta\":[";
            premiere = true;
            for (const ValeurSk &valeur : valeurs) {
                if (valeur.horodatage != horodatages[i] || valeur.meta.isEmpty())
                    continue;
                if (!premiere)
                    texte += ',';
                premiere = false;
                texte += valeur.meta;
            }
            texte += ']';
        }
        texte += '}';
    }
    texte += "]}";
    return QString::fromUtf8(texte);
}

QString texte_etat_requete(const IssueCommande &issue, const QString &idRequete)
{
    return QString::fromUtf8(QJsonDocument(etat_requete_signalk(issue, idRequete)).toJson(QJsonDocument::Compact));
}
