/*
 * Turns a subject name into a Sujet, reads it with the builder of its GET route, and decides what
 * subscribers must receive between two reads. relever produces a Releve. comparer sets it against
 * the previous one: by id then bytes for lists, by the shift of the window for alerts, and whole
 * for "bord". avancer updates a held Releve when only the clock changes it, and asks for a new
 * read when it cannot tell. tables_du_sujet maps each subject to the database tables its
 * statements read, using static sets built on first use, and tables_des_sujets unions them all.
 */
#include "flux/sujets.h"

#include "alerts/alertes.h"
#include "db/requete.h"
#include "elements/bord.h"
#include "elements/codes.h"
#include "elements/familles.h"
#include "elements/liste.h"
#include "web/parametres.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The alert subject's window, as the clients' own "last 24 hours" query.
constexpr qint64 FENETRE_ALERTES_S = 24 * 3600;

QString date_occurrence(const ObjetJson &occurrence)
{
    // Parses the occurrence's stored JSON bytes on every call to read its "date" field as text.
    return QJsonDocument::fromJson(occurrence.octets).object().value(QStringLiteral("date")).toString();
}

Ecart comparer_listes(const QList<ObjetJson> &ancien, const QList<ObjetJson> &nouveau)
{
    // A different length, or any id out of place, means membership or order changed, so a snapshot
    // is due. Otherwise each index whose bytes differ is a change: ids [4, 7, 9] on both sides
    // with only 7's bytes changed give changes [1], and equal lists give none.
    if (ancien.size() != nouveau.size())
        return {true, {}};
    for (qsizetype i = 0; i < ancien.size(); ++i) {
        if (ancien[i].id != nouveau[i].id)
            return {true, {}};
    }
    Ecart ecart;
    for (qsizetype i = 0; i < ancien.size(); ++i) {
        if (ancien[i].octets != nouveau[i].octets)
            ecart.changes.append(i);
    }
    return ecart;
}

Ecart comparer_alertes(const QList<ObjetJson> &ancien, const QList<ObjetJson> &nouveau, const QString &depuis)
{
    // The old list's first `sorties` occurrences left the window; the rest
    // must start the new list. Dates are "yyyy-MM-dd HH:mm:ss", which sort
    // as texts.
    for (qsizetype sorties = 0; sorties <= ancien.size(); ++sorties) {
        // An occurrence that had not left the window ends the search, since it and every later one
        // must still be there.
        if (sorties > 0 && !(date_occurrence(ancien[sorties - 1]) < depuis))
            break;
        const qsizetype restees = ancien.size() - sorties;
        // More remaining old occurrences than the new read holds cannot form its prefix.
        if (restees > nouveau.size())
            continue;
        bool suite = true;
        for (qsizetype i = 0; i < restees && suite; ++i)
            suite = ancien[sorties + i].octets == nouveau[i].octets;
        if (!suite)
            continue;
        Ecart ecart;
        for (qsizetype i = restees; i < nouveau.size(); ++i)
            ecart.changes.append(i);
        return ecart;
    }
    return {true, {}};
}

Releve relever_signalk(BrancheSk branche)
{
    const Resultat<QList<FeuilleSk>> feuilles = relever_branche(branche);
    // A failed branch read keeps the error and leaves every list empty.
    if (!feuilles)
        return {Echec{feuilles.echec()}, {}, {}, {}};
    // One read time is used for every leaf the database does not date; avancer later restamps
    // exactly those leaves.
    const QString lecture = horodatage_signalk(QDateTime::currentDateTimeUtc());
    Releve releve{QList<ObjetJson>(), {}, {}, {}};
    releve.feuilles = *feuilles;
    for (const FeuilleSk &feuille : *feuilles) {
        const QJsonObject entree{{QStringLiteral("path"), feuille.chemin}, {QStringLiteral("value"), feuille.valeur}};
        // The object id is its rank in the list. Two reads with the same number of leaves
        // therefore always have the same ids, and comparer_listes decides between them by bytes
        // alone.
        releve.objets->append({releve.objets->size(), QJsonDocument(entree).toJson(QJsonDocument::Compact)});
        releve.chemins.append(feuille.chemin);
        releve.horodatages.append(feuille.date.isValid() ? horodatage_signalk(feuille.date) : lecture);
        // An empty QByteArray keeps metas aligned with the objects, one entry per leaf.
        releve.metas.append(feuille.meta.isEmpty()
                                ? QByteArray()
                                : QJsonDocument(QJsonObject{{QStringLiteral("path"), feuille.chemin},
                                                            {QStringLiteral("value"), feuille.meta}})
                                      .toJson(QJsonDocument::Compact));
    }
    return releve;
}

QSet<QString> tables(std::initializer_list<const char *> noms)
{
    QSet<QString> ensemble;
    for (const char *nom : noms)
        ensemble.insert(QString::fromLatin1(nom));
    return ensemble;
}

// The element table of each kind, as the statements name it.
const char *table_elements(int typeSource)
{
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        return "TB_Circuits";
    case TYPE_SOURCE_BATTERIE:
        return "TB_Batteries";
    case TYPE_SOURCE_CAPTEUR:
        return "TB_Capteurs";
    default:
        // Reservoirs and any unrecognised kind both map to TB_Reservoirs.
        return "TB_Reservoirs";
    }
}

// What the sensor statements read besides their own table: the bus values'
// dates, the staleness period and display units, the variables' units.
const QSet<QString> &tables_capteurs()
{
    // Built once on the first call and shared by the sensor sets of families and elements.
    static const QSet<QString> ensemble = tables({"TB_Nmea2000", "TB_Configuration"});
    return ensemble;
}

} // namespace

QString nom_sujet_signalk(BrancheSk branche)
{
    return QStringLiteral("signalk/") + QString::number(int(branche));
}

std::optional<Sujet> lire_sujet(const QString &texte)
{
    if (texte == QLatin1StringView("alertes"))
        return Sujet{GenreSujet::Alertes, 0, 0};
    if (texte == QLatin1StringView("bord"))
        return Sujet{GenreSujet::Bord, 0, 0};
    // Every other name has the form "<genre>/<kind>[/<id>]". The kind word is checked first, so an
    // unknown kind fails whatever the first part says.
    const QStringList parties = texte.split(QLatin1Char('/'));
    if (parties.size() < 2)
        return std::nullopt;
    const std::optional<int> typeSource = type_source_du_mot(parties[1]);
    if (!typeSource)
        return std::nullopt;
    if (parties.size() == 2 && parties[0] == QLatin1StringView("familles"))
        return Sujet{GenreSujet::Familles, *typeSource, 0};
    if (parties.size() == 3 && parties[0] == QLatin1StringView("elements")) {
        const std::optional<int> idFamille = entier_decimal(parties[2]);
        // The round trip through QString::number keeps one name per family: a text written "07"
        // may parse as 7, but it differs from "7" and is refused.
        if (!idFamille || QString::number(*idFamille) != parties[2])
            return std::nullopt;
        return Sujet{GenreSujet::Elements, *typeSource, *idFamille};
    }
    return std::nullopt;
}

Releve relever(const Sujet &sujet)
{
    // Families and elements also fill `bascules`, the objects whose bytes will change with time,
    // for avancer.
    Releve releve{QList<ObjetJson>(), {}, {}, {}};
    switch (sujet.genre) {
    case GenreSujet::Familles:
        releve.objets = lire_familles(sujet.typeSource, &releve.bascules);
        return releve;
    case GenreSujet::Elements:
        releve.objets = lire_elements(sujet.typeSource, sujet.idFamille, &releve.bascules);
        return releve;
    case GenreSujet::SignalK:
        return relever_signalk(sujet.branche);
    case GenreSujet::Bord:
        return {lire_bord(), {}, {}, {}};
    case GenreSujet::Alertes:
        break;
    }
    // The window start is stored in the Releve, so comparer_alertes and avancer work from the same
    // start this read used.
    const QString depuis =
        QDateTime::currentDateTimeUtc().addSecs(-FENETRE_ALERTES_S).toString(FORMAT_DATE_SQL);
    return {lire_alertes(depuis), depuis, {}, {}};
}

QHttpServerResponse reponse_du_sujet(const Sujet &sujet, const Releve &releve)
{
    switch (sujet.genre) {
    case GenreSujet::Familles:
        return reponse_familles(releve.objets);
    case GenreSujet::Elements:
        return reponse_elements(releve.objets);
    case GenreSujet::Bord:
        return reponse_bord(releve.objets);
    case GenreSujet::SignalK:
    case GenreSujet::Alertes:
        break;
    }
    return reponse_alertes(releve.objets);
}

QByteArray corps_reponse(const Sujet &sujet, const Releve &releve)
{
    if (sujet.genre == GenreSujet::SignalK)
        return {};
    return reponse_du_sujet(sujet, releve).data();
}

std::string_view cle_tableau(const Sujet &sujet)
{
    // Returns an empty view for SignalK and Bord. Bord never reaches a change message, because
    // comparer turns each of its changes into a snapshot.
    switch (sujet.genre) {
    case GenreSujet::Familles:
        return CLE_FAMILLES;
    case GenreSujet::Elements:
        return CLE_ELEMENTS;
    case GenreSujet::SignalK:
    case GenreSujet::Bord:
        return {};
    case GenreSujet::Alertes:
        break;
    }
    return CLE_EVENEMENTS;
}

Ecart comparer(const Sujet &sujet, const Releve &ancien, const Releve &nouveau)
{
    if (!nouveau.objets)
        return {ancien.objets || ancien.objets.echec() != nouveau.objets.echec(), {}};
    if (!ancien.objets)
        return {true, {}};
    if (sujet.genre == GenreSujet::Alertes)
        return comparer_alertes(*ancien.objets, *nouveau.objets, nouveau.depuis);
    // One composite object: a part of it alone would have no array to go
    // in, so any change goes out as a whole snapshot.
    if (sujet.genre == GenreSujet::Bord) {
        const Ecart ecart = comparer_listes(*ancien.objets, *nouveau.objets);
        // Any changed index is folded into the snapshot flag, which leaves `changes` empty.
        return {ecart.instantane || !ecart.changes.isEmpty(), {}};
    }
    return comparer_listes(*ancien.objets, *nouveau.objets);
}

const QSet<QString> &tables_du_sujet(const Sujet &sujet)
{
    // One set per kind of subject, built once: the routing runs at each
    // committed transaction.
    static const QHash<int, QSet<QString>> familles = [] {
        QHash<int, QSet<QString>> parType;
        for (const int type : {TYPE_SOURCE_CIRCUIT, TYPE_SOURCE_BATTERIE, TYPE_SOURCE_CAPTEUR, TYPE_SOURCE_RESERVOIR}) {
            QSet<QString> lues = tables({"TB_Familles", "TB_Events", table_elements(type)});
            // Only sensor families also read the bus and configuration tables.
            if (type == TYPE_SOURCE_CAPTEUR)
                lues.unite(tables_capteurs());
            parType.insert(type, lues);
        }
        return parType;
    }();
    static const QHash<int, QSet<QString>> elements = {
        {TYPE_SOURCE_CIRCUIT, tables({"TB_Circuits", "TB_Modules_config", "TB_Events"})},
        {TYPE_SOURCE_BATTERIE, tables({"TB_Batteries", "TB_Events"})},
        {TYPE_SOURCE_CAPTEUR, tables({"TB_Capteurs", "TB_Events", "TB_Variables"}).unite(tables_capteurs())},
        {TYPE_SOURCE_RESERVOIR, tables({"TB_Reservoirs", "TB_Events"})},
    };
    static const QHash<int, QSet<QString>> branches = {
        {int(BrancheSk::Circuits), tables({"TB_Circuits"})},
        {int(BrancheSk::Batteries), tables({"TB_Batteries"})},
        {int(BrancheSk::Capteurs), tables({"TB_Capteurs", "TB_Variables", "TB_Nmea2000"})},
        {int(BrancheSk::Reservoirs), tables({"TB_Reservoirs"})},
        {int(BrancheSk::Alarmes), tables({"TB_Events", "TB_Historique"})},
    };
    static const QSet<QString> alertes = tables({"TB_Historique", "TB_Events"});
    static const QSet<QString> bord = tables({"TB_Events", "TB_Historique", "TB_Circuits", "TB_Capteurs",
                                              "TB_Reservoirs", "TB_Batteries", "TB_Familles"});
    static const QSet<QString> aucune;
    // Unknown kinds or branches get the empty set `aucune`. The lambda returns a reference into a
    // static hash or to that static set, so the result outlives the call.
    const auto parmi = [](const QHash<int, QSet<QString>> &table, int cle) -> const QSet<QString> & {
        const auto trouvee = table.constFind(cle);
        return trouvee == table.cend() ? aucune : *trouvee;
    };
    switch (sujet.genre) {
    case GenreSujet::Familles:
        return parmi(familles, sujet.typeSource);
    case GenreSujet::Elements:
        return parmi(elements, sujet.typeSource);
    case GenreSujet::SignalK:
        return parmi(branches, int(sujet.branche));
    case GenreSujet::Bord:
        return bord;
    case GenreSujet::Alertes:
        break;
    }
    return alertes;
}

int rang_de_lecture(const Sujet &sujet)
{
    switch (sujet.genre) {
    case GenreSujet::SignalK:
        return 0;
    case GenreSujet::Elements:
        // Among element subjects only sensors rank 2; families always rank 2.
        return sujet.typeSource == TYPE_SOURCE_CAPTEUR ? 2 : 0;
    case GenreSujet::Bord:
    case GenreSujet::Alertes:
        return 1;
    case GenreSujet::Familles:
        break;
    }
    return 2;
}

QStringList tables_des_sujets()
{
    QSet<QString> toutes;
    for (const int type : {TYPE_SOURCE_CIRCUIT, TYPE_SOURCE_BATTERIE, TYPE_SOURCE_CAPTEUR, TYPE_SOURCE_RESERVOIR}) {
        toutes.unite(tables_du_sujet(Sujet{GenreSujet::Familles, type}));
        toutes.unite(tables_du_sujet(Sujet{GenreSujet::Elements, type}));
    }
    for (const BrancheSk branche :
         {BrancheSk::Circuits, BrancheSk::Batteries, BrancheSk::Capteurs, BrancheSk::Reservoirs, BrancheSk::Alarmes}) {
        Sujet sujet{GenreSujet::SignalK};
        sujet.branche = branche;
        toutes.unite(tables_du_sujet(sujet));
    }
    toutes.unite(tables_du_sujet(Sujet{GenreSujet::Bord}));
    toutes.unite(tables_du_sujet(Sujet{GenreSujet::Alertes}));
    // QSet has no order, so the list is sorted to give the same result on every run.
    QStringList liste(toutes.cbegin(), toutes.cend());
    liste.sort();
    return liste;
}

Avance avancer(const Sujet &sujet, Releve &releve, const QDateTime &maintenant)
{
    // A failed read has nothing that time can change.
    if (!releve.objets)
        return Avance::Rien;
    if (sujet.genre == GenreSujet::SignalK) {
        // Values the database does not date carry the time of the read: a
        // read now would stamp them now.
        const QString horodatage = horodatage_signalk(maintenant);
        // The loop is bounded by both lists, and only undated leaves are restamped. The objects
        // are untouched, so the result stays Rien even though `horodatages` changed.
        for (qsizetype i = 0; i < releve.feuilles.size() && i < releve.horodatages.size(); ++i) {
            if (!releve.feuilles[i].date.isValid())
                releve.horodatages[i] = horodatage;
        }
        return Avance::Rien;
    }
    if (sujet.genre == GenreSujet::Alertes) {
        // Occurrences leave the window from the earliest on; a full window
        // would let in others the read did not take.
        const QString depuis = maintenant.addSecs(-FENETRE_ALERTES_S).toString(FORMAT_DATE_SQL);
        // Text comparison works here because FORMAT_DATE_SQL dates sort as text. If the start has
        // not moved forward there is nothing to drop.
        if (!(releve.depuis < depuis))
            return Avance::Rien;
        // At OCCURRENCES_MAX the read may have been cut short, so occurrences it did not take
        // could now enter the window; only a new read can tell.
        if (releve.objets->size() >= OCCURRENCES_MAX)
            return Avance::Relire;
        releve.depuis = depuis;
        // Occurrences are dropped from the front while they are dated before the new start. A
        // start moving to 10:05 over occurrences at 10:02 and 10:07 drops the first and reports
        // Objets; `depuis` is updated even when none leaves.
        qsizetype sorties = 0;
        while (sorties < releve.objets->size() && date_occurrence(releve.objets->at(sorties)) < depuis)
            ++sorties;
        if (sorties == 0)
            return Avance::Rien;
        releve.objets->remove(0, sorties);
        return Avance::Objets;
    }
    const qint64 seconde = maintenant.toSecsSinceEpoch();
    Avance avance = Avance::Rien;
    // Each due bascule (instant at or before now, in whole seconds) writes its bytes into the
    // object at its index and is removed, so it applies only once. With instants 100 and 200 at
    // second 150, only the first applies.
    releve.bascules.removeIf([&](const Bascule &bascule) {
        if (bascule.instant > seconde)
            return false;
        (*releve.objets)[bascule.index].octets = bascule.octets;
        avance = Avance::Objets;
        return true;
    });
    return avance;
}
