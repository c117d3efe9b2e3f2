/*
 * Answers the Signal K History API from the installation's measurement tables. historique_valeurs
 * gives aggregated values per time bucket, historique_chemins the model paths measured in a range,
 * and historique_contextes this vessel's context when any exist. A values request reads range,
 * paths, resolution and then context, and any failure answers at once with a Signal K error. Each
 * distinct path is resolved to an existing element and its measurement source, then aggregated by
 * one SQL statement into SI buckets. The buckets are merged into rows. chemins_avec_historique
 * names paths by the same rules designer and resoudre_chemin apply.
 */
#include "signalk/historique.h"

#include "db/connexion.h"
#include "db/requete.h"
#include "elements/codes.h"
#include "history/periodes.h"
#include "history/source_mesure.h"
#include "history/variables.h"
#include "signalk/modele.h"
#include "signalk/notifications.h"
#include "web/parametres.h"
#include "web/reponse.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>
#include <algorithm>
#include <cmath>

namespace {

using Refus = Echec<QHttpServerResponse>;

// Callers return this failure unchanged through Resultat, as a Signal K state response.
Refus refus(StatusCode code, const QString &message)
{
    return Echec{reponse_etat_signalk(code, message)};
}

// The longest range: the installation keeps 30 days.
constexpr qint64 DUREE_MAX_S = DUREES_PERIODE.back();
// Buckets per series at most, whatever the resolution asked.
constexpr qint64 SEAUX_MAX = 10000;
// Series in one request at most.
constexpr int SERIES_MAX = 50;

// A battery or circuit quantity: its model path under the element, its word
// of "/mesures" and its conversion to SI.
struct Grandeur
{
    QLatin1StringView suffixe;
    QLatin1StringView mot;
    FacteursSi si;
};

// Each row maps a suffix under electrical.batteries.<key> to its "/mesures" word and to the
// factors valeur_si applies; a suffix with dots is compared whole against the path's words after
// the key.
const Grandeur GRANDEURS_BATTERIE[] = {
    {QLatin1StringView("voltage"), QLatin1StringView("tension"), {}},
    {QLatin1StringView("current"), QLatin1StringView("courant_differentiel"), {}},
    {QLatin1StringView("temperature"), QLatin1StringView("temperature"), {1, 1, 273.15}},
    {QLatin1StringView("capacity.stateOfCharge"), QLatin1StringView("soc"), {1, 100, 0}},
    {QLatin1StringView("capacity.stateOfHealth"), QLatin1StringView("soh"), {1, 100, 0}},
    {QLatin1StringView("capacity.timeRemaining"), QLatin1StringView("autonomie"), {3600, 1, 0}},
};
// Circuits answer under electrical.switches.<key>, matched the same way.
const Grandeur GRANDEURS_CIRCUIT[] = {
    {QLatin1StringView("voltage"), QLatin1StringView("tension"), {}},
    {QLatin1StringView("current"), QLatin1StringView("intensite"), {}},
};
// Every tank level shares these factors; currentLevel is a tank's only path.
const FacteursSi SI_NIVEAU{1, 100, 0};

// The table of each kind's elements, and the model's path prefix of its keys.
QString table_elements(int typeSource)
{
    // Any type other than circuit, sensor or tank falls to TB_Batteries.
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        return QStringLiteral("TB_Circuits");
    case TYPE_SOURCE_CAPTEUR:
        return QStringLiteral("TB_Capteurs");
    case TYPE_SOURCE_RESERVOIR:
        return QStringLiteral("TB_Reservoirs");
    default:
        return QStringLiteral("TB_Batteries");
    }
}

struct Plage
{
    QDateTime debut;
    QDateTime fin;
};

// An ISO 8601 date-time with its zone ("Z" or an offset): a time without
// one names no instant.
std::optional<QDateTime> lire_instant(const QString &texte)
{
    // Qt reads a text without "Z" or an offset as local time, so that spec is refused; each
    // instant kept is turned to UTC for the SQL bounds.
    const QDateTime date = QDateTime::fromString(texte, Qt::ISODateWithMs);
    if (!date.isValid() || date.timeSpec() == Qt::LocalTime)
        return std::nullopt;
    return date.toUTC();
}

// Whole seconds, or an ISO 8601 duration in weeks, days, hours, minutes and
// seconds (years and months have no fixed length); in milliseconds.
std::optional<qint64> lire_duree(const QString &texte)
{
    // Up to ten digits of plain seconds, which leaves the product by 1000 well inside qint64.
    static const QRegularExpression secondes(QStringLiteral("^\\d{1,10}$"));
    // Each part is optional, in the order weeks, days, hours, minutes, seconds. Only the first
    // three fraction digits of the seconds count, and the rest are dropped without rounding. The
    // digit bounds keep the total under 2e15 ms.
    static const QRegularExpression iso(QStringLiteral(
        "^P(?:(\\d{1,6})W)?(?:(\\d{1,6})D)?"
        "(?:T(?:(\\d{1,8})H)?(?:(\\d{1,10})M)?(?:(\\d{1,10})(?:[.,](\\d{1,3})\\d*)?S)?)?$"));
    if (secondes.match(texte).hasMatch())
        return texte.toLongLong() * 1000;
    const QRegularExpressionMatch forme = iso.match(texte);
    // "P" and "PT" match with every part empty and name no duration; any text ending in a bare T,
    // such as "P1DT", is refused too.
    if (!forme.hasMatch() || texte == QLatin1StringView("P") || texte.endsWith(QLatin1Char('T')))
        return std::nullopt;
    const auto nombre = [&forme](int i) { return forme.captured(i).toLongLong(); };
    // Empty captures read as 0: "PT15M" gives (15 * 60) s = 900 000 ms, and "PT1.5S" pads the
    // fraction "5" to "500" for 1 500 ms.
    const qint64 ms = ((((nombre(1) * 7 + nombre(2)) * 24 + nombre(3)) * 60 + nombre(4)) * 60 + nombre(5)) * 1000
                      + forme.captured(6).leftJustified(3, QLatin1Char('0')).toLongLong();
    return ms;
}

// `from`, `to` and `duration` of `query` as the History API reads them.
Resultat<Plage, QHttpServerResponse> lire_plage(const QUrlQuery &query)
{
    const QString texteDebut = query.queryItemValue(QStringLiteral("from"), QUrl::FullyDecoded);
    const QString texteFin = query.queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded);
    const QString texteDuree = query.queryItemValue(QStringLiteral("duration"), QUrl::FullyDecoded);
    std::optional<QDateTime> debut;
    std::optional<QDateTime> fin;
    std::optional<qint64> duree;
    // A parameter that is present but unreadable is refused, never ignored.
    if (!texteDebut.isEmpty() && !(debut = lire_instant(texteDebut)))
        return refus(StatusCode::BadRequest, QStringLiteral("'from' invalide (date ISO 8601 avec fuseau attendue)"));
    if (!texteFin.isEmpty() && !(fin = lire_instant(texteFin)))
        return refus(StatusCode::BadRequest, QStringLiteral("'to' invalide (date ISO 8601 avec fuseau attendue)"));
    if (!texteDuree.isEmpty() && !(duree = lire_duree(texteDuree)))
        return refus(StatusCode::BadRequest,
                     QStringLiteral("'duration' invalide (secondes entières ou durée ISO 8601 : PT15M, P7D...)"));
    // Accepted forms: from alone (ending now), from and to, from and duration, duration alone
    // (ending now), to and duration (starting duration before to); to alone is refused here.
    if (!debut && !duree)
        return refus(StatusCode::BadRequest, QStringLiteral("'from' ou 'duration' requis"));
    if (debut && fin && duree)
        return refus(StatusCode::BadRequest, QStringLiteral("'from', 'to' et 'duration' ensemble : deux au plus"));
    // The range is checked before it is placed: a huge duration overflows no date.
    if (duree && *duree > DUREE_MAX_S * 1000)
        return refus(StatusCode::BadRequest, QStringLiteral("plage trop longue (30 jours au plus)"));
    Plage plage;
    if (debut && duree) {
        plage.debut = *debut;
        plage.fin = debut->addMSecs(*duree);
    } else {
        plage.fin = fin.value_or(QDateTime::currentDateTimeUtc());
        plage.debut = debut ? *debut : plage.fin.addMSecs(-*duree);
    }
    // A zero duration gives equal ends and is refused here, as is a to before from.
    if (plage.debut >= plage.fin)
        return refus(StatusCode::BadRequest, QStringLiteral("'from' doit précéder 'to'"));
    // This also bounds from and to given as two dates, which the duration check could not see.
    if (plage.debut.msecsTo(plage.fin) > DUREE_MAX_S * 1000)
        return refus(StatusCode::BadRequest, QStringLiteral("plage trop longue (30 jours au plus)"));
    return plage;
}

// The range's ends as DATETIME parameters: whole seconds inside the range.
QString debut_sql(const Plage &plage)
{
    // Rounds the start up to a whole second, so the SQL bound never takes a row before the range:
    // 12:00:00.250 becomes 12:00:01, and 12:00:00.000 stays.
    const qint64 ms = plage.debut.toMSecsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch((ms + 999) / 1000 * 1000, Qt::UTC).toString(FORMAT_DATE_SQL);
}

QString fin_sql(const Plage &plage)
{
    return plage.fin.toString(FORMAT_DATE_SQL);
}

// Seconds per bucket: `resolution`, or the bucket of the shortest period of
// "/mesures" that holds the range.
Resultat<int, QHttpServerResponse> lire_resolution(const QUrlQuery &query, const Plage &plage)
{
    // Rounded up: a 1.2 s range counts as 2 s.
    const qint64 dureeS = (plage.debut.msecsTo(plage.fin) + 999) / 1000;
    const QString texte = query.queryItemValue(QStringLiteral("resolution"), QUrl::FullyDecoded).trimmed();
    if (texte.isEmpty()) {
        // Takes the first period long enough to hold the range, or the last period; a range
        // exactly one period long takes that period.
        int periode = 0;
        while (periode + 1 < int(DUREES_PERIODE.size()) && DUREES_PERIODE[periode] < dureeS)
            ++periode;
        return regroupement_periode(periode);
    }
    static const QRegularExpression forme(QStringLiteral("^(\\d{1,9})([smhd]?)$"));
    const QRegularExpressionMatch lue = forme.match(texte);
    if (!lue.hasMatch())
        return refus(StatusCode::BadRequest,
                     QStringLiteral("'resolution' invalide (secondes entières ou 1s, 1m, 1h, 1d)"));
    const qint64 unite = lue.captured(2) == QLatin1StringView("m")   ? 60
                         : lue.captured(2) == QLatin1StringView("h") ? 3600
                         : lue.captured(2) == QLatin1StringView("d") ? 86400
                                                                     : 1;
    const qint64 secondes = lue.captured(1).toLongLong() * unite;
    // 0 in any unit is refused, as is a bucket longer than the longest range.
    if (secondes < 1 || secondes > DUREE_MAX_S)
        return refus(StatusCode::BadRequest, QStringLiteral("'resolution' hors limites (1 s à 30 jours)"));
    // Example: a one-day range is 86 400 s, so a 1 s resolution would make 86 400 buckets and is
    // refused, while 10 s makes 8 640 and is taken.
    if (dureeS / secondes > SEAUX_MAX)
        return refus(StatusCode::BadRequest,
                     QStringLiteral("'resolution' trop fine pour la plage (%1 points au plus)").arg(SEAUX_MAX));
    return int(secondes);
}

// "vessels.self" or this vessel's own context.
bool est_ce_navire(const QString &contexte)
{
    // An absent context means this vessel.
    return contexte.isEmpty() || contexte == QLatin1StringView("vessels.self") || contexte == contexte_signalk();
}

// Where a path's history is: its measurement source and its conversion to SI.
struct SerieSk
{
    QString chemin;
    SourceMesure source;
    FacteursSi si;
};

// What designer finds: the element's kind and key, its "/mesures" word (empty for tanks and
// sensors), and its SI factors when the kind fixes them.
struct Designation
{
    int typeSource = 0;
    int id = 0;
    QString mot;
    std::optional<FacteursSi> si; // unset for a sensor: from its variable's unit
};

// The element and quantity a model path names, by its words alone.
std::optional<Designation> designer(const QString &chemin)
{
    const CarteSignalK &carte = reglages_signalk().carte;
    const QStringList mots = chemin.split(QLatin1Char('.'));
    // cle(i) is the integer of word i, or nothing when the path is shorter or the word is not a
    // decimal integer; every form below needs a key above 0.
    const auto cle = [&mots](int i) { return mots.size() > i ? entier_decimal(mots[i]) : std::nullopt; };
    // Everything after the key, so "capacity.stateOfCharge" is compared whole.
    const QString suite = mots.mid(3).join(QLatin1Char('.'));
    // An electrical path of four or more words with a valid key is decided here; a suffix outside
    // the tables gives nothing, without a look at the sensors' mapped paths.
    if (mots.size() >= 4 && mots[0] == QLatin1StringView("electrical") && cle(2) && *cle(2) > 0) {
        if (mots[1] == QLatin1StringView("batteries")) {
            for (const Grandeur &grandeur : GRANDEURS_BATTERIE) {
                if (suite == grandeur.suffixe)
                    return Designation{TYPE_SOURCE_BATTERIE, *cle(2), grandeur.mot, grandeur.si};
            }
        } else if (mots[1] == QLatin1StringView("switches")) {
            for (const Grandeur &grandeur : GRANDEURS_CIRCUIT) {
                if (suite == grandeur.suffixe)
                    return Designation{TYPE_SOURCE_CIRCUIT, *cle(2), grandeur.mot, grandeur.si};
            }
        }
        return std::nullopt;
    }
    // A tank level has one valid name. When the map gives tank N a fluid F, it is
    // tanks.F.N.currentLevel, and tidewell.tanks.N.currentLevel is then unknown. Otherwise it is
    // tidewell.tanks.N.currentLevel.
    if (mots.size() == 4 && mots[3] == QLatin1StringView("currentLevel") && cle(2) && *cle(2) > 0) {
        const auto fluide = carte.fluides.constFind(*cle(2));
        const bool nomme = fluide != carte.fluides.cend();
        if ((nomme && mots[0] == QLatin1StringView("tanks") && mots[1] == *fluide)
            || (!nomme && mots[0] == QLatin1StringView("tidewell") && mots[1] == QLatin1StringView("tanks")))
            return Designation{TYPE_SOURCE_RESERVOIR, *cle(2), {}, SI_NIVEAU};
        return std::nullopt;
    }
    // Whether this service path or the mapped one is valid for a given sensor is decided later, by
    // resoudre_chemin from the sensor's unit.
    if (mots.size() == 4 && mots[0] == QLatin1StringView("tidewell") && mots[1] == QLatin1StringView("sensors")
        && mots[3] == QLatin1StringView("reading") && cle(2) && *cle(2) > 0)
        return Designation{TYPE_SOURCE_CAPTEUR, *cle(2), {}, std::nullopt};
    // Otherwise a sensor is looked up by its mapped path, in a linear search of the map.
    for (auto capteur = carte.chemins.cbegin(); capteur != carte.chemins.cend(); ++capteur) {
        if (*capteur == chemin)
            return Designation{TYPE_SOURCE_CAPTEUR, capteur.key(), {}, std::nullopt};
    }
    return std::nullopt;
}

Refus chemin_inconnu(const QString &chemin)
{
    return refus(StatusCode::NotFound, QStringLiteral("chemin sans historique sur ce navire : %1").arg(chemin));
}

// A model path resolved as "/mesures" resolves its source.
Resultat<SerieSk, QHttpServerResponse> resoudre_chemin(const QString &chemin, const Plage &plage)
{
    // A malformed path and a removed element both answer 404, so a removed element reads as an
    // unknown path.
    const std::optional<Designation> designation = designer(chemin);
    if (!designation)
        return chemin_inconnu(chemin);
    // The model serves existing elements only; so does the history.
    Resultat<QSqlQuery> element = executer_requete(
        QStringLiteral("SELECT Cle_primaire FROM %1 WHERE Cle_primaire=:id")
            .arg(table_elements(designation->typeSource)),
        {{QStringLiteral(":id"), designation->id}});
    // A failed statement answers with the database error, not 404.
    if (!element)
        return Echec{reponse_echec_requete(element.echec())};
    if (!element->next())
        return chemin_inconnu(chemin);

    SerieSk serie{chemin, {}, {}};
    serie.source.id = designation->id;
    serie.source.dateFin = plage.fin;
    // Its refusal is returned as it is; on success, the source's table, variable and stored unit
    // are read below and by agreger.
    Resultat<Rien, QHttpServerResponse> etape =
        resoudre_element_mesure(serie.source, designation->typeSource, designation->mot);
    if (!etape)
        return Echec{std::move(etape.echec())};
    if (designation->si) {
        serie.si = *designation->si;
        return serie;
    }
    // A sensor: at its mapped path only with an SI unit, else in the
    // service's branch, SI when its unit converts and as stored otherwise.
    const std::optional<FacteursSi> si = facteurs_si(serie.source.uniteStockee, serie.source.typeUnite);
    const bool cheminService = chemin.startsWith(QLatin1StringView("tidewell."));
    const bool cartographie = reglages_signalk().carte.chemins.contains(designation->id);
    // A sensor has one valid path: the mapped one when it is mapped and its unit converts to SI,
    // else tidewell.sensors.<key>.reading, the choice chemins_avec_historique makes when it lists.
    // So a mapped SI sensor refuses its tidewell path, and a non-SI sensor refuses its mapped
    // path.
    if (cheminService ? (cartographie && si) : !si)
        return chemin_inconnu(chemin);
    // Default factors leave a service-branch value as stored when its unit has no SI conversion.
    serie.si = si.value_or(FacteursSi{});
    return serie;
}

// The aggregation methods of the History API this history gives.
const QStringList METHODES = {QStringLiteral("average"), QStringLiteral("min"), QStringLiteral("max"),
                              QStringLiteral("first"), QStringLiteral("last")};

struct Demande
{
    QString chemin;
    QString methode;
};

Resultat<QList<Demande>, QHttpServerResponse> lire_chemins(const QUrlQuery &query)
{
    // Dot-separated runs of ASCII letters and digits: no wildcard and no empty segment.
    static const QRegularExpression formeChemin(QStringLiteral("^[A-Za-z0-9]+(\\.[A-Za-z0-9]+)*$"));
    const QString texte = query.queryItemValue(QStringLiteral("paths"), QUrl::FullyDecoded);
    if (texte.trimmed().isEmpty())
        return refus(StatusCode::BadRequest, QStringLiteral("'paths' requis"));
    QList<Demande> demandes;
    // An empty item, as a trailing comma leaves, fails the path form and refuses the request.
    for (QString expression : texte.split(QLatin1Char(','))) {
        expression = expression.trimmed();
        // A source reference names this server's one source, or none.
        if (const qsizetype barre = expression.indexOf(QLatin1Char('|')); barre >= 0) {
            // Everything after the first "|" is the source, so it must come last: "p:max|<source>"
            // reads as p with max, while "p|<source>:max" names an unknown source and answers 404.
            if (expression.mid(barre + 1) != SOURCE_SIGNALK)
                return refus(StatusCode::NotFound,
                             QStringLiteral("source inconnue (seule %1 existe) : %2").arg(SOURCE_SIGNALK, expression));
            expression.truncate(barre);
        }
        const QStringList parties = expression.split(QLatin1Char(':'));
        if (!formeChemin.match(parties[0]).hasMatch())
            return refus(StatusCode::BadRequest,
                         QStringLiteral("chemin invalide dans 'paths' : \"%1\"").arg(expression));
        // At most one ":" followed by a known method; without one, the method is average,
        // METHODES[0].
        if (parties.size() > 2 || (parties.size() == 2 && !METHODES.contains(parties[1])))
            return refus(StatusCode::BadRequest, QStringLiteral("méthode invalide dans 'paths' : \"%1\" (%2)")
                                                     .arg(expression, METHODES.join(QStringLiteral(", "))));
        demandes.append({parties[0], parties.size() == 2 ? parties[1] : METHODES[0]});
    }
    // Counted only after every item parses, duplicates included.
    if (demandes.size() > SERIES_MAX)
        return refus(StatusCode::BadRequest,
                     QStringLiteral("trop de séries dans 'paths' (%1 au plus)").arg(SERIES_MAX));
    return demandes;
}

// The buckets of one series: bucket number -> the five aggregates, in the
// order of METHODES.
using Seaux = QMap<qint64, std::array<double, 5>>;

Resultat<Seaux, QHttpServerResponse> agreger(const SerieSk &serie, const Plage &plage, int regroupement,
                                             bool bornes)
{
    // Buckets aligned on multiples of `regroupement` from the epoch, as
    // "/mesures" cuts them (the session runs in UTC). The first and last row
    // of a bucket by date, the row's key breaking ties, cost a sort of the
    // rows: only when asked.
    const QString sql =
        bornes ? QStringLiteral(
                     "SELECT b, AVG(Valeur), MIN(Valeur), MAX(Valeur), MAX(IF(premier=1, Valeur, NULL)), "
                     "MAX(IF(dernier=1, Valeur, NULL)) FROM ("
                     "SELECT b, Valeur, ROW_NUMBER() OVER (PARTITION BY b ORDER BY Date, Cle_primaire) AS premier, "
                     "ROW_NUMBER() OVER (PARTITION BY b ORDER BY Date DESC, Cle_primaire DESC) AS dernier FROM ("
                     "SELECT UNIX_TIMESTAMP(Date) DIV %2 AS b, Date, Cle_primaire, Valeur FROM %1 "
                     "WHERE ID=:id AND ID_Variable=:idVariable AND Date>=:debut AND Date<=:fin "
                     "AND Valeur IS NOT NULL) L) R GROUP BY b ORDER BY b")
               : QStringLiteral("SELECT UNIX_TIMESTAMP(Date) DIV %2 AS b, AVG(Valeur), MIN(Valeur), MAX(Valeur), "
                                "NULL, NULL FROM %1 WHERE ID=:id AND ID_Variable=:idVariable AND Date>=:debut "
                                "AND Date<=:fin AND Valeur IS NOT NULL GROUP BY b ORDER BY b");
    // %1 takes the table and %2 the bucket length. With 60 s buckets, a row at 00:01:30 UTC gives
    // 90 DIV 60 = 1, so bucket 1. Both ends are inclusive and NULL values are left out, so an
    // empty bucket has no row.
    Resultat<QSqlQuery> seaux = executer_requete(sql.arg(serie.source.nomTable).arg(regroupement),
                                                 {{QStringLiteral(":id"), serie.source.id},
                                                  {QStringLiteral(":idVariable"), serie.source.idVariable},
                                                  {QStringLiteral(":debut"), debut_sql(plage)},
                                                  {QStringLiteral(":fin"), fin_sql(plage)}});
    if (!seaux)
        return Echec{reponse_echec_requete(seaux.echec())};
    Seaux resultat;
    while (seaux->next()) {
        // Without bornes, the last two columns are NULL and read as 0. Those slots are never read,
        // since bornes is false only when no demand on this path asks first or last.
        std::array<double, 5> valeurs{};
        for (int i = 0; i < 5; ++i)
            valeurs[i] = valeur_si(seaux->value(i + 1).toDouble(), serie.si);
        // Bucket numbers come in SQL order and stay ordered in the QMap.
        resultat.insert(seaux->value(0).toLongLong(), valeurs);
    }
    return resultat;
}

// The measurement tables of the four kinds.
const QString TABLES_MESURES[] = {QStringLiteral("TB_Mesures_batteries"), QStringLiteral("TB_Mesures_circuits"),
                                  QStringLiteral("TB_Mesures_reservoirs"), QStringLiteral("TB_Mesures_capteurs")};

// The model paths with at least one measurement in the range.
Resultat<QStringList, QHttpServerResponse> chemins_avec_historique(const Plage &plage)
{
    // Reads everything the path names need first: variable codes, each sensor's path, and the keys
    // of existing batteries, circuits and tanks.
    assurer_connexion_bdd();
    const CarteSignalK &carte = reglages_signalk().carte;
    Resultat<QSqlQuery> variables = executer_requete(QStringLiteral("SELECT Cle_primaire, Code FROM TB_Variables"));
    if (!variables)
        return Echec{reponse_echec_requete(variables.echec())};
    QHash<int, QString> codes;
    // Key to code, so a series' ID_Variable can be compared by code with the variables the model
    // knows.
    while (variables->next())
        codes.insert(variables->value(0).toInt(), variables->value(1).toString());

    // Sensors: their variable and whether its unit converts to SI.
    Resultat<QSqlQuery> capteurs = executer_requete(
        QStringLiteral("SELECT C.Cle_primaire, C.ID_Variable, V.Unite, V.Conversion_unite FROM TB_Capteurs C "
                       "LEFT JOIN TB_Variables V ON V.Cle_primaire=C.ID_Variable"));
    if (!capteurs)
        return Echec{reponse_echec_requete(capteurs.echec())};
    QHash<int, std::pair<int, QString>> cheminsCapteurs; // key -> variable, path
    while (capteurs->next()) {
        const int cle = capteurs->value(0).toInt();
        // The path follows resoudre_chemin's rule: the mapped path only with an SI unit, the
        // service branch otherwise. The LEFT JOIN keeps a sensor even when its variable row is
        // missing.
        const bool si = facteurs_si(capteurs->value(2).toString(), capteurs->value(3).toInt()).has_value();
        const QString chemin = si && carte.chemins.contains(cle)
                                   ? carte.chemins.value(cle)
                                   : QStringLiteral("tidewell.sensors.%1.reading").arg(cle);
        cheminsCapteurs.insert(cle, {capteurs->value(1).toInt(), chemin});
    }
    // elements[i] holds the existing keys of types[i], so a measured element that no longer exists
    // is not listed; resoudre_chemin would refuse it.
    QSet<int> elements[3];
    const int types[3] = {TYPE_SOURCE_BATTERIE, TYPE_SOURCE_CIRCUIT, TYPE_SOURCE_RESERVOIR};
    for (int i = 0; i < 3; ++i) {
        Resultat<QSqlQuery> cles =
            executer_requete(QStringLiteral("SELECT Cle_primaire FROM %1").arg(table_elements(types[i])));
        if (!cles)
            return Echec{reponse_echec_requete(cles.echec())};
        while (cles->next())
            elements[i].insert(cles->value(0).toInt());
    }

    QSet<QString> chemins;
    // t indexes TABLES_MESURES: 0 batteries, 1 circuits, 2 tanks, 3 sensors, the order the
    // branches below test.
    for (int t = 0; t < 4; ++t) {
        // The last date before the range's end of each series, read from
        // the history key alone (a loose index scan, which the MAX in the
        // select list allows): a row lies in the range when it is not before
        // the start.
        Resultat<QSqlQuery> series = executer_requete(
            QStringLiteral("SELECT ID, ID_Variable, MAX(Date) AS derniere FROM %1 WHERE Date<=:fin "
                           "GROUP BY ID, ID_Variable HAVING derniere>=:debut")
                .arg(TABLES_MESURES[t]),
            {{QStringLiteral(":fin"), fin_sql(plage)}, {QStringLiteral(":debut"), debut_sql(plage)}});
        if (!series)
            return Echec{reponse_echec_requete(series.echec())};
        while (series->next()) {
            const int id = series->value(0).toInt();
            const QString code = codes.value(series->value(1).toInt());
            const QString cle = QString::number(id);
            if (t == 0 && elements[0].contains(id)) {
                for (const Grandeur &grandeur : GRANDEURS_BATTERIE) {
                    // Each quantity whose variable has the series' code adds its own path.
                    if (const VariableBatterie *variable = variable_batterie(grandeur.mot);
                        variable && variable->code == code)
                        chemins.insert(QStringLiteral("electrical.batteries.%1.%2").arg(cle, grandeur.suffixe));
                }
            } else if (t == 1 && elements[1].contains(id)) {
                for (const Grandeur &grandeur : GRANDEURS_CIRCUIT) {
                    // A circuit variable is known under either of its two codes.
                    if (const VariableCircuit *variable = variable_circuit(grandeur.mot);
                        variable && (variable->code == code || variable->codeOrvel == code))
                        chemins.insert(QStringLiteral("electrical.switches.%1.%2").arg(cle, grandeur.suffixe));
                }
            } else if (t == 2 && elements[2].contains(id) && code == QLatin1StringView("Res_niveau")) {
                // Only the level variable is listed for a tank.
                const auto fluide = carte.fluides.constFind(id);
                chemins.insert(fluide != carte.fluides.cend()
                                   ? QStringLiteral("tanks.%1.%2.currentLevel").arg(*fluide, cle)
                                   : QStringLiteral("tidewell.tanks.%1.currentLevel").arg(cle));
            } else if (t == 3 && cheminsCapteurs.contains(id)
                       && cheminsCapteurs.value(id).first == series->value(1).toInt()) {
                // A sensor's history under a variable other than its present one is not listed.
                chemins.insert(cheminsCapteurs.value(id).second);
            }
        }
    }
    // The set drops paths found twice; the list is then sorted as text.
    QStringList liste(chemins.cbegin(), chemins.cend());
    liste.sort();
    return liste;
}

} // namespace

QHttpServerResponse historique_valeurs(const QHttpServerRequest &requete)
{
    assurer_connexion_bdd();
    const QUrlQuery query = requete.query();
    // Checks run in this order, so a request with several faults gets the first one's answer.
    Resultat<Plage, QHttpServerResponse> plage = lire_plage(query);
    if (!plage)
        return std::move(plage.echec());
    Resultat<QList<Demande>, QHttpServerResponse> demandes = lire_chemins(query);
    if (!demandes)
        return std::move(demandes.echec());
    Resultat<int, QHttpServerResponse> regroupement = lire_resolution(query, *plage);
    if (!regroupement)
        return std::move(regroupement.echec());
    const QString contexte = query.queryItemValue(QStringLiteral("context"), QUrl::FullyDecoded);
    if (!est_ce_navire(contexte))
        return reponse_etat_signalk(StatusCode::NotFound,
                                    QStringLiteral("contexte sans historique : %1").arg(contexte));

    // One statement per path, whatever the number of its methods.
    QHash<QString, Seaux> seauxParChemin;
    // The first demand of a path resolves and aggregates it, and later demands on the path reuse
    // its buckets; one unknown path fails the whole request.
    for (const Demande &demande : *demandes) {
        if (seauxParChemin.contains(demande.chemin))
            continue;
        Resultat<SerieSk, QHttpServerResponse> serie = resoudre_chemin(demande.chemin, *plage);
        if (!serie)
            return std::move(serie.echec());
        // First and last cost a sort, so they are computed only when some demand on this path asks
        // either one.
        const bool bornes = std::any_of(demandes->cbegin(), demandes->cend(), [&](const Demande &autre) {
            return autre.chemin == demande.chemin && (autre.methode == METHODES[3] || autre.methode == METHODES[4]);
        });
        Resultat<Seaux, QHttpServerResponse> seaux = agreger(*serie, *plage, *regroupement, bornes);
        if (!seaux)
            return std::move(seaux.echec());
        seauxParChemin.insert(demande.chemin, std::move(*seaux));
    }

    // One row per bucket that has a value in any series, null where a
    // series has none; a bucket begun before the range is dated at its start.
    QMap<qint64, QJsonArray> lignes;
    // Column i + 1 of a row is demand i, padded with nulls for earlier demands without a value.
    // Demands A and B, with A in buckets 1 and 2 and B in bucket 2, give row 1 [a1, null] and row
    // 2 [a2, b2].
    for (qsizetype i = 0; i < demandes->size(); ++i) {
        const Demande &demande = demandes->at(i);
        const int methode = int(METHODES.indexOf(demande.methode));
        // Every path is already a key here, inserted by the loop above.
        const Seaux &seaux = seauxParChemin[demande.chemin];
        for (auto seau = seaux.cbegin(); seau != seaux.cend(); ++seau) {
            QJsonArray &ligne = lignes[seau.key()];
            while (ligne.size() < i)
                ligne.append(QJsonValue::Null);
            ligne.append((*seau)[methode]);
        }
    }
    const qint64 debutMs = plage->debut.toMSecsSinceEpoch();
    QJsonArray donnees;
    for (auto ligne = lignes.begin(); ligne != lignes.end(); ++ligne) {
        // Fills the columns of later demands that had no value in this bucket.
        while (ligne->size() < demandes->size())
            ligne->append(QJsonValue::Null);
        // With 60 s buckets and a range from 90 000 ms, bucket 1 starts at 60 000 ms and is dated
        // 90 000 ms; later buckets keep their own start.
        const qint64 ms = std::max(ligne.key() * *regroupement * 1000, debutMs);
        ligne->prepend(horodatage_signalk(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)));
        donnees.append(*ligne);
    }
    // The demands in request order, duplicates kept, matching data's columns after the timestamp.
    QJsonArray valeurs;
    for (const Demande &demande : *demandes)
        valeurs.append(
            QJsonObject{{QStringLiteral("path"), demande.chemin}, {QStringLiteral("method"), demande.methode}});
    return reponse_json_signalk(QJsonDocument(QJsonObject{
        {QStringLiteral("context"), contexte_signalk()},
        {QStringLiteral("range"), QJsonObject{{QStringLiteral("from"), horodatage_signalk(plage->debut)},
                                              {QStringLiteral("to"), horodatage_signalk(plage->fin)}}},
        {QStringLiteral("values"), valeurs},
        {QStringLiteral("data"), donnees}}));
}

namespace {

// The paths with values in the range the request's query gives.
Resultat<QStringList, QHttpServerResponse> chemins_de_la_requete(const QHttpServerRequest &requete)
{
    // Paths and contexts take only the range, which still needs from or duration.
    Resultat<Plage, QHttpServerResponse> plage = lire_plage(requete.query());
    if (!plage)
        return Echec{std::move(plage.echec())};
    return chemins_avec_historique(*plage);
}

} // namespace

QHttpServerResponse historique_chemins(const QHttpServerRequest &requete)
{
    Resultat<QStringList, QHttpServerResponse> chemins = chemins_de_la_requete(requete);
    if (!chemins)
        return std::move(chemins.echec());
    return reponse_json_signalk(QJsonDocument(QJsonArray::fromStringList(*chemins)));
}

QHttpServerResponse historique_contextes(const QHttpServerRequest &requete)
{
    Resultat<QStringList, QHttpServerResponse> chemins = chemins_de_la_requete(requete);
    if (!chemins)
        return std::move(chemins.echec());
    QJsonArray contextes;
    // Only this vessel has history: its context when any path has values in the range, otherwise
    // an empty array.
    if (!chemins->isEmpty())
        contextes.append(contexte_signalk());
    return reponse_json_signalk(QJsonDocument(contextes));
}
