#include "simulateur.h"

#include "db/requete.h"
#include "elements/codes.h"
#include "history/variables.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr int TIC_MS = 1000;
// Longer gaps (a stalled database, a suspended machine) are not integrated
// as if the boat had run through them.
constexpr double PAS_MAX_S = 5;

// TB_Mesures_circuits.Type of the records.
constexpr int MESURE_CINQ_MINUTES = 3;
constexpr int MESURE_HORAIRE = 2;

// Peak solar charge, as a share of the bank's capacity per hour.
constexpr double SOLAIRE_PAR_AH = 0.075;
// What a circuit draws when switched on with no record of its own to go by.
constexpr double COURANT_PAR_DEFAUT_A = 1.0;
// The tank: used slowly, filled faster once near empty.
constexpr double VIDANGE_PAR_MINUTE = 0.3;
constexpr double REMPLISSAGE_PAR_MINUTE = 2.0;
constexpr double NIVEAU_BAS = 10, NIVEAU_HAUT = 95;
constexpr qint64 RAFRAICHISSEMENT_BUS_S = 30;

double arrondi(double valeur, int decimales)
{
    const double facteur = std::pow(10.0, decimales);
    return std::round(valeur * facteur) / facteur;
}

// Three significant digits, a tenth at most: a time to go of 1,100 h does
// not change with every tick of a bank that is hardly drawn on.
double arrondi_significatif(double valeur)
{
    if (valeur <= 0 || !std::isfinite(valeur))
        return 0;
    return arrondi(valeur, std::min(1, 2 - int(std::floor(std::log10(valeur)))));
}

QString date_sql(qint64 secondes)
{
    return QDateTime::fromSecsSinceEpoch(secondes, Qt::UTC).toString(FORMAT_DATE_SQL);
}

QSqlDatabase connexion()
{
    return QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false);
}

} // namespace

Simulateur::Simulateur(const ReglagesSimulateur &reglages, QObject *parent)
    : QObject(parent), reglages_(reglages), sauvegarde_(reglages.bdd, reglages.repertoireArchives)
{
    horloge_.setInterval(TIC_MS);
    connect(&horloge_, &QTimer::timeout, this, &Simulateur::tic);
    connect(&sauvegarde_, &Sauvegarde::terminee, this, &Simulateur::sauvegarde_terminee);
}

void Simulateur::demarrer()
{
    configurer_connexion_bdd(reglages_.bdd);
    chrono_.start();
    horloge_.start();
    tic();
}

void Simulateur::arreter()
{
    horloge_.stop();
    if (alarmeActive_ && connecte_)
        basculer_alarme(false);
    qInfo("Simulateur arrêté.");
}

void Simulateur::tic()
{
    const double secondes = std::min(double(chrono_.restart()) / 1000, PAS_MAX_S);
    if (!assurer_connexion())
        return;
    if (!charge_ && !charger())
        return;
    appliquer_commandes();
    simuler(secondes);
    cycle_alarme();
    verifier_demande_sauvegarde();
    enregistrer_mesures();
}

bool Simulateur::assurer_connexion()
{
    if (connecte_)
        return true;
    QSqlDatabase db = connexion();
    if (const Resultat<> ouverte = ouvrir_connexion_bdd(db); !ouverte) {
        if (!std::exchange(echecSignale_, true))
            qWarning("%s", qUtf8Printable(QStringLiteral("Connexion MariaDB échouée : \"%1\"").arg(ouverte.echec())));
        return false;
    }
    echecSignale_ = false;
    connecte_ = true;
    qInfo("Connexion MariaDB réussie.");
    return true;
}

Resultat<QSqlQuery> Simulateur::executer(const QString &sql, const QList<Liaison> &liaisons)
{
    // Lost earlier in this tick: the rest of it waits for the next one.
    if (!connecte_)
        return Echec{QStringLiteral("connexion MariaDB indisponible")};
    Resultat<QSqlQuery> requete = executer_requete(sql, liaisons);
    if (!requete) {
        qWarning("%s", qUtf8Printable(QStringLiteral("Requête refusée : \"%1\"").arg(requete.echec())));
        // A statement of its own failed, or the server is gone: the probe
        // tells them apart, and a lost connection is opened again at a tick.
        QSqlQuery sonde(connexion());
        if (!sonde.exec(QStringLiteral("SELECT 1"))) {
            qWarning("Connexion MariaDB perdue.");
            connexion().close();
            connecte_ = false;
        }
    }
    return requete;
}

std::optional<int> Simulateur::variable(const char *code) const
{
    const auto trouvee = variables_.constFind(QLatin1StringView(code));
    if (trouvee == variables_.constEnd())
        return std::nullopt;
    return *trouvee;
}

bool Simulateur::charger()
{
    Resultat<QSqlQuery> variables = executer(QStringLiteral("SELECT Code, Cle_primaire FROM TB_Variables"));
    if (!variables)
        return false;
    variables_.clear();
    while (variables->next())
        variables_.insert(variables->value(0).toString(), variables->value(1).toInt());

    Resultat<QSqlQuery> reglages = executer(QStringLiteral(
        "SELECT Nom, Valeur FROM TB_Configuration WHERE Nom IN ('Fuseau_horaire', 'Heure_ete', "
        "'Periode_obsolescence_capteur_nmea')"));
    if (!reglages)
        return false;
    decalageHeureBord_ = 0;
    while (reglages->next()) {
        const QString nom = reglages->value(0).toString();
        if (nom == QStringLiteral("Periode_obsolescence_capteur_nmea"))
            periodeBusS_ = std::max(reglages->value(1).toInt(), 1);
        else
            decalageHeureBord_ += reglages->value(1).toInt();
    }

    Resultat<QSqlQuery> circuits = executer(QStringLiteral(
        "SELECT C.Cle_primaire, C.Nom, C.Consigne, C.Etat, C.Intensite, C.Tension, C.Frequence, M.Type, "
        "M.ID_Batterie FROM TB_Circuits C LEFT JOIN TB_Modules_config M ON M.Adresse_k_bus = C.Adresse_module "
        "ORDER BY C.Cle_primaire"));
    if (!circuits)
        return false;
    circuits_.clear();
    while (circuits->next()) {
        CircuitSimule circuit;
        circuit.id = circuits->value(0).toInt();
        circuit.nom = circuits->value(1).toString();
        circuit.consigne = circuits->value(2).toInt();
        circuit.etat = circuits->value(3).toInt();
        circuit.intensite = circuits->value(4).toDouble();
        circuit.tension = circuits->value(5).toDouble();
        circuit.frequence = circuits->value(6).toDouble();
        // The ORVEL module carries the mains circuits, which no bank feeds.
        circuit.secteur = circuits->value(7).toInt() == TYPE_MODULE_ORVEL;
        circuit.batterie = circuits->value(8).toInt();
        if (circuit.consigne > 0 && circuit.intensite > 0)
            circuit.courantPlein = circuit.intensite * 100 / circuit.consigne;
        circuits_.append(circuit);
    }
    // Off or idle now: what it drew at most over the last week.
    if (const std::optional<int> courant = variable("Circ_courant")) {
        for (CircuitSimule &circuit : circuits_) {
            if (circuit.courantPlein > 0)
                continue;
            Resultat<QSqlQuery> maximum = executer(
                QStringLiteral("SELECT MAX(Valeur) FROM TB_Mesures_circuits WHERE ID=:id AND ID_Variable=:variable "
                               "AND Date >= UTC_TIMESTAMP() - INTERVAL 7 DAY"),
                {{QStringLiteral(":id"), circuit.id}, {QStringLiteral(":variable"), *courant}});
            if (!maximum)
                return false;
            if (maximum->next())
                circuit.courantPlein = maximum->value(0).toDouble();
        }
    }
    for (CircuitSimule &circuit : circuits_) {
        if (circuit.courantPlein <= 0)
            circuit.courantPlein = COURANT_PAR_DEFAUT_A;
    }

    Resultat<QSqlQuery> batteries = executer(QStringLiteral(
        "SELECT Cle_primaire, Soc, Tension_nominale, Temperature, Soh, Autonomie, Courant_decharge "
        "FROM TB_Batteries ORDER BY Cle_primaire"));
    if (!batteries)
        return false;
    batteries_.clear();
    while (batteries->next()) {
        BatterieSimulee batterie;
        batterie.id = batteries->value(0).toInt();
        batterie.soc = std::clamp(batteries->value(1).toDouble(), 5.0, 100.0);
        batterie.nominale = batteries->value(2).toDouble() > 0 ? batteries->value(2).toDouble() : 12;
        batterie.temperature = batteries->value(3).toDouble();
        batterie.soh = batteries->value(4).toDouble();
        // The capacity behind the time to go the row shows, else a bank of
        // 100 Ah per 12 V.
        const double autonomie = batteries->value(5).toDouble();
        const double decharge = std::max(batteries->value(6).toDouble(), 0.1);
        batterie.capaciteAh = autonomie > 0 && batterie.soc > 0 ? autonomie * decharge * 100 / batterie.soc
                                                                 : 100 * batterie.nominale / 12;
        batteries_.append(batterie);
    }

    Resultat<QSqlQuery> reservoir =
        executer(QStringLiteral("SELECT Cle_primaire, Niveau FROM TB_Reservoirs ORDER BY Cle_primaire LIMIT 1"));
    if (!reservoir)
        return false;
    idReservoir_ = 0;
    if (reservoir->next()) {
        idReservoir_ = reservoir->value(0).toInt();
        niveau_ = niveauEcrit_ = reservoir->value(1).toDouble();
        remplissage_ = niveau_ <= NIVEAU_BAS;
    }

    // The alarms that notify, tied to an element, and not raised already:
    // raised and ended in turn. Those of a two-state sensor come first and
    // alone when there are some, since the sensor then shows the alarm too.
    Resultat<QSqlQuery> alarmes = executer(
        QStringLiteral("SELECT E.Cle_primaire, E.Nom, C.Cle_primaire FROM TB_Events E LEFT JOIN TB_Capteurs C "
                       "ON E.Type_source = :typeCapteur AND C.Cle_primaire = E.ID_Source "
                       "AND C.Liste_valeurs_textes IS NOT NULL "
                       "WHERE E.Validite = 1 AND E.Etat_test = 0 AND (E.Alarme_email > 0 OR E.Alarme_sms > 0) "
                       "AND E.Type_source BETWEEN :typeCircuit AND :typeBatterie ORDER BY E.Cle_primaire"),
        {{QStringLiteral(":typeCapteur"), TYPE_SOURCE_CAPTEUR},
         {QStringLiteral(":typeCircuit"), TYPE_SOURCE_CIRCUIT},
         {QStringLiteral(":typeBatterie"), TYPE_SOURCE_BATTERIE}});
    if (!alarmes)
        return false;
    alarmes_.clear();
    while (alarmes->next())
        alarmes_.append({alarmes->value(0).toInt(), alarmes->value(1).toString(), alarmes->value(2).toInt()});
    if (std::any_of(alarmes_.cbegin(), alarmes_.cend(), [](const AlarmeSimulee &a) { return a.idCapteur != 0; }))
        alarmes_.removeIf([](const AlarmeSimulee &a) { return a.idCapteur == 0; });

    // Records start on the next step of each grid.
    const qint64 maintenant = QDateTime::currentSecsSinceEpoch();
    derniereMinute_ = maintenant / 60;
    dernierPas5_ = maintenant / 300;
    derniereHeure_ = maintenant / 3600;
    demiPeriodeAlarme_ = maintenant / std::max(reglages_.periodeAlarmeS / 2, 1);

    charge_ = true;
    qInfo("%s", qUtf8Printable(QStringLiteral("Bateau chargé : %1 circuits, %2 batteries, %3 alarmes en alternance, "
                                              "archives dans %4.")
                                   .arg(circuits_.size())
                                   .arg(batteries_.size())
                                   .arg(alarmes_.size())
                                   .arg(reglages_.repertoireArchives)));
    return true;
}

void Simulateur::appliquer_commandes()
{
    // Lowered before the set-points are read: a command committed after this
    // raises it again and is applied at the next tick.
    Resultat<QSqlQuery> synchro =
        executer(QStringLiteral("UPDATE TB_Systeme SET Valeur='0' WHERE Nom='Synchro' AND Valeur<>'0'"));
    if (!synchro || synchro->numRowsAffected() <= 0)
        return;
    Resultat<QSqlQuery> demandes = executer(QStringLiteral(
        "SELECT Cle_primaire, Consigne, New_consigne FROM TB_Circuits "
        "WHERE New_consigne IS NOT NULL AND NOT (Consigne <=> New_consigne)"));
    if (!demandes)
        return;
    struct Demande
    {
        int id;
        int ancienne;
        int nouvelle;
    };
    QList<Demande> liste;
    while (demandes->next())
        liste.append({demandes->value(0).toInt(), demandes->value(1).toInt(), demandes->value(2).toInt()});

    for (const Demande &demande : std::as_const(liste)) {
        auto circuit = std::find_if(circuits_.begin(), circuits_.end(),
                                    [&](const CircuitSimule &c) { return c.id == demande.id; });
        double intensite = 0;
        QString nom;
        if (circuit != circuits_.end()) {
            nom = circuit->nom;
            const bool coupe = circuit->etat == ETAT_CIRCUIT_PROTECTION || circuit->etat == ETAT_CIRCUIT_DISJONCTE;
            intensite = coupe ? 0 : arrondi(circuit->courantPlein * demande.nouvelle / 100, 2);
        }
        // Old_consigne is set first, so it takes the set-point being replaced.
        if (!executer(QStringLiteral("UPDATE TB_Circuits SET Old_consigne=Consigne, Consigne=:consigne, "
                                     "Intensite=:intensite WHERE Cle_primaire=:id"),
                      {{QStringLiteral(":consigne"), demande.nouvelle},
                       {QStringLiteral(":intensite"), intensite},
                       {QStringLiteral(":id"), demande.id}}))
            continue;
        if (circuit != circuits_.end()) {
            circuit->consigne = demande.nouvelle;
            circuit->intensite = intensite;
        }
        qInfo("%s", qUtf8Printable(QStringLiteral("Commande appliquée : circuit %1 « %2 », consigne %3 -> %4.")
                                       .arg(demande.id)
                                       .arg(nom)
                                       .arg(demande.ancienne)
                                       .arg(demande.nouvelle)));
    }
}

void Simulateur::simuler(double secondes)
{
    for (CircuitSimule &circuit : circuits_)
        circuit.energieWh += circuit.tension * circuit.intensite * secondes / 3600;
    simuler_batteries(secondes);
    simuler_reservoir(secondes);

    // The bus values the acquisition still receives (not stale yet) are
    // brought up to date, as the bus would.
    const qint64 maintenant = QDateTime::currentSecsSinceEpoch();
    if (maintenant - dernierRafraichissementBus_ >= RAFRAICHISSEMENT_BUS_S) {
        dernierRafraichissementBus_ = maintenant;
        (void)executer(QStringLiteral("UPDATE TB_Nmea2000 SET Date_maj = UTC_TIMESTAMP() "
                                      "WHERE Date_maj >= UTC_TIMESTAMP() - INTERVAL :periode SECOND"),
                       {{QStringLiteral(":periode"), periodeBusS_}});
    }
}

void Simulateur::simuler_batteries(double secondes)
{
    const QDateTime maintenant = QDateTime::currentDateTimeUtc();
    // Sun from 7:00 to 19:00 boat time, its peak at 13:00; passing clouds
    // change once a minute.
    const double heure =
        std::fmod(maintenant.time().msecsSinceStartOfDay() / 3600000.0 + decalageHeureBord_ + 48, 24.0);
    const double soleil = heure >= 7 && heure < 19 ? std::sin(std::numbers::pi * (heure - 7) / 12) : 0;
    const qint64 minute = maintenant.toSecsSinceEpoch() / 60;
    if (minute != minuteSolaire_) {
        minuteSolaire_ = minute;
        facteurNuages_ = 0.7 + 0.3 * QRandomGenerator::global()->generateDouble();
    }

    for (BatterieSimulee &batterie : batteries_) {
        double decharge = 0;
        for (const CircuitSimule &circuit : std::as_const(circuits_)) {
            if (circuit.batterie == batterie.id && !circuit.secteur)
                decharge += circuit.intensite;
        }
        double charge = SOLAIRE_PAR_AH * batterie.capaciteAh * soleil * facteurNuages_;
        // Full: the charger gives only what the loads take.
        if (batterie.soc >= 100)
            charge = std::min(charge, decharge);
        const double difference = charge - decharge;
        batterie.soc = std::clamp(batterie.soc + difference * secondes / 3600 / batterie.capaciteAh * 100, 5.0, 100.0);

        const double soc = arrondi(batterie.soc, 1);
        const double tension =
            arrondi(batterie.nominale * (1.04 + 0.06 * (batterie.soc - 50) / 50) + difference / 200, 2);
        const double chargeArrondie = arrondi(charge, 1);
        const double dechargeArrondie = arrondi(decharge, 1);
        const double autonomie =
            arrondi_significatif(batterie.capaciteAh * batterie.soc / 100 / std::max(decharge, 0.1));
        if (soc == batterie.socEcrit && tension == batterie.tension && chargeArrondie == batterie.charge
            && dechargeArrondie == batterie.decharge && autonomie == batterie.autonomie)
            continue;
        if (executer(QStringLiteral("UPDATE TB_Batteries SET Soc=:soc, Tension=:tension, Courant_charge=:charge, "
                                    "Courant_decharge=:decharge, Courant_differentiel=:difference, "
                                    "Autonomie=:autonomie WHERE Cle_primaire=:id"),
                     {{QStringLiteral(":soc"), soc},
                      {QStringLiteral(":tension"), tension},
                      {QStringLiteral(":charge"), chargeArrondie},
                      {QStringLiteral(":decharge"), dechargeArrondie},
                      {QStringLiteral(":difference"), arrondi(chargeArrondie - dechargeArrondie, 1)},
                      {QStringLiteral(":autonomie"), autonomie},
                      {QStringLiteral(":id"), batterie.id}})) {
            batterie.socEcrit = soc;
            batterie.tension = tension;
            batterie.charge = chargeArrondie;
            batterie.decharge = dechargeArrondie;
            batterie.autonomie = autonomie;
        }
    }
}

void Simulateur::simuler_reservoir(double secondes)
{
    if (idReservoir_ == 0)
        return;
    if (remplissage_) {
        niveau_ = std::min(niveau_ + REMPLISSAGE_PAR_MINUTE * secondes / 60, 100.0);
        remplissage_ = niveau_ < NIVEAU_HAUT;
    } else {
        niveau_ = std::max(niveau_ - VIDANGE_PAR_MINUTE * secondes / 60, 0.0);
        remplissage_ = niveau_ <= NIVEAU_BAS;
    }
    const double niveau = arrondi(niveau_, 1);
    if (niveau == niveauEcrit_)
        return;
    if (executer(QStringLiteral("UPDATE TB_Reservoirs SET Niveau=:niveau WHERE Cle_primaire=:id"),
                 {{QStringLiteral(":niveau"), niveau}, {QStringLiteral(":id"), idReservoir_}}))
        niveauEcrit_ = niveau;
}

void Simulateur::cycle_alarme()
{
    const qint64 demiPeriode = QDateTime::currentSecsSinceEpoch() / std::max(reglages_.periodeAlarmeS / 2, 1);
    if (demiPeriode == demiPeriodeAlarme_)
        return;
    demiPeriodeAlarme_ = demiPeriode;
    if (alarmeActive_) {
        basculer_alarme(false);
    } else if (!alarmes_.isEmpty()) {
        alarmeActive_ = alarmes_.at(prochaineAlarme_);
        prochaineAlarme_ = (prochaineAlarme_ + 1) % alarmes_.size();
        basculer_alarme(true);
    }
}

void Simulateur::basculer_alarme(bool active)
{
    if (!alarmeActive_)
        return;
    const AlarmeSimulee alarme = *alarmeActive_;
    // The event's state and its occurrence row stand or fall together.
    QSqlDatabase db = connexion();
    if (!db.transaction()) {
        qWarning("%s", qUtf8Printable(QStringLiteral("Requête refusée : \"%1\"").arg(db.lastError().text())));
        return;
    }
    bool ok = executer(QStringLiteral("UPDATE TB_Events SET Etat_test=:etat WHERE Cle_primaire=:id"),
                       {{QStringLiteral(":etat"), active ? 1 : 0}, {QStringLiteral(":id"), alarme.idEvent}})
                  .reussi();
    ok = ok
        && executer(QStringLiteral("INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) "
                                   "VALUES (UTC_TIMESTAMP(), :type, :typeSource, :id)"),
                    {{QStringLiteral(":type"), active ? TYPE_HISTORIQUE_APPARITION : TYPE_HISTORIQUE_FIN},
                     {QStringLiteral(":typeSource"), TYPE_SOURCE_OCCURRENCE_EVENEMENT},
                     {QStringLiteral(":id"), alarme.idEvent}})
               .reussi();
    if (ok && alarme.idCapteur != 0)
        ok = executer(QStringLiteral("UPDATE TB_Capteurs SET Valeur=:valeur WHERE Cle_primaire=:id"),
                      {{QStringLiteral(":valeur"), active ? 1 : 0}, {QStringLiteral(":id"), alarme.idCapteur}})
                 .reussi();
    if (!ok || !db.commit()) {
        db.rollback();
        return;
    }
    qInfo("%s", qUtf8Printable(QStringLiteral("Alarme %1 : événement %2 « %3 ».")
                                   .arg(active ? QStringLiteral("déclenchée") : QStringLiteral("terminée"))
                                   .arg(alarme.idEvent)
                                   .arg(alarme.nom)));
    if (!active)
        alarmeActive_.reset();
}

void Simulateur::verifier_demande_sauvegarde()
{
    if (sauvegarde_.en_cours())
        return;
    Resultat<QSqlQuery> demande =
        executer(QStringLiteral("SELECT Valeur FROM TB_Systeme WHERE Nom='Demande_sauvegarde_bdd'"));
    if (!demande || !demande->next() || demande->value(0).toString() != QStringLiteral("1"))
        return;
    qInfo("Sauvegarde demandée : archive en cours.");
    sauvegarde_.lancer();
}

void Simulateur::sauvegarde_terminee(bool reussie, const QString &texte, qint64 taille)
{
    if (reussie)
        qInfo("%s", qUtf8Printable(QStringLiteral("Sauvegarde écrite : %1 (%2 octets).").arg(texte).arg(taille)));
    else
        qWarning("%s", qUtf8Printable(QStringLiteral("Sauvegarde échouée : %1").arg(texte)));
    // Answered either way: a failed archive is not retried in a loop.
    if (connecte_)
        (void)executer(QStringLiteral("UPDATE TB_Systeme SET Valeur='0' WHERE Nom='Demande_sauvegarde_bdd'"));
}

void Simulateur::enregistrer_mesures()
{
    const qint64 maintenant = QDateTime::currentSecsSinceEpoch();

    if (maintenant / 60 > derniereMinute_) {
        derniereMinute_ = maintenant / 60;
        const QString date = date_sql(derniereMinute_ * 60);
        // Batteries: every variable of the row, as the history holds them.
        const std::pair<const char *, double BatterieSimulee::*> VARIABLES_BATTERIE[] = {
            {"Batt_soc", &BatterieSimulee::socEcrit},
            {"Batt_tension", &BatterieSimulee::tension},
            {"Batt_temperature", &BatterieSimulee::temperature},
            {"Batt_courant_charge", &BatterieSimulee::charge},
            {"Batt_courant_decharge", &BatterieSimulee::decharge},
            {"Batt_soh", &BatterieSimulee::soh},
            {"Batt_autonomie", &BatterieSimulee::autonomie},
        };
        const std::optional<int> differentiel = variable("Batt_courant_differentiel");
        for (const BatterieSimulee &batterie : std::as_const(batteries_)) {
            if (batterie.socEcrit < 0)
                continue;
            QList<std::pair<int, double>> valeurs;
            for (const auto &[code, membre] : VARIABLES_BATTERIE) {
                if (const std::optional<int> id = variable(code))
                    valeurs.append({*id, batterie.*membre});
            }
            if (differentiel)
                valeurs.append({*differentiel, arrondi(batterie.charge - batterie.decharge, 1)});
            for (const auto &[idVariable, valeur] : std::as_const(valeurs)) {
                (void)executer(QStringLiteral("INSERT INTO TB_Mesures_batteries (ID, ID_Variable, Date, Valeur) "
                                              "VALUES (:id, :variable, :date, :valeur)"),
                               {{QStringLiteral(":id"), batterie.id},
                                {QStringLiteral(":variable"), idVariable},
                                {QStringLiteral(":date"), date},
                                {QStringLiteral(":valeur"), valeur}});
            }
        }
        // Sensors: their values as they stand; a bus value that went stale
        // is no longer recorded.
        (void)executer(QStringLiteral("INSERT INTO TB_Mesures_capteurs (ID, ID_Variable, Date, Valeur) "
                                      "SELECT C.Cle_primaire, C.ID_Variable, :date, C.Valeur FROM TB_Capteurs C "
                                      "WHERE C.Valeur IS NOT NULL AND C.ID_Variable IS NOT NULL "
                                      "AND (C.Type_entrees <> :typeNmea OR EXISTS (SELECT 1 FROM TB_Nmea2000 N "
                                      "WHERE CONCAT(N.Pgn, ':', N.Field) = C.Entrees "
                                      "AND N.Date_maj >= UTC_TIMESTAMP() - INTERVAL :periode SECOND))"),
                       {{QStringLiteral(":date"), date},
                        {QStringLiteral(":typeNmea"), TYPE_ENTREES_NMEA},
                        {QStringLiteral(":periode"), periodeBusS_}});
        if (const std::optional<int> niveau = variable("Res_niveau"))
            (void)executer(QStringLiteral("INSERT INTO TB_Mesures_reservoirs (ID, ID_Variable, Date, Valeur) "
                                          "SELECT Cle_primaire, :variable, :date, Niveau FROM TB_Reservoirs "
                                          "WHERE Niveau IS NOT NULL"),
                           {{QStringLiteral(":variable"), *niveau}, {QStringLiteral(":date"), date}});
    }

    if (maintenant / 300 > dernierPas5_) {
        dernierPas5_ = maintenant / 300;
        const qint64 debutPas = dernierPas5_ * 300;
        const std::optional<int> consigne = variable("Circ_consigne"), courant = variable("Circ_courant"),
                                 frequence = variable("Circ_frequence"), tension = variable("Circ_tension"),
                                 tensionSecteur = variable("Circ_tension_secteur"), energie = variable("Circ_energie");
        for (CircuitSimule &circuit : circuits_) {
            // The step that ends now: its energy, stamped at its last second.
            QList<std::tuple<std::optional<int>, qint64, double>> valeurs = {
                {consigne, debutPas, circuit.consigne},
                {courant, debutPas, circuit.intensite},
                {frequence, debutPas, circuit.frequence},
                {circuit.secteur ? tensionSecteur : tension, debutPas, circuit.tension},
                {energie, debutPas - 1, arrondi(circuit.energieWh, 3)},
            };
            circuit.energieWh = 0;
            for (const auto &[idVariable, quand, valeur] : std::as_const(valeurs)) {
                if (!idVariable)
                    continue;
                (void)executer(QStringLiteral("INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type) "
                                              "VALUES (:id, :variable, :date, :valeur, :type)"),
                               {{QStringLiteral(":id"), circuit.id},
                                {QStringLiteral(":variable"), *idVariable},
                                {QStringLiteral(":date"), date_sql(quand)},
                                {QStringLiteral(":valeur"), valeur},
                                {QStringLiteral(":type"), MESURE_CINQ_MINUTES}});
            }
        }

        // The hour that ends now: the sum of its 5-minute energy records,
        // stamped at HH:59:59.
        if (maintenant / 3600 > derniereHeure_ && energie) {
            derniereHeure_ = maintenant / 3600;
            const qint64 finHeure = derniereHeure_ * 3600;
            (void)executer(
                QStringLiteral("INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type) "
                               "SELECT ID, ID_Variable, :date, ROUND(SUM(Valeur), 3), :type FROM TB_Mesures_circuits "
                               "WHERE ID_Variable = :variable AND Type = :typeCinqMinutes "
                               "AND Date >= :debut AND Date < :fin GROUP BY ID, ID_Variable"),
                {{QStringLiteral(":date"), date_sql(finHeure - 1)},
                 {QStringLiteral(":type"), MESURE_HORAIRE},
                 {QStringLiteral(":variable"), *energie},
                 {QStringLiteral(":typeCinqMinutes"), MESURE_CINQ_MINUTES},
                 {QStringLiteral(":debut"), date_sql(finHeure - 3600)},
                 {QStringLiteral(":fin"), date_sql(finHeure)}});
        }
    }
}
