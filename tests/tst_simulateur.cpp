// The demo boat's simulator (tools/demo) run as a program against the test
// database: it plays the acquisition side of what the service writes (a
// set-point through the route, a backup request) and keeps the boat moving.
#include "archives/archives.h"
#include "base_test.h"
#include "http_test.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString BASE = QStringLiteral("tidewell_simulateur");

// Generous: the machines that run the tests are loaded.
constexpr int DELAI_COMMANDE_MS = 15000;
constexpr int DELAI_SAUVEGARDE_MS = 60000;
// The minute records come at the next whole minute.
constexpr int DELAI_MINUTE_MS = 150000;

// Battery 1 feeds modules 1 (12 V) and 3 (mains, outside the bank's loads);
// battery 2 (140 Ah) feeds nothing.
// Circuits: 1 on/off, 2 dimmer at 50 % drawing 1 A, 3 on the mains module,
// 4 tripped (Etat 3). Event 1 is the two-state bilge sensor's alarm, event 2
// the battery's: the sensor's comes first, alone.
const QStringList LIGNES = {
    QStringLiteral("INSERT INTO TB_Configuration (Nom, Valeur) VALUES ('Fuseau_horaire', '1'), ('Heure_ete', '0'), "
                   "('Periode_obsolescence_capteur_nmea', '300')"),
    QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES "
                   "(1, 'Circ_consigne', '%', 0), (2, 'Circ_courant', 'A', 0), (3, 'Circ_frequence', 'Hz', 0), "
                   "(4, 'Circ_tension', 'V', 0), (5, 'Circ_tension_secteur', 'V', 0), (6, 'Circ_energie', 'Wh', 0), "
                   "(11, 'Batt_soc', '%', 0), (12, 'Batt_tension', 'V', 0), (13, 'Batt_temperature', '°C', 2), "
                   "(14, 'Batt_courant_differentiel', 'A', 0), (15, 'Batt_courant_charge', 'A', 0), "
                   "(16, 'Batt_courant_decharge', 'A', 0), (17, 'Batt_soh', '%', 0), (18, 'Batt_autonomie', 'h', 0), "
                   "(20, 'Res_niveau', '%', 0), (53, 'Niveau_cale', '', 0)"),
    QStringLiteral("INSERT INTO TB_Modules_config (Adresse_k_bus, Type, ID_Batterie) VALUES (1, 0, 1), (3, 3, 1)"),
    QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Etat, Etat_commande_carte, Etat_systeme, "
                   "Mode_commande, Consigne, Old_consigne, New_consigne, Tension, Intensite, Frequence, No_circuit, "
                   "Validation_cdes_events, Adresse_module) VALUES "
                   "(1, 'Éclairage carré', 1, 0, 0, 0, 1, 100, 100, 100, 13.2, 3.2, 0, 1, 0, 1), "
                   "(2, 'Ventilation', 1, 0, 0, 0, 2, 50, 50, 50, 13.2, 1.0, 0, 2, 0, 1), "
                   "(3, 'Four', 1, 0, 0, 0, 1, 100, 100, 100, 230.4, 8.5, 50, 1, 0, 3), "
                   "(4, 'Guindeau', 1, 3, 0, 0, 1, 0, 0, 0, 13.2, 0, 0, 3, 0, 1)"),
    QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Etat_systeme, Type, Soc, Tension, "
                   "Tension_nominale, Temperature, Courant_differentiel, Courant_charge, Courant_decharge, Soh, "
                   "Autonomie) VALUES (1, 'Parc services', 2, 0, 4, 80, 13.2, 12, 21.5, -9.6, 0, 9.6, 98, 50), "
                   "(2, 'Batterie guindeau', 2, 0, 3, 80, 12.9, 12, 20, 0, 0, 0, 91, 1120)"),
    QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Etat_systeme, Etat_entrees, Niveau, "
                   "Capacite, Logique) VALUES (1, 'Eau douce', 3, 0, 0, 50, 400, 0)"),
    QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Etat, Etat_systeme, Type_entrees, "
                   "Entrees, ID_Variable, Valeur, Liste_valeurs_textes) VALUES "
                   "(1, 'Niveau de cale', 4, 0, 0, 1, 'AUX1', 53, 0, '0/Normal;1/Niveau haut')"),
    QStringLiteral("INSERT INTO TB_Events (Cle_primaire, Nom, Type_source, ID_Source, Validite, Visibilite, "
                   "Alarme_source, Etat_test, Alarme_email, Alarme_sms) VALUES "
                   "(1, 'Niveau de cale haut', 2, 1, 1, 1, 2, 0, 2, 2), "
                   "(2, 'Parc services déchargé', 4, 1, 1, 1, 1, 0, 1, 1)"),
};

QVariant valeur(const QString &sql)
{
    return base_test::valeur(sql);
}

} // namespace

class TestSimulateur : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commande_data();
    void commande();
    void batterie_suit_les_charges();
    void ecritures_rares();
    void sauvegarde();
    void alarme();
    void mesures();
    void arret();
    void cleanupTestCase();

private:
    std::unique_ptr<ServeurTest> serveur;
    QTemporaryDir archives;
    QProcess simulateur;
    QByteArray journal;
};

void TestSimulateur::initTestCase()
{
    QString erreur = base_test::preparer(BASE);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    erreur = base_test::remplir_tables(LIGNES);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(archives.isValid());

    QProcessEnvironment environnement = QProcessEnvironment::systemEnvironment();
    environnement.insert(QStringLiteral("TIDEWELL_DB_NAME"), BASE);
    environnement.insert(QStringLiteral("TIDEWELL_DB_USER"), base_test::UTILISATEUR);
    environnement.insert(QStringLiteral("TIDEWELL_DB_PASSWORD"), base_test::MOT_DE_PASSE);
    environnement.remove(QStringLiteral("TIDEWELL_DB_PASSWORD_FILE"));
    environnement.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    simulateur.setProcessEnvironment(environnement);
    connect(&simulateur, &QProcess::readyReadStandardError, this,
            [this] { journal += simulateur.readAllStandardError(); });
    // An alarm every 4 s: raised for 2 s, ended for 2 s.
    simulateur.start(QStringLiteral(TIDEWELL_SIMULATEUR),
                     {QStringLiteral("--archives"), archives.path(), QStringLiteral("--periode-alarme"),
                      QStringLiteral("4")});
    QVERIFY2(simulateur.waitForStarted(), qPrintable(simulateur.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(journal.contains("Bateau chargé : 4 circuits, 2 batteries, 1 alarmes en alternance"),
                              journal.constData(), DELAI_COMMANDE_MS);
}

void TestSimulateur::commande_data()
{
    QTest::addColumn<int>("circuit");
    QTest::addColumn<int>("ancienne");
    QTest::addColumn<int>("consigne");
    QTest::addColumn<double>("intensite");

    // 1 A at 50 %: 2 A at full power.
    QTest::newRow("variateur") << 2 << 50 << 20 << 0.4;
    QTest::newRow("arret") << 1 << 100 << 0 << 0.0;
    QTest::newRow("remise en marche") << 1 << 0 << 100 << 3.2;
    // Tripped: the set-point is applied, nothing flows.
    QTest::newRow("disjoncte") << 4 << 0 << 100 << 0.0;
}

void TestSimulateur::commande()
{
    QFETCH(int, circuit);
    QFETCH(int, ancienne);
    QFETCH(int, consigne);
    QFETCH(double, intensite);

    const QString ligne = QStringLiteral("SELECT CONCAT_WS(' ', Consigne, Old_consigne, New_consigne, Intensite, Etat) "
                                         "FROM TB_Circuits WHERE Cle_primaire=%1")
                              .arg(circuit);
    const QString etat = valeur(ligne).toString().section(QLatin1Char(' '), 4);
    // As the dashboard sends it: the set-point in force beside the new one.
    const ReponseHttp reponse =
        serveur->requete("PATCH", "/elements/circuit/" + QByteArray::number(circuit),
                         QStringLiteral(R"({"consigne": %1, "old_consigne": %2})").arg(consigne).arg(ancienne).toUtf8());
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);

    // Applied: Consigne follows New_consigne, Old_consigne keeps the one
    // replaced, the current follows, the state stays, the request is lowered.
    const QString attendue =
        QStringLiteral("%1 %2 %1 %3 %4").arg(consigne).arg(ancienne).arg(intensite).arg(etat);
    QTRY_COMPARE_WITH_TIMEOUT(valeur(ligne).toString(), attendue, DELAI_COMMANDE_MS);
    QTRY_COMPARE_WITH_TIMEOUT(base_test::lignes_systeme(),
                              QStringList({QStringLiteral("Demande_sauvegarde_bdd=0"), QStringLiteral("Synchro=0")}),
                              DELAI_COMMANDE_MS);
    QTRY_VERIFY2_WITH_TIMEOUT(
        journal.contains(QStringLiteral("Commande appliquée : circuit %1 « ").arg(circuit).toUtf8()),
        journal.constData(), DELAI_COMMANDE_MS);
}

void TestSimulateur::batterie_suit_les_charges()
{
    // What the bank gives is what its 12 V circuits draw (the mains circuit
    // aside), after the commands above: 3.2 + 0.4 + 0 A.
    QTRY_COMPARE_WITH_TIMEOUT(
        valeur(QStringLiteral("SELECT Courant_decharge FROM TB_Batteries WHERE Cle_primaire = 1")).toDouble(), 3.6,
        DELAI_COMMANDE_MS);
    const double charge =
        valeur(QStringLiteral("SELECT Courant_charge FROM TB_Batteries WHERE Cle_primaire = 1")).toDouble();
    QVERIFY(charge >= 0);
    QCOMPARE(valeur(QStringLiteral("SELECT ROUND(Courant_differentiel - (Courant_charge - Courant_decharge), 1) "
                                   "FROM TB_Batteries WHERE Cle_primaire = 1"))
                 .toDouble(),
             0.0);
    // Time to go: the 600 Ah that the row's first values gave, at the state
    // of charge now, over what is drawn (to three digits).
    QVERIFY(valeur(QStringLiteral("SELECT ABS(Autonomie / (600 * Soc / 100 / Courant_decharge) - 1) < 0.01 "
                                  "FROM TB_Batteries WHERE Cle_primaire = 1"))
                .toBool());
    QCOMPARE(valeur(QStringLiteral("SELECT Courant_decharge FROM TB_Batteries WHERE Cle_primaire = 2")).toDouble(),
             0.0);
}

void TestSimulateur::ecritures_rares()
{
    // Every update of the live rows, counted over half a minute with the
    // loads steady: the feed sends what changes, so a row rewritten at each
    // tick would reach every client each second.
    VERIFIER_SQL(QStringLiteral("CREATE TABLE Journal_majs (Cle_primaire INT AUTO_INCREMENT PRIMARY KEY, "
                                "Ligne VARCHAR(40)) ENGINE=InnoDB"));
    const QList<std::pair<QString, QString>> tables = {{QStringLiteral("TB_Batteries"), QStringLiteral("batterie")},
                                                       {QStringLiteral("TB_Reservoirs"), QStringLiteral("reservoir")},
                                                       {QStringLiteral("TB_Circuits"), QStringLiteral("circuit")}};
    for (const auto &[table, mot] : tables)
        VERIFIER_SQL(QStringLiteral("CREATE TRIGGER majs_%1 AFTER UPDATE ON %2 FOR EACH ROW "
                                    "INSERT INTO Journal_majs (Ligne) VALUES (CONCAT('%1 ', NEW.Cle_primaire))")
                         .arg(mot, table));
    // An observation window, not a wait for a state.
    QTest::qWait(30000);
    const QString majs = valeur(QStringLiteral("SELECT GROUP_CONCAT(CONCAT(Ligne, ':', n) ORDER BY Ligne) FROM "
                                               "(SELECT Ligne, COUNT(*) AS n FROM Journal_majs GROUP BY Ligne) t"))
                             .toString();
    for (const auto &[table, mot] : tables)
        VERIFIER_SQL(QStringLiteral("DROP TRIGGER majs_%1").arg(mot));
    VERIFIER_SQL(QStringLiteral("DROP TABLE Journal_majs"));
    // Each battery: the solar drift and a change of clouds a minute; the
    // tank: 0.1 % every 20 s; the circuits: nothing without a command.
    for (const QString &ligne : majs.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QVERIFY2(!ligne.startsWith(QStringLiteral("circuit")), qPrintable(majs));
        QVERIFY2(ligne.section(QLatin1Char(':'), 1).toInt() <= 5, qPrintable(majs));
    }
    qInfo("%s", qPrintable(QStringLiteral("Mises à jour en 30 s : ") + majs));
}

void TestSimulateur::sauvegarde()
{
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Systeme SET Valeur='1' WHERE Nom='Demande_sauvegarde_bdd'"));
    const QDir dossier(archives.path());
    const auto entrees = [&] {
        return dossier.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
    };
    const QString demande = QStringLiteral("SELECT Valeur FROM TB_Systeme WHERE Nom='Demande_sauvegarde_bdd'");
    // Lowered once the archive is whole.
    QTRY_COMPARE_WITH_TIMEOUT(valeur(demande).toString(), QStringLiteral("0"), DELAI_SAUVEGARDE_MS);

    // One archive, under a name the service lists, and nothing half-written
    // left beside it.
    const QStringList noms = entrees();
    QCOMPARE(noms.size(), 1);
    QVERIFY2(nom_archive_est_valide(noms.first()), qPrintable(noms.first()));
    QTRY_VERIFY2_WITH_TIMEOUT(journal.contains("Sauvegarde écrite : " + noms.first().toUtf8()), journal.constData(),
                              DELAI_COMMANDE_MS);

    // A gzip'd dump of the database.
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), dossier.filePath(noms.first())});
    QVERIFY(gzip.waitForFinished(30000));
    QCOMPARE(gzip.exitCode(), 0);
    const QByteArray texte = gzip.readAllStandardOutput();
    QVERIFY(texte.contains("CREATE TABLE `TB_Circuits`"));
    QVERIFY(texte.contains("INSERT INTO `TB_Circuits` VALUES"));

    // A second request, a second archive.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Systeme SET Valeur='1' WHERE Nom='Demande_sauvegarde_bdd'"));
    QTRY_COMPARE_WITH_TIMEOUT(valeur(demande).toString(), QStringLiteral("0"), DELAI_SAUVEGARDE_MS);
    QCOMPARE(entrees().size(), 2);
    for (const QString &nom : entrees())
        QVERIFY2(nom_archive_est_valide(nom), qPrintable(nom));
}

void TestSimulateur::alarme()
{
    // Raised: the event's state, its appearance row, the sensor's value.
    const QString etat = QStringLiteral(
        "SELECT CONCAT_WS(' ', E.Etat_test, C.Valeur) FROM TB_Events E JOIN TB_Capteurs C ON C.Cle_primaire = 1 "
        "WHERE E.Cle_primaire = 1");
    QTRY_COMPARE_WITH_TIMEOUT(valeur(etat).toString(), QStringLiteral("1 1"), DELAI_COMMANDE_MS);
    const QString derniere = QStringLiteral(
        "SELECT CONCAT_WS(' ', Type, Type_source, ID_Source, ABS(TIMESTAMPDIFF(SECOND, Date, UTC_TIMESTAMP())) < 60) "
        "FROM TB_Historique ORDER BY Cle_primaire DESC LIMIT 1");
    QCOMPARE(valeur(derniere).toString(), QStringLiteral("1 6 1 1"));
    // Ended: the end row follows.
    QTRY_COMPARE_WITH_TIMEOUT(valeur(etat).toString(), QStringLiteral("0 0"), DELAI_COMMANDE_MS);
    QCOMPARE(valeur(derniere).toString(), QStringLiteral("2 6 1 1"));
    // Only the sensor's alarm is played.
    QCOMPARE(valeur(QStringLiteral("SELECT COUNT(*) FROM TB_Historique WHERE ID_Source <> 1")).toInt(), 0);
    QCOMPARE(valeur(QStringLiteral("SELECT Etat_test FROM TB_Events WHERE Cle_primaire = 2")).toInt(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(journal.contains("Alarme déclenchée : événement 1 « Niveau de cale haut »."),
                             DELAI_COMMANDE_MS);
    QTRY_VERIFY_WITH_TIMEOUT(journal.contains("Alarme terminée : événement 1 « Niveau de cale haut »."),
                             DELAI_COMMANDE_MS);
}

void TestSimulateur::mesures()
{
    // Every minute, on the minute: each battery variable, the sensor, the tank.
    QTRY_VERIFY_WITH_TIMEOUT(valeur(QStringLiteral("SELECT COUNT(*) FROM TB_Mesures_reservoirs")).toInt() > 0,
                             DELAI_MINUTE_MS);
    QTRY_VERIFY_WITH_TIMEOUT(valeur(QStringLiteral("SELECT COUNT(*) FROM TB_Mesures_batteries")).toInt() >= 8,
                             DELAI_COMMANDE_MS);
    QTRY_VERIFY_WITH_TIMEOUT(valeur(QStringLiteral("SELECT COUNT(*) FROM TB_Mesures_capteurs")).toInt() > 0,
                             DELAI_COMMANDE_MS);
    QCOMPARE(valeur(QStringLiteral("SELECT GROUP_CONCAT(DISTINCT ID_Variable ORDER BY ID_Variable) "
                                   "FROM TB_Mesures_batteries WHERE ID = 1"))
                 .toString(),
             QStringLiteral("11,12,13,14,15,16,17,18"));
    for (const QString &table : {QStringLiteral("TB_Mesures_batteries"), QStringLiteral("TB_Mesures_capteurs"),
                                 QStringLiteral("TB_Mesures_reservoirs")}) {
        QCOMPARE(valeur(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE SECOND(Date) <> 0 "
                                       "OR Date > UTC_TIMESTAMP()")
                            .arg(table))
                     .toInt(),
                 0);
    }
    QCOMPARE(valeur(QStringLiteral("SELECT ID_Variable FROM TB_Mesures_reservoirs LIMIT 1")).toInt(), 20);
    QCOMPARE(valeur(QStringLiteral("SELECT ID_Variable FROM TB_Mesures_capteurs LIMIT 1")).toInt(), 53);

    // The tank moves, a tenth at a time.
    const double niveau = valeur(QStringLiteral("SELECT Niveau FROM TB_Reservoirs")).toDouble();
    QTRY_VERIFY_WITH_TIMEOUT(valeur(QStringLiteral("SELECT Niveau FROM TB_Reservoirs")).toDouble() != niveau,
                             DELAI_COMMANDE_MS * 2);

    // The records grow with each minute.
    const int avant = valeur(QStringLiteral("SELECT COUNT(*) FROM TB_Mesures_reservoirs")).toInt();
    QTRY_VERIFY_WITH_TIMEOUT(valeur(QStringLiteral("SELECT COUNT(*) FROM TB_Mesures_reservoirs")).toInt() > avant,
                             DELAI_MINUTE_MS);
}

void TestSimulateur::arret()
{
    // An alarm raised when SIGTERM comes is ended on the way out.
    QTRY_COMPARE_WITH_TIMEOUT(valeur(QStringLiteral("SELECT Etat_test FROM TB_Events WHERE Cle_primaire = 1")).toInt(),
                              1, DELAI_COMMANDE_MS);
    simulateur.terminate();
    QVERIFY(simulateur.waitForFinished(DELAI_COMMANDE_MS));
    QCOMPARE(simulateur.exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulateur.exitCode(), 0);
    journal += simulateur.readAllStandardError();
    QVERIFY2(journal.endsWith("Simulateur arrêté.\n"), journal.constData());
    QCOMPARE(valeur(QStringLiteral("SELECT CONCAT_WS(' ', E.Etat_test, C.Valeur) FROM TB_Events E "
                                   "JOIN TB_Capteurs C ON C.Cle_primaire = 1 WHERE E.Cle_primaire = 1"))
                 .toString(),
             QStringLiteral("0 0"));
    QCOMPARE(valeur(QStringLiteral("SELECT Type FROM TB_Historique ORDER BY Cle_primaire DESC LIMIT 1")).toInt(), 2);
}

void TestSimulateur::cleanupTestCase()
{
    if (simulateur.state() != QProcess::NotRunning) {
        simulateur.kill();
        simulateur.waitForFinished();
    }
}

QTEST_GUILESS_MAIN(TestSimulateur)
#include "tst_simulateur.moc"
