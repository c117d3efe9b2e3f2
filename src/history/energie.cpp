#include "history/energie.h"

#include "db/connexion.h"
#include "db/installation.h"
#include "db/requete.h"
#include "history/periodes.h"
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
    int typeMesure;
    qint64 regroupement;
    qint64 largeurTranche;
};

constexpr std::array<PasEnergie, DUREES_PERIODE.size()> PAS_ENERGIE{{
    {3, 1, 300},
    {2, 1, 3600},
    {2, 21600, 21600},
    {2, 86400, 86400},
}};

const QString FORMAT_DATE_BDD = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Circuits fed by the battery: those on its modules of types 0, 1 and 4.
// Resolved by the database inside each energy statement.
const QString SOUS_REQUETE_CIRCUITS = QStringLiteral(
    "SELECT Cle_primaire FROM TB_Circuits WHERE Adresse_module IN (SELECT Adresse_k_bus FROM TB_Modules_config "
    "WHERE ID_Batterie=:idBatterie AND (Type=0 OR Type=1 OR Type=4))");

// Energy records of those circuits inside the window; shared by the total,
// the bars and the comparison, with the bindings of liaisons_energie.
const QString FILTRE_ENERGIE =
    QStringLiteral("FROM TB_Mesures_circuits WHERE Type=:typeMesure AND ID_Variable=:idVar AND ID IN (")
    + SOUS_REQUETE_CIRCUITS + QStringLiteral(") AND Date>=:debut AND Date<=:fin");

// Window of a report, in the database's time base (UTC).
struct FenetreEnergie
{
    QString debut;
    QString fin;
};

QList<Liaison> liaisons_energie(int idBatterie, int idVariableEnergie, const PasEnergie &pas,
                                const FenetreEnergie &fenetre)
{
    return {{QStringLiteral(":typeMesure"), pas.typeMesure},
            {QStringLiteral(":idVar"), idVariableEnergie},
            {QStringLiteral(":idBatterie"), idBatterie},
            {QStringLiteral(":debut"), fenetre.debut},
            {QStringLiteral(":fin"), fenetre.fin}};
}

// Seconds from UTC to boat-local time: (Heure_ete + Fuseau_horaire) hours,
// cut toward zero. A missing or unreadable setting counts as 0.
std::optional<QString> lire_decalage_local(qint64 &decalageSecondes)
{
    QVariant fuseau;
    QVariant ete;
    if (std::optional<QString> erreur = lire_configuration(CONFIG_FUSEAU_HORAIRE, fuseau))
        return erreur;
    if (std::optional<QString> erreur = lire_configuration(CONFIG_HEURE_ETE, ete))
        return erreur;

    bool ok = false;
    double fuseauHoraire = fuseau.toDouble(&ok);
    if (!ok || !std::isfinite(fuseauHoraire))
        fuseauHoraire = 0;
    int heureEte = ete.toInt(&ok);
    if (!ok)
        heureEte = 0;
    const double secondes = std::trunc((heureEte + fuseauHoraire) * 3600.0);
    // Beyond what a date-time can be moved by, the cast itself would be undefined.
    constexpr double DECALAGE_MAX = double(std::numeric_limits<qint64>::max() / 1000);
    decalageSecondes = std::abs(secondes) < DECALAGE_MAX ? qint64(secondes) : 0;
    return std::nullopt;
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
    return {debutLocal.addSecs(-decalageSecondes).toString(FORMAT_DATE_BDD),
            finLocale.addSecs(-decalageSecondes).toString(FORMAT_DATE_BDD)};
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
    const int idBatterie = idPeriode->id;
    const int periode = idPeriode->periode;

    QSqlQuery batterie;
    if (std::optional<QString> erreur = executer_requete(
            batterie, QStringLiteral("SELECT Cle_primaire FROM TB_Batteries WHERE Cle_primaire=:id"),
            {{QStringLiteral(":id"), idBatterie}}))
        return reponse_echec_requete(*erreur);
    if (!batterie.next())
        return reponse_erreur(StatusCode::NotFound, MOT_ERREUR, QStringLiteral("batterie introuvable"));

    QSqlQuery variable;
    if (std::optional<QString> erreur = executer_requete(
            variable, QStringLiteral("SELECT Cle_primaire FROM TB_Variables WHERE Code='Circ_energie'")))
        return reponse_echec_requete(*erreur);
    if (!variable.next())
        return reponse_echec_requete(
            QStringLiteral("configuration serveur incomplète (variable 'Circ_energie' introuvable)"));
    const int idVariableEnergie = variable.value(0).toInt();

    qint64 decalageSecondes = 0;
    if (std::optional<QString> erreur = lire_decalage_local(decalageSecondes))
        return reponse_echec_requete(*erreur);
    const FenetreEnergie fenetre = fenetre_energie(periode, decalageSecondes);
    const PasEnergie &pas = PAS_ENERGIE[periode];
    const QList<Liaison> liaisons = liaisons_energie(idBatterie, idVariableEnergie, pas, fenetre);

    QSqlQuery total;
    if (std::optional<QString> erreur =
            executer_requete(total, QStringLiteral("SELECT SUM(Valeur) ") + FILTRE_ENERGIE, liaisons))
        return reponse_echec_requete(*erreur);
    const double totalWh = total.next() ? total.value(0).toDouble() : 0.0;

    // Groups are counted in whole `regroupement` widths from the window start,
    // so 6-hour and day bars keep the boat-local boundaries.
    QSqlQuery tranches;
    if (std::optional<QString> erreur = executer_requete(
            tranches,
            QStringLiteral("SELECT SUM(Valeur), MAX(Date) ") + FILTRE_ENERGIE
                + QStringLiteral(" GROUP BY (UNIX_TIMESTAMP(Date) - UNIX_TIMESTAMP(:debut2)) DIV :regroupement "
                                 "ORDER BY MAX(Date)"),
            liaisons + QList<Liaison>{{QStringLiteral(":debut2"), fenetre.debut},
                                      {QStringLiteral(":regroupement"), pas.regroupement}}))
        return reponse_echec_requete(*erreur);
    EcrivainJson json;
    json.cle("barres").ouvrir_tableau();
    while (tranches.next()) {
        const QDateTime frontiere = date_utc(tranches.value(1)).addSecs(1);
        json.ouvrir_objet();
        json.membre("debut", frontiere.addSecs(-pas.largeurTranche).toMSecsSinceEpoch())
            .membre("fin", frontiere.toMSecsSinceEpoch())
            .membre("valeur_wh", tranches.value(0).toDouble());
        json.fermer_objet();
    }
    json.fermer_tableau();

    // Percentages need the comparison's own total before the first object.
    QSqlQuery parCircuit;
    if (std::optional<QString> erreur = executer_requete(
            parCircuit,
            QStringLiteral("SELECT ID, SUM(Valeur) AS energie ") + FILTRE_ENERGIE
                + QStringLiteral(" GROUP BY ID ORDER BY energie DESC"),
            liaisons))
        return reponse_echec_requete(*erreur);
    QList<std::pair<int, double>> lignes;
    double totalComparatif = 0;
    while (parCircuit.next()) {
        lignes.append({parCircuit.value(0).toInt(), parCircuit.value(1).toDouble()});
        totalComparatif += lignes.last().second;
    }

    json.cle("comparatif").ouvrir_tableau();
    for (const auto &[idCircuit, energieCircuit] : lignes) {
        QSqlQuery circuit;
        if (std::optional<QString> erreur = executer_requete(
                circuit, QStringLiteral("SELECT Nom, Consigne FROM TB_Circuits WHERE Cle_primaire=:id"),
                {{QStringLiteral(":id"), idCircuit}}))
            return reponse_echec_requete(*erreur);
        json.ouvrir_objet();
        json.membre("energie_wh", energieCircuit).membre("id", idCircuit);
        if (circuit.next())
            json.membre("consigne", circuit.value(1).toInt()).membre("nom", circuit.value(0).toString());
        json.membre("pourcentage", totalComparatif > 0 ? energieCircuit * 100 / totalComparatif : 0.0);
        json.fermer_objet();
    }
    json.fermer_tableau();

    json.membre("debug_debut", fenetre.debut)
        .membre("debug_fin", fenetre.fin)
        .membre("debug_regroupement", pas.regroupement)
        .membre("total_wh", totalWh);
    return reponse_ok(std::move(json));
}
