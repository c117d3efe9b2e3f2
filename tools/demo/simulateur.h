#pragma once

#include "db/connexion.h"
#include "db/requete.h"
#include "sauvegarde.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

// The demo boat's acquisition side, once a second: applies the circuit
// commands the service raised (Synchro), moves the batteries with the loads
// and the sun, fills or empties a tank, raises and ends an alarm in turn,
// answers the backup request, and records the measurements on the grids of
// the demo's history (every minute; every 5 minutes and every hour for the
// circuits). It writes only what the acquisition software and the backup
// producer write, and a row only when its rounded value changes.

struct ReglagesSimulateur
{
    ParametresBdd bdd;
    QString repertoireArchives;
    // An alarm is raised for half of it, then ended for the other half.
    int periodeAlarmeS = 240;
};

struct CircuitSimule
{
    int id = 0;
    QString nom;
    int consigne = 0;
    int etat = 0;
    double courantPlein = 0;   // drawn at a set-point of 100
    double intensite = 0;
    double tension = 0;
    double frequence = 0;
    bool secteur = false;      // on a mains module: not fed by a battery bank
    int batterie = 0;
    double energieWh = 0;      // of the 5-minute step under way
};

struct BatterieSimulee
{
    int id = 0;
    double capaciteAh = 0;
    double nominale = 0;
    double soc = 0;            // unrounded, integrated every tick
    double temperature = 0;
    double soh = 0;
    // As last written.
    double socEcrit = -1, tension = -1, charge = -1, decharge = -1, autonomie = -1;
};

struct AlarmeSimulee
{
    int idEvent = 0;
    QString nom;
    int idCapteur = 0;         // a two-state sensor that shows the alarm, or 0
};

class Simulateur : public QObject
{
    Q_OBJECT
public:
    explicit Simulateur(const ReglagesSimulateur &reglages, QObject *parent = nullptr);

    void demarrer();
    // Ends a raised alarm, so that the boat is not left in alarm, and stops.
    void arreter();

private:
    void tic();
    bool assurer_connexion();
    bool charger();
    void appliquer_commandes();
    void simuler(double secondes);
    void simuler_batteries(double secondes);
    void simuler_reservoir(double secondes);
    void cycle_alarme();
    void basculer_alarme(bool active);
    void verifier_demande_sauvegarde();
    void sauvegarde_terminee(bool reussie, const QString &texte, qint64 taille);
    void enregistrer_mesures();
    // Runs one statement (db/requete.h); a failure is logged, and one that
    // leaves the connection unusable closes it until a tick re-opens it.
    Resultat<QSqlQuery> executer(const QString &sql, const QList<Liaison> &liaisons = {});
    std::optional<int> variable(const char *code) const;

    ReglagesSimulateur reglages_;
    QTimer horloge_;
    QElapsedTimer chrono_;
    Sauvegarde sauvegarde_;
    bool connecte_ = false;
    bool echecSignale_ = false;
    bool charge_ = false;

    QList<CircuitSimule> circuits_;
    QList<BatterieSimulee> batteries_;
    QHash<QString, int> variables_;
    int decalageHeureBord_ = 0;     // hours from UTC to the boat's clock
    int periodeBusS_ = 300;         // a bus value older than this is stale

    int idReservoir_ = 0;
    double niveau_ = 0, niveauEcrit_ = -1;
    bool remplissage_ = false;

    QList<AlarmeSimulee> alarmes_;
    qsizetype prochaineAlarme_ = 0;
    std::optional<AlarmeSimulee> alarmeActive_;
    qint64 demiPeriodeAlarme_ = -1;

    qint64 derniereMinute_ = -1, dernierPas5_ = -1, derniereHeure_ = -1;
    qint64 dernierRafraichissementBus_ = 0;
    qint64 minuteSolaire_ = -1;
    double facteurNuages_ = 1;
};
