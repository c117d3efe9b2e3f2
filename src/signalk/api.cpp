/*
 * Answers the Signal K HTTP routes: discovery, login status, a fixed unit preset, empty plugin and
 * resource lists, reads of the model and PUTs that set circuits. A read gathers the leaves of
 * every branch in BRANCHES_SK, builds the full model with modele_complet, then walks the path's
 * words through it; a meta path is answered from the leaves before the model is built. A write
 * turns a slash path under the vessel into a dotted one and checks the path, then the value, in
 * ecrire_signalk. It maps the value to a 0–100 setpoint for executer_commande_circuit and wraps
 * the outcome as a request state. Every body goes out through reponse_octets, as JSON except for
 * none here.
 */
#include "signalk/api.h"

#include "acces/jetons.h"
#include "db/connexion.h"
#include "signalk/modele.h"
#include "version.h"
#include "web/reponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <optional>

namespace {

const QByteArray TYPE_JSON = QByteArrayLiteral("application/json");
// Shared by both 405 cases of a PUT: a path outside this vessel and a path under it that cannot be
// set.
const QString MESSAGE_NON_MODIFIABLE =
    QStringLiteral("chemin non modifiable (electrical.switches.<clé>.state ou .dimmingLevel)");
const QString MESSAGE_CORPS_INVALIDE = QStringLiteral("corps de requête JSON invalide (objet avec \"value\" attendu)");

QHttpServerResponse reponse_valeur(const QJsonValue &valeur, StatusCode code = StatusCode::Ok)
{
    QByteArray octets;
    if (valeur.isObject())
        octets = QJsonDocument(valeur.toObject()).toJson(QJsonDocument::Compact);
    else if (valeur.isArray())
        octets = QJsonDocument(valeur.toArray()).toJson(QJsonDocument::Compact);
    else {
        // A lone value: written inside an array, then taken out of it.
        octets = QJsonDocument(QJsonArray{valeur}).toJson(QJsonDocument::Compact);
        // QJsonDocument holds only an object or an array, so a scalar is wrapped: 3.5 gives
        // "[3.5]", and dropping the first and last byte leaves "3.5"; a string keeps its quotes
        // ("[\"on\"]" gives "\"on\"").
        octets = octets.mid(1, octets.size() - 2);
    }
    return reponse_octets(TYPE_JSON, std::move(octets), code);
}

// The path's words under "vessels/self" (or this vessel's uuid), or nothing
// for a path outside this vessel.
std::optional<QStringList> mots_sous_navire(const QStringList &mots)
{
    // "vessels/self/electrical" gives ["electrical"], "vessels/self" an empty list; "vessels"
    // alone or another vessel's id gives nothing.
    if (mots.size() < 2 || mots[0] != QLatin1StringView("vessels")
        || (mots[1] != QLatin1StringView("self") && mots[1] != reglages_signalk().uuid))
        return std::nullopt;
    return mots.mid(2);
}

// ".../<leaf>/meta[/<member>...]" under this vessel: the leaf's meta (or the
// member it names; undefined when there is none), found by the leaf's path
// since the full model holds no meta for a name or a notification. Nothing
// for any other path.
std::optional<QJsonValue> meta_demandee(const QList<FeuilleSk> &feuilles, const QStringList &motsChemin)
{
    const std::optional<QStringList> mots = mots_sous_navire(motsChemin);
    // position is -1 when "meta" is absent or the path is outside the vessel, and 0 when "meta"
    // comes first with no leaf before it; both fall through to the model walk.
    const qsizetype position = mots ? mots->indexOf(QStringLiteral("meta")) : -1;
    if (position < 1)
        return std::nullopt;
    // For "vessels/self/electrical/batteries/0/voltage/meta/units", position is 4, the leaf looked
    // up is "electrical.batteries.0.voltage" and the member walk covers ["units"].
    const QString chemin = mots->first(position).join(QLatin1Char('.'));
    const auto feuille = std::find_if(feuilles.cbegin(), feuilles.cend(),
                                      [&](const FeuilleSk &f) { return f.chemin == chemin; });
    // A leaf without meta gives nothing here, so the caller walks the model instead and answers
    // 404 unless the model has a "meta" key there.
    if (feuille == feuilles.cend() || feuille->meta.isEmpty())
        return std::nullopt;
    QJsonValue valeur = feuille->meta;
    for (const QString &mot : mots->sliced(position + 1))
        valeur = valeur.toObject().value(mot);
    return valeur;
}

} // namespace

QHttpServerResponse decouverte_signalk(const QHttpServerRequest &requete)
{
    // The Host header is the client's text: only a host name or address
    // with its port goes into the URLs.
    static const QRegularExpression hoteValide(QStringLiteral("^[A-Za-z0-9.\\-]+(:\\d{1,5})?$|^\\[[0-9A-Fa-f:.]+\\](:\\d{1,5})?$"));
    // A missing Host reads as an empty string, which fails the pattern and gets a 400. The pattern
    // takes a host name or IPv4 address, or a bracketed IPv6 literal, each with an optional port
    // of up to five digits.
    const QString hote = QString::fromLatin1(requete.value(QByteArrayLiteral("Host")));
    if (!hoteValide.match(hote).hasMatch())
        return reponse_erreur(StatusCode::BadRequest, MOT_ERREUR, QStringLiteral("en-tête Host absent ou invalide"));
    // The URLs repeat the host as the client sent it, so the client reaches the server by the same
    // name.
    const QJsonObject v1{{QStringLiteral("version"), VERSION_SIGNALK},
                         {QStringLiteral("signalk-http"), QStringLiteral("http://%1/signalk/v1/api/").arg(hote)},
                         {QStringLiteral("signalk-ws"), QStringLiteral("ws://%1/signalk/v1/stream").arg(hote)}};
    return reponse_valeur(QJsonObject{
        {QStringLiteral("endpoints"), QJsonObject{{QStringLiteral("v1"), v1}}},
        {QStringLiteral("server"), QJsonObject{{QStringLiteral("id"), QStringLiteral("tidewell_api")},
                                               {QStringLiteral("version"), QString::fromLatin1(VERSION_SEMVER)}}}});
}

QHttpServerResponse etat_connexion_signalk(const QHttpServerRequest &requete)
{
    const bool ouvert = acces_ouvert();
    // No Authorization header, or one that is not a bearer token, gives an empty token, which is
    // never logged in.
    const QByteArray jeton = jeton_bearer(requete.value(QByteArrayLiteral("Authorization"))).value_or(QByteArray());
    // With access open there is nobody to be: no token is ever "logged in".
    const bool connecte = !ouvert && !jeton.isEmpty() && jeton_permet(jeton, Portee::Lecture);
    QJsonObject etat{{QStringLiteral("status"), connecte ? QStringLiteral("loggedIn") : QStringLiteral("notLoggedIn")},
                     {QStringLiteral("readOnlyAccess"), false},
                     {QStringLiteral("authenticationRequired"), !ouvert},
                     {QStringLiteral("allowNewUserRegistration"), false},
                     {QStringLiteral("allowDeviceAccessRequests"), false},
                     {QStringLiteral("securityWasEnabled"), false}};
    // The level is the highest scope the token grants, checked from admin down, so a token with
    // admin rights answers "admin" even if it also passes the lower checks.
    if (connecte)
        etat.insert(QStringLiteral("userLevel"), jeton_permet(jeton, Portee::Admin)      ? QStringLiteral("admin")
                                                 : jeton_permet(jeton, Portee::Commande) ? QStringLiteral("readwrite")
                                                                                          : QStringLiteral("readonly"));
    return reponse_valeur(etat);
}

QHttpServerResponse preferences_unites_signalk(const QHttpServerRequest &)
{
    // The metric preset of Signal K servers, for the categories of the SI
    // units this server sends: what a client converts them to for display.
    static const QByteArray PRESET = QJsonDocument::fromJson(R"json({
        "version": "1.0.0", "date": "2025-10-03", "name": "Metric System",
        "description": "SI units (meters, Celsius, km/h, etc.)",
        "categories": {
            "voltage": {"baseUnit": "V", "targetUnit": "V", "displayFormat": "0.00",
                        "formula": "value * 1", "inverseFormula": "value * 1", "symbol": "V"},
            "current": {"baseUnit": "A", "targetUnit": "A", "displayFormat": "0.00",
                        "formula": "value * 1", "inverseFormula": "value * 1", "symbol": "A"},
            "power": {"baseUnit": "W", "targetUnit": "W", "displayFormat": "0.00"},
            "energy": {"baseUnit": "J", "targetUnit": "J", "displayFormat": "0.0",
                       "formula": "value * 1", "inverseFormula": "value / 1", "symbol": "joule"},
            "temperature": {"baseUnit": "K", "targetUnit": "C", "displayFormat": "0.0",
                            "formula": "value - 273.15", "inverseFormula": "value + 273.15", "symbol": "°C"},
            "percentage": {"baseUnit": "ratio", "targetUnit": "percent", "displayFormat": "0",
                           "formula": "value * 100", "inverseFormula": "value * 0.01", "symbol": "%"},
            "volume": {"baseUnit": "m3", "targetUnit": "liter", "displayFormat": "0.0",
                       "formula": "value * 1000", "inverseFormula": "value / 1000", "symbol": "liter"},
            "time": {"baseUnit": "s", "targetUnit": "hour", "displayFormat": "0.0",
                     "formula": "value * 0.0002777777777777778", "inverseFormula": "value / 0.0002777777777777778",
                     "symbol": "hour"},
            "pressure": {"baseUnit": "Pa", "targetUnit": "mbar", "displayFormat": "0",
                         "formula": "value * 0.01", "inverseFormula": "value * 100", "symbol": "mbar"},
            "frequency": {"baseUnit": "Hz", "targetUnit": "rpm", "displayFormat": "0.0",
                          "formula": "value * 60", "inverseFormula": "value * 0.0166667", "symbol": "rpm"},
            "speed": {"baseUnit": "m/s", "targetUnit": "km/h", "displayFormat": "0.0",
                      "formula": "value * 3.6", "inverseFormula": "value * 0.277778", "symbol": "km/h"},
            "length": {"baseUnit": "m", "targetUnit": "m", "displayFormat": "0.0"},
            "angle": {"baseUnit": "rad", "targetUnit": "degree", "displayFormat": "0.0",
                      "formula": "value * 57.29577951308231", "inverseFormula": "value / 57.29577951308231",
                      "symbol": "°"}
        }
    })json")
                                         .toJson(QJsonDocument::Compact);
    return reponse_octets(TYPE_JSON, QByteArray(PRESET));
}

QHttpServerResponse extensions_signalk(const QHttpServerRequest &)
{
    return reponse_octets(TYPE_JSON, QByteArrayLiteral("[]"));
}

QHttpServerResponse ressources_signalk(const QHttpServerRequest &)
{
    return reponse_octets(TYPE_JSON, QByteArrayLiteral("{}"));
}

QHttpServerResponse lire_api_signalk(const QString &chemin, const QHttpServerRequest &)
{
    assurer_connexion_bdd();
    const QDateTime lecture = QDateTime::currentDateTimeUtc();
    QList<FeuilleSk> feuilles;
    // All branches are read at the one time `lecture`; the first branch that fails ends the read
    // with its failure, and no partial model is sent.
    for (const BrancheSk branche : BRANCHES_SK) {
        const Resultat<QList<FeuilleSk>> releve = relever_branche(branche);
        if (!releve)
            return reponse_echec_requete(releve.echec());
        feuilles.append(*releve);
    }
    // Leaves are appended branch after branch, in BRANCHES_SK's order, which reponse_api_signalk
    // expects.
    return reponse_api_signalk(chemin, feuilles, lecture);
}

QHttpServerResponse reponse_api_signalk(const QString &chemin, const QList<FeuilleSk> &feuilles,
                                        const QDateTime &lecture)
{
    // Empty segments are dropped, so "/vessels//self/" reads as "vessels/self" and an empty path
    // leaves no words, which answers the whole model.
    QStringList mots = chemin.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A meta path is answered here before the model is built; a member the meta lacks is a 404,
    // not a fall-through.
    if (const std::optional<QJsonValue> meta = meta_demandee(feuilles, mots))
        return meta->isUndefined()
                   ? reponse_erreur(StatusCode::NotFound, MOT_ERREUR, QStringLiteral("chemin Signal K inconnu"))
                   : reponse_valeur(*meta);
    QJsonValue valeur = modele_complet(feuilles, lecture);

    // "vessels/self" is this vessel under its uuid.
    if (mots.size() >= 2 && mots[0] == QLatin1StringView("vessels") && mots[1] == QLatin1StringView("self"))
        mots[1] = reglages_signalk().uuid;
    // Each word must be a key of the current object: "vessels/self/electrical" ends at
    // model["vessels"][uuid]["electrical"], and any word reaching past a number, string or array
    // is a 404.
    for (const QString &mot : std::as_const(mots)) {
        if (!valeur.isObject() || !valeur.toObject().contains(mot))
            return reponse_erreur(StatusCode::NotFound, MOT_ERREUR, QStringLiteral("chemin Signal K inconnu"));
        valeur = valeur.toObject().value(mot);
    }
    return reponse_valeur(valeur);
}

QByteArray octets_modele_signalk(const QList<FeuilleSk> &feuilles, const QDateTime &lecture)
{
    // The same bytes the read route sends for an empty path, so they can be built once and then
    // answered through reponse_modele_signalk.
    return QJsonDocument(modele_complet(feuilles, lecture)).toJson(QJsonDocument::Compact);
}

QHttpServerResponse reponse_modele_signalk(QByteArray octets)
{
    return reponse_octets(TYPE_JSON, std::move(octets));
}

QJsonObject etat_requete_signalk(const IssueCommande &issue, const QString &idRequete)
{
    // The state is "COMPLETED" even on a refusal; the refusal shows only in statusCode, the
    // numeric HTTP code such as 400 or 405, and in the message.
    QJsonObject etat{{QStringLiteral("state"), QStringLiteral("COMPLETED")},
                     {QStringLiteral("statusCode"), int(issue.code)}};
    if (!idRequete.isEmpty())
        etat.insert(QStringLiteral("requestId"), idRequete);
    if (issue.code != StatusCode::Ok)
        etat.insert(QStringLiteral("message"), issue.message);
    return etat;
}

IssueCommande ecrire_signalk(const QString &chemin, const QJsonValue &valeur)
{
    const QStringList mots = chemin.split(QLatin1Char('.'));
    // Exactly four dotted words are taken: "electrical.switches.12.state" sets circuit "12".
    // Anything else is a 405 before the value is looked at, so a bad path outranks a bad body.
    if (mots.size() != 4 || mots[0] != QLatin1StringView("electrical") || mots[1] != QLatin1StringView("switches")
        || (mots[3] != QLatin1StringView("state") && mots[3] != QLatin1StringView("dimmingLevel")))
        return {StatusCode::MethodNotAllowed, MESSAGE_NON_MODIFIABLE};
    // Undefined stands for a body that did not parse, was not an object or had no "value".
    if (valeur.isUndefined())
        return {StatusCode::BadRequest, MESSAGE_CORPS_INVALIDE};
    CommandeCircuit commande;
    if (mots[3] == QLatin1StringView("state")) {
        if (!valeur.isBool())
            return {StatusCode::BadRequest, QStringLiteral("valeur invalide pour 'state' (true ou false attendu)")};
        // On/off maps to the two ends of the setpoint range: true is 100, false is 0.
        commande.consigne = valeur.toBool() ? 100 : 0;
    } else {
        const double niveau = valeur.toDouble(-1);
        if (!valeur.isDouble() || !(niveau >= 0 && niveau <= 1))
            return {StatusCode::BadRequest,
                    QStringLiteral("valeur invalide pour 'dimmingLevel' (nombre de 0 à 1 attendu)")};
        // The 0–1 level becomes a whole percentage rounded to nearest: 0.456 gives 46, 1 gives
        // 100.
        commande.consigne = int(std::lround(niveau * 100));
    }
    // The database is reached only after the path and value are accepted, so a refused PUT never
    // touches it.
    assurer_connexion_bdd();
    return executer_commande_circuit(mots[2], commande);
}

QHttpServerResponse ecrire_api_signalk(const QString &chemin, const QHttpServerRequest &requete)
{
    // The path is checked before the body, as on the stream.
    const std::optional<QStringList> mots = mots_sous_navire(chemin.split(QLatin1Char('/'), Qt::SkipEmptyParts));
    QJsonParseError analyse;
    const QJsonDocument corps = QJsonDocument::fromJson(requete.body(), &analyse);
    // A parse error or a non-object body leaves the value undefined, and ecrire_signalk reports it
    // as a 400 only when the path is settable.
    const QJsonValue valeur = analyse.error == QJsonParseError::NoError && corps.isObject()
                                  ? corps.object().value(QStringLiteral("value"))
                                  : QJsonValue(QJsonValue::Undefined);
    const IssueCommande issue = mots ? ecrire_signalk(mots->join(QLatin1Char('.')), valeur)
                                     : IssueCommande{StatusCode::MethodNotAllowed, MESSAGE_NON_MODIFIABLE};
    QHttpServerResponse reponse =
        reponse_valeur(etat_requete_signalk(issue, QUuid::createUuid().toString(QUuid::WithoutBraces)), issue.code);
    // Only a 405 says which methods the path takes; the 400 and command outcomes carry no Allow
    // header.
    if (issue.code == StatusCode::MethodNotAllowed)
        reponse.addHeader(QByteArrayLiteral("Allow"), QByteArrayLiteral("GET, HEAD"));
    return reponse;
}
