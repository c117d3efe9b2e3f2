#include "history/energie.h"

#include "db/connexion.h"
#include "db/installation.h"
#include "db/requete.h"
#include "history/cache_historique.h"
#include "history/periodes.h"
#include "web/parametres.h"
#include "web/reponse.h"

#include <QList>
#include <QTime>
#include <QUrlQuery>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// How each period reads the energy records: the record type summed (3:
// 5-minute records, 2: hourly ones), the width of the groups the bars are
// folded into (1 s: every record time is its own bar), and the width each
// bar is given.
struct PasEnergie
{
    int typeMesure = 0;
    qint64 regroupement = 1;
    qint64 largeurTranche = 0;
};

constexpr std::array<PasEnergie, DUREES_PERIODE.size()> PAS_ENERGIE{{
    {3, 1, 300},
    {2, 1, 3600},
    {2, 21600, 21600},
    {2, 86400, 86400},
}};

// Circuits fed by the battery: those on its modules of types 0, 1 and 4.
// Resolved by the database inside each energy statement.
const QString SOUS_REQUETE_CIRCUITS = QStringLiteral(
    "SELECT Cle_primaire FROM TB_Circuits WHERE Adresse_module IN (SELECT Adresse_k_bus FROM TB_Modules_config "
    "WHERE ID_Batterie=:idBatterie AND (Type=0 OR Type=1 OR Type=4))");

// The three energy statements start with it. STRAIGHT_JOIN keeps the
// optimiser from turning "ID IN (sub-select)" into a join: it would then
// reach the records through each circuit's whole history and read every row
// for its Type, and add them up in another order, which changes the sums'
// last digits. The sub-select is materialised instead, and the records read
// in the order of the window on the energy key (figures in bench/RESULTS.md).
const QString SELECT_ENERGIE = QStringLiteral("SELECT STRAIGHT_JOIN ");

// Energy records of those circuits inside the window; shared by the total,
// the bars and the ranking, with the bindings of RequeteEnergie::liaisons.
const QString FILTRE_ENERGIE =
    QStringLiteral("FROM TB_Mesures_circuits WHERE Type=:typeMesure AND ID_Variable=:idVar AND ID IN (")
    + SOUS_REQUETE_CIRCUITS + QStringLiteral(") AND Date>=:debut AND Date<=:fin");

// Window of a report, in the database's time base (UTC).
struct FenetreEnergie
{
    QString debut;
    QString fin;
};

// Seconds from UTC to boat-local time: (Heure_ete + Fuseau_horaire) hours,
// cut toward zero. A missing or unreadable setting counts as 0.
Resultat<qint64> lire_decalage_local()
{
    const Resultat<QVariant> fuseau = lire_configuration(CONFIG_FUSEAU_HORAIRE);
    if (!fuseau)
        return Echec{fuseau.echec()};
    const Resultat<QVariant> ete = lire_configuration(CONFIG_HEURE_ETE);
    if (!ete)
        return Echec{ete.echec()};

    bool ok = false;
    double fuseauHoraire = fuseau->toDouble(&ok);
    if (!ok || !std::isfinite(fuseauHoraire))
        fuseauHoraire = 0;
    int heureEte = ete->toInt(&ok);
    if (!ok)
        heureEte = 0;
    const double secondes = std::trunc((heureEte + fuseauHoraire) * 3600.0);
    // Beyond what a date-time can be moved by, the cast itself would be undefined.
    constexpr double DECALAGE_MAX = double(std::numeric_limits<qint64>::max() / 1000);
    return std::abs(secondes) < DECALAGE_MAX ? qint64(secondes) : qint64(0);
}

// The last `dureeSecondes` of boat-local time that end at the start of the
// current, unfinished step, turned back into UTC.
FenetreEnergie fenetre_energie(int periode, qint64 decalageSecondes)
{
    const QDateTime maintenantUtc = QDateTime::currentDateTimeUtc();
    // Kept in UTC so that its wall-clock fields are the boat's.
    const QDateTime maintenantLocal = maintenantUtc.addSecs(decalageSecondes);
    const QDateTime finLocale = tronquer_periode(maintenantLocal, periode);
    const QDateTime debutLocal = tronquer_periode(maintenantLocal.addSecs(-DUREES_PERIODE[periode]), periode);
    return {debutLocal.addSecs(-decalageSecondes).toString(FORMAT_DATE_SQL),
            finLocale.addSecs(-decalageSecondes).toString(FORMAT_DATE_SQL)};
}

// What the three energy statements share: the battery, the energy variable,
// the period's step and its window.
struct RequeteEnergie
{
    int idBatterie = 0;
    int idVariableEnergie = 0;
    PasEnergie pas;
    FenetreEnergie fenetre;

    QList<Liaison> liaisons() const
    {
        return {{QStringLiteral(":typeMesure"), pas.typeMesure},
                {QStringLiteral(":idVar"), idVariableEnergie},
                {QStringLiteral(":idBatterie"), idBatterie},
                {QStringLiteral(":debut"), fenetre.debut},
                {QStringLiteral(":fin"), fenetre.fin}};
    }
};

// Energy drawn over the whole window, 0 without records.
Resultat<double> lire_total(const RequeteEnergie &energie)
{
    Resultat<QSqlQuery> total =
        executer_requete(SELECT_ENERGIE + QStringLiteral("SUM(Valeur) ") + FILTRE_ENERGIE, energie.liaisons());
    if (!total)
        return Echec{total.echec()};
    return total->next() ? total->value(0).toDouble() : 0.0;
}

// "barres": one bar per group of records. Groups are counted in whole
// `regroupement` widths from the window start, so 6-hour and day bars keep
// the boat-local boundaries.
Resultat<> ecrire_barres(const RequeteEnergie &energie, EcrivainJson &json)
{
    Resultat<QSqlQuery> tranches = executer_requete(
        SELECT_ENERGIE + QStringLiteral("SUM(Valeur), MAX(Date) ") + FILTRE_ENERGIE
            + QStringLiteral(" GROUP BY (UNIX_TIMESTAMP(Date) - UNIX_TIMESTAMP(:debut2)) DIV :regroupement "
                             "ORDER BY MAX(Date)"),
        energie.liaisons() + QList<Liaison>{{QStringLiteral(":debut2"), energie.fenetre.debut},
                                            {QStringLiteral(":regroupement"), energie.pas.regroupement}});
    if (!tranches)
        return Echec{tranches.echec()};
    json.cle("barres").ouvrir_tableau();
    while (tranches->next()) {
        // Records are stamped at the last second of what they measure.
        const QDateTime frontiere = date_utc(tranches->value(1)).addSecs(1);
        json.ouvrir_objet();
        json.membre("debut", frontiere.addSecs(-energie.pas.largeurTranche).toMSecsSinceEpoch())
            .membre("fin", frontiere.toMSecsSinceEpoch())
            .membre("valeur_wh", tranches->value(0).toDouble());
        json.fermer_objet();
    }
    json.fermer_tableau();
    return {};
}

// "comparatif": the circuits by energy drawn, highest first, each with its
// share of their sum, and its name and set-point when its row is found.
Resultat<> ecrire_comparatif(const RequeteEnergie &energie, EcrivainJson &json)
{
    Resultat<QSqlQuery> parCircuit = executer_requete(
        SELECT_ENERGIE + QStringLiteral("ID, SUM(Valeur) AS energie ") + FILTRE_ENERGIE
            + QStringLiteral(" GROUP BY ID ORDER BY energie DESC"),
        energie.liaisons());
    if (!parCircuit)
        return Echec{parCircuit.echec()};
    // Percentages need the ranking's own total before the first object.
    QList<std::pair<int, double>> lignes;
    double totalComparatif = 0;
    while (parCircuit->next()) {
        lignes.append({parCircuit->value(0).toInt(), parCircuit->value(1).toDouble()});
        totalComparatif += lignes.last().second;
    }

    json.cle("comparatif").ouvrir_tableau();
    for (const auto &[idCircuit, energieCircuit] : lignes) {
        Resultat<QSqlQuery> circuit = executer_requete(
            QStringLiteral("SELECT Nom, Consigne FROM TB_Circuits WHERE Cle_primaire=:id"),
            {{QStringLiteral(":id"), idCircuit}});
        if (!circuit)
            return Echec{circuit.echec()};
        json.ouvrir_objet();
        json.membre("energie_wh", energieCircuit).membre("id", idCircuit);
        if (circuit->next())
            json.membre("consigne", circuit->value(1).toInt()).membre("nom", circuit->value(0).toString());
        json.membre("pourcentage", totalComparatif > 0 ? energieCircuit * 100 / totalComparatif : 0.0);
        json.fermer_objet();
    }
    json.fermer_tableau();
    return {};
}

} // namespace

QDateTime tronquer_periode(const QDateTime &dt, int periode)
{
    const QTime heure = dt.time();
    QTime debutPas(0, 0);
    switch (periode) {
    case 0:
        debutPas = QTime(heure.hour(), heure.minute() - heure.minute() % 5);
        break;
    case 1:
        debutPas = QTime(heure.hour(), 0);
        break;
    case 2:
        debutPas = QTime(heure.hour() - heure.hour() % 6, 0);
        break;
    default:
        break;
    }
    QDateTime resultat = dt;
    resultat.setTime(debutPas);
    return resultat;
}

QHttpServerResponse rapport_energie(const QHttpServerRequest &requete)
{
    assurer_connexion_bdd();

    const QUrlQuery parametres(requete.url());
    if (parametres.queryItemValue(QStringLiteral("type")) != QLatin1StringView("batteries"))
        return reponse_erreur(StatusCode::NotImplemented, MOT_ERREUR,
                              QStringLiteral("type non supporté (batteries uniquement)"));
    const std::optional<IdPeriode> idPeriode = lire_id_periode(parametres);
    if (!idPeriode)
        return reponse_erreur(StatusCode::BadRequest, MOT_ERREUR, MESSAGE_ID_PERIODE_INVALIDES);

    RequeteEnergie energie;
    energie.idBatterie = idPeriode->id;
    energie.pas = PAS_ENERGIE[idPeriode->periode];

    // A window asked again, while nothing it was read from has changed,
    // gives the same answer: every window ends at a step already past.
    const bool garder = idPeriode->periode >= PERIODE_MIN_CACHE_HISTORIQUE && cache_historique_actif();
    const QString cle = cle_rapport(energie.idBatterie, idPeriode->periode);
    const JetonLecture jeton = jeton_cache_historique(tables_energie());
    if (garder) {
        if (std::optional<RapportEnCache> rapport = rapport_en_cache(cle)) {
            const FenetreEnergie fenetre = fenetre_energie(idPeriode->periode, rapport->decalageSecondes);
            if (fenetre.debut == rapport->debut && fenetre.fin == rapport->fin)
                return reponse_octets(rapport->typeContenu, std::move(rapport->corps));
        }
    }

    Resultat<QSqlQuery> batterie = executer_requete(
        QStringLiteral("SELECT Cle_primaire FROM TB_Batteries WHERE Cle_primaire=:id"),
        {{QStringLiteral(":id"), energie.idBatterie}});
    if (!batterie)
        return reponse_echec_requete(batterie.echec());
    if (!batterie->next())
        return reponse_erreur(StatusCode::NotFound, MOT_ERREUR, QStringLiteral("batterie introuvable"));

    Resultat<QSqlQuery> variable =
        executer_requete(QStringLiteral("SELECT Cle_primaire FROM TB_Variables WHERE Code='Circ_energie'"));
    if (!variable)
        return reponse_echec_requete(variable.echec());
    if (!variable->next())
        return reponse_erreur(StatusCode::InternalServerError, MOT_ERREUR,
                              message_variable_introuvable(QStringLiteral("Circ_energie")));
    energie.idVariableEnergie = variable->value(0).toInt();

    const Resultat<qint64> decalageSecondes = lire_decalage_local();
    if (!decalageSecondes)
        return reponse_echec_requete(decalageSecondes.echec());
    energie.fenetre = fenetre_energie(idPeriode->periode, *decalageSecondes);

    const Resultat<double> totalWh = lire_total(energie);
    if (!totalWh)
        return reponse_echec_requete(totalWh.echec());
    EcrivainJson json;
    for (const auto etape : {ecrire_barres, ecrire_comparatif}) {
        if (const Resultat<> ecrit = etape(energie, json); !ecrit)
            return reponse_echec_requete(ecrit.echec());
    }
    json.membre("debug_debut", energie.fenetre.debut)
        .membre("debug_fin", energie.fenetre.fin)
        .membre("debug_regroupement", energie.pas.regroupement)
        .membre("total_wh", *totalWh);
    QHttpServerResponse reponse = reponse_ok(std::move(json));
    if (garder)
        ranger_rapport(cle, jeton,
                       {*decalageSecondes, energie.fenetre.debut, energie.fenetre.fin, reponse.mimeType(),
                        reponse.data()});
    return reponse;
}
