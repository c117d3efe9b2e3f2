/*
 * Builds the feed's outgoing messages and reads client requests. Each builder writes a message's
 * members in key order through EcrivainJson, with 0 as the value of "seq". terminer then splits
 * the finished text around that 0. texte_message later puts each connection's own number between
 * the two halves, so a message is written once and shared by every connection. lire_demande turns
 * one text frame into a Demande, or into a RefusDemande that carries the request's id once it has
 * been read.
 */
#include "flux/messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cmath>

namespace {

// A whole number that a double holds exactly, as the writer writes integers.
constexpr double LIMITE_ENTIERE = 9007199254740992.0; // 2^53

// Where "seq" is in a message written with "seq": 0. Members at the top
// level start a line with exactly four spaces; deeper ones have more, and a
// text never holds a raw line feed or an unescaped quote, so this is the
// top-level member.
constexpr QByteArrayView MARQUE_SEQ = "\n    \"seq\": ";

MessageFlux decouper(const QByteArray &octets)
{
    const qsizetype marque = octets.indexOf(MARQUE_SEQ);
    // The value starts right after the marker and must be the single character '0' that the
    // builders wrote.
    Q_ASSERT(marque >= 0 && octets.at(marque + MARQUE_SEQ.size()) == '0');
    const qsizetype valeur = marque + MARQUE_SEQ.size();
    // The +1 drops that '0'. For `..."seq": 0,...`, avant ends with `"seq": ` and apres starts
    // with `,`, so texte_message with seq 42 gives `"seq": 42,`.
    return {QString::fromUtf8(octets.first(valeur)), QString::fromUtf8(octets.sliced(valeur + 1))};
}

// Members are written in key order, so that none moves after "seq" is
// placed.
MessageFlux terminer(EcrivainJson &json)
{
    return decouper(json.terminer());
}

std::optional<qint64> entier(const QJsonValue &valeur)
{
    if (!valeur.isDouble())
        return std::nullopt;
    const double nombre = valeur.toDouble();
    // Only whole, finite values up to 2^53 in magnitude are accepted: 3.0 gives 3, while 3.5 and
    // 1e16 give nullopt.
    if (!std::isfinite(nombre) || std::trunc(nombre) != nombre || std::fabs(nombre) > LIMITE_ENTIERE)
        return std::nullopt;
    return qint64(nombre);
}

RefusDemande refus(std::optional<qint64> id, const QString &message)
{
    return {id, message};
}

} // namespace

QString texte_message(const MessageFlux &message, qint64 seq)
{
    return message.avant + QString::number(seq) + message.apres;
}

MessageFlux message_instantane(const QString &sujet, QByteArrayView donnees)
{
    EcrivainJson json;
    json.cle("donnees").document(donnees);
    // Keys go in sorted order (donnees, seq, sujet, type), so nothing comes between the array and
    // "seq" in a way that would shift it.
    json.membre("seq", 0).membre("sujet", sujet).membre("type", QLatin1StringView("instantane"));
    return terminer(json);
}

MessageFlux message_changement(const QString &sujet, std::string_view cle, const QList<ObjetJson> &objets,
                               const QList<qsizetype> &indices)
{
    // The array key sorts before "seq" ("elements", "evenements", "familles").
    EcrivainJson json;
    json.cle(cle).ouvrir_tableau();
    // Objects are written in the order of `indices`; every index must be valid for `objets`.
    for (const qsizetype indice : indices)
        json.document(objets[indice].octets);
    json.fermer_tableau();
    json.membre("seq", 0).membre("sujet", sujet).membre("type", QLatin1StringView("changement"));
    return terminer(json);
}

MessageFlux message_panne(const QString &texte)
{
    EcrivainJson json;
    json.membre("message", texte).membre("seq", 0).membre("type", QLatin1StringView("panne"));
    return terminer(json);
}

MessageFlux message_erreur(std::optional<qint64> id, const QString &texte)
{
    EcrivainJson json;
    // "id" sorts before "message" and "seq"; a request without a readable id gets null here.
    json.cle("id");
    if (id)
        json.valeur(*id);
    else
        json.valeur(nullptr);
    json.membre("message", texte).membre("seq", 0).membre("type", QLatin1StringView("erreur"));
    return terminer(json);
}

Resultat<Demande, RefusDemande> lire_demande(QStringView texte)
{
    QJsonParseError analyse;
    const QJsonDocument document = QJsonDocument::fromJson(texte.toUtf8(), &analyse);
    if (analyse.error != QJsonParseError::NoError || !document.isObject())
        return Echec{refus(std::nullopt, QStringLiteral("message JSON invalide"))};
    const QJsonObject objet = document.object();

    const std::optional<qint64> id = entier(objet.value(QStringLiteral("id")));
    // A missing, fractional or too large id is also refused without one, since there is no id to
    // echo back.
    if (!id)
        return Echec{refus(std::nullopt, QStringLiteral("id entier attendu"))};

    Demande demande;
    demande.id = *id;
    const QJsonValue type = objet.value(QStringLiteral("type"));
    const QString mot = type.toString();
    if (mot == QLatin1StringView("abonner")) {
        demande.type = TypeDemande::Abonner;
    } else if (mot == QLatin1StringView("desabonner")) {
        demande.type = TypeDemande::Desabonner;
    } else if (mot == QLatin1StringView("jeton")) {
        demande.type = TypeDemande::Jeton;
        const QJsonValue jeton = objet.value(QStringLiteral("jeton"));
        if (!jeton.isString())
            return Echec{refus(id, QStringLiteral("jeton: texte attendu"))};
        demande.jeton = jeton.toString().toUtf8();
        // A token request returns here without looking at "sujets".
        return demande;
    } else {
        // When "type" is not a text, the message leaves out the word, since toString gave an empty
        // one.
        return Echec{refus(id, type.isString() ? QStringLiteral("type inconnu: ") + mot
                                               : QStringLiteral("type inconnu"))};
    }

    const QJsonValue sujets = objet.value(QStringLiteral("sujets"));
    if (!sujets.isArray())
        return Echec{refus(id, QStringLiteral("sujets: tableau de textes attendu"))};
    // An empty array is accepted and gives a request with no subjects.
    for (const QJsonValue &valeur : sujets.toArray()) {
        if (!valeur.isString())
            return Echec{refus(id, QStringLiteral("sujets: tableau de textes attendu"))};
        const QString nom = valeur.toString();
        const std::optional<Sujet> sujet = lire_sujet(nom);
        if (!sujet)
            return Echec{refus(id, QStringLiteral("sujet inconnu: ") + nom)};
        // A name already listed is skipped, so ["a","a"] keeps one entry in first-seen order; each
        // check scans the list built so far.
        const bool deja = std::any_of(demande.sujets.cbegin(), demande.sujets.cend(),
                                      [&](const auto &nomme) { return nomme.first == nom; });
        if (!deja)
            demande.sujets.append({nom, *sujet});
    }
    return demande;
}
