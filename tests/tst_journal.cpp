// The change follower on the fixture's server: each committed transaction of
// the program's database told once with its tables, other databases left
// out, a statement logged as text told as a change of everything; without
// the right to read the log, said once and tried again until the right is
// given; a cut connection to the log switched off and back on, with nothing
// committed meanwhile missed; the earliest "Date" of the rows each
// transaction touched, read from the log's row images, and no date wherever
// the images cannot tell it for certain; a commit told only once the other
// sessions can read it.
#include "base_test.h"
#include "db/dates_journal.h"
#include "db/suivi_journal.h"
#include "ecoute_changements.h"
#include "http_test.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

const QString BASE = QStringLiteral("tidewell_journal");
const QString AUTRE_BASE = QStringLiteral("autre_journal");
const QString REPERE = QStringLiteral("Repere_journal");
// Dates of the forms the schema's tables do not use: fractions of seconds,
// NULL allowed, TIMESTAMP.
const QString DATES_FINES = QStringLiteral("Dates_fines");
const QString HORODATAGES = QStringLiteral("Horodatages");
// A table whose "Date" goes to another column of the same type while the
// log is followed.
const QString DATES_RENOMMEES = QStringLiteral("Dates_renommees");

const QString NON_SUIVI = QStringLiteral("Journal binaire MariaDB non suivi");
const QString SUIVI = QStringLiteral("Journal binaire MariaDB suivi");
const QString PERDU = QStringLiteral("Journal binaire MariaDB perdu");

} // namespace

class TestJournal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void transaction_signalee_data();
    void transaction_signalee();
    void droit_manquant_data();
    void droit_manquant();
    void connexion_tuee();
    void premieres_dates_data();
    void premieres_dates();
    void plan_refuse_data();
    void plan_refuse();
    void images_hors_limites();
    void commit_visible_quand_signale();

private:
    // Commits a row of the marker table and waits until it is told: gives
    // what was told before it since the last marker, and forgets it.
    QStringList jusquau_repere();

    std::unique_ptr<ServeurTest> serveur;
    std::unique_ptr<EcouteChangements> ecoute;
    // Each transaction told, as its sorted tables, each followed by "@" and
    // its earliest date when it has one ("TB_Mesures_capteurs@2024-05-01
    // 10:00:00.000,TB_Familles"), or "tout".
    QStringList datees;
};

void TestJournal::initTestCase()
{
    QString erreur = base_test::preparer(BASE);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    erreur = base_test::client_mariadb(QStringLiteral(
        "DROP DATABASE IF EXISTS %1; CREATE DATABASE %1;"
        "CREATE TABLE %1.Lignes (Cle INT AUTO_INCREMENT PRIMARY KEY, Texte VARCHAR(40)) ENGINE=InnoDB;")
                                           .arg(AUTRE_BASE));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    VERIFIER_SQL(QStringLiteral("CREATE TABLE %1 (Cle INT AUTO_INCREMENT PRIMARY KEY, Texte VARCHAR(40)) "
                                "ENGINE=InnoDB")
                     .arg(REPERE));
    VERIFIER_SQL(QStringLiteral("CREATE TABLE %1 (Cle INT AUTO_INCREMENT PRIMARY KEY, Nom CHAR(3), "
                                "Date DATETIME(6) NULL, Montant DECIMAL(12,3)) ENGINE=InnoDB")
                     .arg(DATES_FINES));
    VERIFIER_SQL(QStringLiteral("CREATE TABLE %1 (Cle INT AUTO_INCREMENT PRIMARY KEY, Etat ENUM('a','b'), "
                                "Date TIMESTAMP(2) NULL DEFAULT NULL) ENGINE=InnoDB")
                     .arg(HORODATAGES));
    VERIFIER_SQL(QStringLiteral("CREATE TABLE %1 (Cle INT PRIMARY KEY, Date DATETIME, Autre DATETIME) ENGINE=InnoDB")
                     .arg(DATES_RENOMMEES));

    serveur = std::make_unique<ServeurTest>();
    ecoute = std::make_unique<EcouteChangements>(serveur->changements());
    serveur->changements().sur_changement_dates(
        [this](const QSet<QString> &tables, const QHash<QString, QDateTime> &dates) {
            QStringList noms(tables.cbegin(), tables.cend());
            std::sort(noms.begin(), noms.end());
            for (QString &nom : noms) {
                const auto date = dates.constFind(nom);
                if (date != dates.constEnd())
                    nom += QLatin1Char('@') + date->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                           + (date->timeSpec() == Qt::UTC ? QString() : QStringLiteral(" (pas UTC)"));
            }
            for (auto date = dates.cbegin(); date != dates.cend(); ++date) {
                if (!tables.contains(date.key()))
                    noms.append(QStringLiteral("daté sans être signalé : ") + date.key());
            }
            datees.append(noms.isEmpty() ? QStringLiteral("tout") : noms.join(QLatin1Char(',')));
        });
    QVERIFY(!serveur->changements().actif());
    serveur->demarrer_suivi();
    QTRY_VERIFY_WITH_TIMEOUT(serveur->changements().actif(), 30000);
    QCOMPARE(ecoute->evenements, QStringList({QStringLiteral("actif"), QStringLiteral("tout")}));
}

void TestJournal::init()
{
    const QString erreur = base_test::vider_tables();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    jusquau_repere();
    datees.clear();
}

QStringList TestJournal::jusquau_repere()
{
    const QString erreur = base_test::executer(QStringLiteral("INSERT INTO %1 (Texte) VALUES ('repère')").arg(REPERE));
    if (!erreur.isEmpty())
        return {erreur};
    // A commit is told well within this (a benchmark measures how soon).
    QElapsedTimer chrono;
    chrono.start();
    if (!QTest::qWaitFor([&] { return ecoute->evenements.contains(REPERE); }, 5000))
        return {QStringLiteral("repère non signalé en 5 s")};
    QStringList avant;
    while (!ecoute->evenements.isEmpty()) {
        const QString evenement = ecoute->evenements.takeFirst();
        if (evenement == REPERE)
            break;
        avant.append(evenement);
    }
    return avant;
}

void TestJournal::transaction_signalee_data()
{
    // Statements run in order on the program's connection (its database the
    // current one), or through the command-line client with no database
    // chosen; then what the hub must have told, one word per call.
    QTest::addColumn<QStringList>("instructions");
    QTest::addColumn<bool>("sansBase");
    QTest::addColumn<QStringList>("attendu");

    QTest::newRow("ligne écrite") << QStringList{QStringLiteral("INSERT INTO TB_Familles (Nom, Type_source) "
                                                                "VALUES ('Pont', 1)")}
                                  << false << QStringList{QStringLiteral("TB_Familles")};
    QTest::newRow("ligne modifiée") << QStringList{QStringLiteral("UPDATE TB_Systeme SET Valeur = '7' "
                                                                  "WHERE Nom = 'Synchro'")}
                                    << false << QStringList{QStringLiteral("TB_Systeme")};
    QTest::newRow("ligne effacée") << QStringList{QStringLiteral("DELETE FROM TB_Systeme WHERE Nom = 'Synchro'")}
                                   << false << QStringList{QStringLiteral("TB_Systeme")};
    QTest::newRow("plusieurs tables, une transaction")
        << QStringList{QStringLiteral("START TRANSACTION"),
                       QStringLiteral("INSERT INTO TB_Familles (Nom, Type_source) VALUES ('Pont', 1)"),
                       QStringLiteral("UPDATE TB_Systeme SET Valeur = '1' WHERE Nom = 'Synchro'"),
                       QStringLiteral("INSERT INTO TB_Events (Nom) VALUES ('Alarme')"),
                       QStringLiteral("UPDATE TB_Systeme SET Valeur = '2' WHERE Nom = 'Synchro'"),
                       QStringLiteral("COMMIT")}
        << false << QStringList{QStringLiteral("TB_Events,TB_Familles,TB_Systeme")};
    QTest::newRow("deux transactions")
        << QStringList{QStringLiteral("INSERT INTO TB_Familles (Nom, Type_source) VALUES ('Pont', 1)"),
                       QStringLiteral("INSERT INTO TB_Events (Nom) VALUES ('Alarme')")}
        << false << QStringList{QStringLiteral("TB_Familles"), QStringLiteral("TB_Events")};
    QTest::newRow("transaction annulée")
        << QStringList{QStringLiteral("START TRANSACTION"),
                       QStringLiteral("INSERT INTO TB_Familles (Nom, Type_source) VALUES ('Pont', 1)"),
                       QStringLiteral("ROLLBACK")}
        << false << QStringList{};
    QTest::newRow("modification sans effet") << QStringList{QStringLiteral("UPDATE TB_Systeme SET Valeur = '0' "
                                                                           "WHERE Nom = 'Synchro'")}
                                             << false << QStringList{};
    QTest::newRow("lignes d'une autre base")
        << QStringList{QStringLiteral("INSERT INTO %1.Lignes (Texte) VALUES ('ailleurs')").arg(AUTRE_BASE),
                       QStringLiteral("DELETE FROM %1.Lignes").arg(AUTRE_BASE)}
        << false << QStringList{};
    QTest::newRow("DDL d'une autre base")
        << QStringList{QStringLiteral("CREATE TABLE %1.Essai (Cle INT) ENGINE=InnoDB").arg(AUTRE_BASE),
                       QStringLiteral("TRUNCATE TABLE %1.Lignes").arg(AUTRE_BASE),
                       QStringLiteral("DROP TABLE %1.Essai").arg(AUTRE_BASE)}
        << true << QStringList{};
    QTest::newRow("TRUNCATE") << QStringList{QStringLiteral("TRUNCATE TABLE TB_Events")} << false
                              << QStringList{QStringLiteral("tout")};
    QTest::newRow("TRUNCATE nommant la base")
        << QStringList{QStringLiteral("TRUNCATE TABLE %1.TB_Events").arg(BASE)} << true
        << QStringList{QStringLiteral("tout")};
    QTest::newRow("CREATE puis DROP")
        << QStringList{QStringLiteral("CREATE TABLE Essai_journal (Cle INT) ENGINE=InnoDB"),
                       QStringLiteral("DROP TABLE Essai_journal")}
        << false << QStringList{QStringLiteral("tout"), QStringLiteral("tout")};
}

void TestJournal::transaction_signalee()
{
    QFETCH(QStringList, instructions);
    QFETCH(bool, sansBase);
    QFETCH(QStringList, attendu);

    if (sansBase) {
        const QString erreur = base_test::client_mariadb(instructions.join(QLatin1String(";\n")));
        QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    } else {
        for (const QString &sql : std::as_const(instructions))
            VERIFIER_SQL(sql);
    }
    QCOMPARE(jusquau_repere(), attendu);
    QVERIFY(serveur->changements().actif());
}

void TestJournal::droit_manquant_data()
{
    QTest::addColumn<QString>("droitsDonnes");
    QTest::addColumn<QString>("droitNomme");
    QTest::addColumn<QString>("droitsAjoutes");

    QTest::newRow("aucun") << QString() << QStringLiteral("BINLOG MONITOR")
                           << QStringLiteral("REPLICATION SLAVE, BINLOG MONITOR");
    QTest::newRow("position seule") << QStringLiteral("BINLOG MONITOR") << QStringLiteral("REPLICATION SLAVE")
                                    << QStringLiteral("REPLICATION SLAVE");
    QTest::newRow("lecture seule") << QStringLiteral("REPLICATION SLAVE") << QStringLiteral("BINLOG MONITOR")
                                   << QStringLiteral("REPLICATION CLIENT");
}

void TestJournal::droit_manquant()
{
    QFETCH(QString, droitsDonnes);
    QFETCH(QString, droitNomme);
    QFETCH(QString, droitsAjoutes);

    const QString compte = QStringLiteral("journal_droits");
    QString erreur = base_test::creer_compte(compte, {{QStringLiteral("SELECT"), QStringLiteral("TB_Systeme")}});
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    const QString donner = QStringLiteral("GRANT %1 ON *.* TO '%2'@'localhost'");
    if (!droitsDonnes.isEmpty()) {
        erreur = base_test::client_mariadb(donner.arg(droitsDonnes, compte));
        QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    }

    CaptureJournal capture;
    Changements changements;
    EcouteChangements ecouteCompte(changements);
    ParametresBdd parametres = base_test::parametres_service();
    parametres.utilisateur = compte;
    SuiviJournal suivi(changements, parametres, 200ms);
    suivi.demarrer();

    // Tried again and again, said once.
    QTRY_VERIFY_WITH_TIMEOUT(suivi.essais() >= 4, 30000);
    QVERIFY(!changements.actif());
    QVERIFY(ecouteCompte.evenements.isEmpty());
    const QStringList dits = capture.commencant_par(NON_SUIVI);
    QCOMPARE(dits.size(), 1);
    QVERIFY2(dits.first().contains(droitNomme) && dits.first().contains(compte), qPrintable(dits.first()));

    // The right given: followed at the next attempt, and what commits is told.
    erreur = base_test::client_mariadb(donner.arg(droitsAjoutes, compte));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QTRY_VERIFY_WITH_TIMEOUT(changements.actif(), 30000);
    QCOMPARE(capture.commencant_par(SUIVI).size(), 1);
    QCOMPARE(capture.commencant_par(NON_SUIVI).size(), 1);
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Systeme SET Valeur = 'donné' WHERE Nom = 'Synchro'"));
    QTRY_VERIFY_WITH_TIMEOUT(ecouteCompte.evenements.contains(QStringLiteral("TB_Systeme")), 5000);
    QCOMPARE(ecouteCompte.evenements.mid(0, 2), QStringList({QStringLiteral("actif"), QStringLiteral("tout")}));

    suivi.arreter();
    QTRY_VERIFY(!changements.actif());
}

void TestJournal::connexion_tuee()
{
    CaptureJournal capture;
    QVERIFY(serveur->changements().actif());
    QCOMPARE(jusquau_repere(), QStringList());

    // The follower's reading of the log, and no other program's.
    const QVariant lecteur = base_test::valeur(QStringLiteral(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND = 'Binlog Dump' AND DB = DATABASE()"));
    QVERIFY(lecteur.isValid());
    VERIFIER_SQL(QStringLiteral("KILL CONNECTION %1").arg(lecteur.toLongLong()));
    // Committed while the log may not be read: told all the same, by itself
    // or by the change of everything that comes with the return.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Systeme SET Valeur = 'coupure' WHERE Nom = 'Synchro'"));
    const qsizetype avantEcriture = ecoute->evenements.size();

    QTRY_VERIFY_WITH_TIMEOUT(ecoute->evenements.count(QStringLiteral("actif")) == 1, 30000);
    QVERIFY(serveur->changements().actif());
    const QStringList evenements = ecoute->evenements;
    const qsizetype perte = evenements.indexOf(QStringLiteral("inactif"));
    const qsizetype retour = evenements.indexOf(QStringLiteral("actif"));
    QVERIFY2(perte >= 0 && retour > perte, qPrintable(evenements.join(QLatin1Char(' '))));
    QCOMPARE(evenements.value(perte + 1), QStringLiteral("tout"));
    QCOMPARE(evenements.value(retour + 1), QStringLiteral("tout"));
    const QStringList apres = evenements.mid(avantEcriture);
    QVERIFY2(apres.contains(QStringLiteral("TB_Systeme")) || apres.contains(QStringLiteral("tout")),
             qPrintable(evenements.join(QLatin1Char(' '))));
    QCOMPARE(capture.commencant_par(PERDU).size(), 1);
    QCOMPARE(capture.commencant_par(SUIVI).size(), 1);
    QCOMPARE(capture.commencant_par(NON_SUIVI).size(), 0);

    // And the log is read again.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Systeme SET Valeur = 'retour' WHERE Nom = 'Synchro'"));
    const QStringList suite = jusquau_repere();
    QVERIFY2(suite.endsWith(QStringLiteral("TB_Systeme")), qPrintable(suite.join(QLatin1Char(' '))));
}

void TestJournal::premieres_dates_data()
{
    // Statements committed and told first; then those of the case, run in
    // order on one connection ("{minute}": the minute under way, UTC); then
    // what each of the case's transactions told.
    QTest::addColumn<QStringList>("preparation");
    QTest::addColumn<QStringList>("instructions");
    QTest::addColumn<QStringList>("attendu");

    const auto circuit = [](const char *date) {
        return QStringLiteral("INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur) "
                              "VALUES (7, 12, '%1', 3.5)")
            .arg(QLatin1String(date));
    };
    const QString minimale = QStringLiteral("SET SESSION binlog_row_image = 'MINIMAL'");

    QTest::newRow("ligne de la minute ouverte")
        << QStringList{} << QStringList{circuit("{minute}")}
        << QStringList{QStringLiteral("TB_Mesures_circuits@{minute}.000")};
    QTest::newRow("plusieurs lignes, la plus ancienne")
        << QStringList{}
        << QStringList{QStringLiteral("INSERT INTO TB_Mesures_batteries (ID, ID_Variable, Date, Valeur) VALUES "
                                      "(1, 5, '2024-05-01 10:00:00', 12.5), (1, 6, '2024-04-30 23:59:59', NULL), "
                                      "(2, 5, '2024-05-01 11:00:00', 12.4)")}
        << QStringList{QStringLiteral("TB_Mesures_batteries@2024-04-30 23:59:59.000")};
    QTest::newRow("date avancée: l'ancienne")
        << QStringList{circuit("2024-05-01 10:00:00")}
        << QStringList{QStringLiteral("UPDATE TB_Mesures_circuits SET Date = '2024-05-03 00:00:00'")}
        << QStringList{QStringLiteral("TB_Mesures_circuits@2024-05-01 10:00:00.000")};
    QTest::newRow("date reculée: la nouvelle")
        << QStringList{circuit("2024-05-01 10:00:00")}
        << QStringList{QStringLiteral("UPDATE TB_Mesures_circuits SET Date = '2024-04-20 06:30:00', Valeur = 1")}
        << QStringList{QStringLiteral("TB_Mesures_circuits@2024-04-20 06:30:00.000")};
    QTest::newRow("valeur changée: sa date")
        << QStringList{circuit("2024-05-01 10:00:00")}
        << QStringList{QStringLiteral("UPDATE TB_Mesures_circuits SET Valeur = 9")}
        << QStringList{QStringLiteral("TB_Mesures_circuits@2024-05-01 10:00:00.000")};
    QTest::newRow("ancienne ligne effacée")
        << QStringList{circuit("2024-03-01 00:00:01"), circuit("2024-05-01 00:00:00")}
        << QStringList{QStringLiteral("DELETE FROM TB_Mesures_circuits WHERE Date < '2024-04-01'")}
        << QStringList{QStringLiteral("TB_Mesures_circuits@2024-03-01 00:00:01.000")};
    QTest::newRow("tables sans Date")
        << QStringList{}
        << QStringList{QStringLiteral("INSERT INTO TB_Familles (Nom, Type_source) VALUES ('Pont', 1)"),
                       QStringLiteral("INSERT INTO TB_Nmea2000 (Pgn, Field, Date_maj) "
                                      "VALUES ('127508', 'voltage', '2024-05-01 10:00:00')")}
        << QStringList{QStringLiteral("TB_Familles"), QStringLiteral("TB_Nmea2000")};
    QTest::newRow("deux tables de mesures, une transaction")
        << QStringList{}
        << QStringList{QStringLiteral("START TRANSACTION"),
                       QStringLiteral("INSERT INTO TB_Mesures_capteurs (ID, ID_Variable, Date, Valeur) "
                                      "VALUES (3, 8, '2024-05-02 08:00:00', 20.5)"),
                       QStringLiteral("INSERT INTO TB_Mesures_reservoirs (ID, ID_Variable, Date, Valeur) "
                                      "VALUES (4, 9, '2024-05-01 08:00:00', 55)"),
                       QStringLiteral("INSERT INTO TB_Mesures_capteurs (ID, ID_Variable, Date, Valeur) "
                                      "VALUES (3, 8, '2024-04-30 08:00:00', 20.7)"),
                       QStringLiteral("INSERT INTO TB_Familles (Nom, Type_source) VALUES ('Pont', 1)"),
                       QStringLiteral("INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) "
                                      "VALUES ('2024-01-15 12:00:00', 1, 6, 2)"),
                       QStringLiteral("COMMIT")}
        << QStringList{QStringLiteral("TB_Familles,TB_Historique@2024-01-15 12:00:00.000,"
                                      "TB_Mesures_capteurs@2024-04-30 08:00:00.000,"
                                      "TB_Mesures_reservoirs@2024-05-01 08:00:00.000")};
    QTest::newRow("fraction de seconde, coupée à la milliseconde")
        << QStringList{}
        << QStringList{QStringLiteral("INSERT INTO %1 (Nom, Date, Montant) VALUES "
                                      "('abc', '2024-05-01 10:11:12.345678', 12.5), "
                                      "(NULL, '2024-05-01 10:11:12.9', NULL)").arg(DATES_FINES)}
        << QStringList{DATES_FINES + QStringLiteral("@2024-05-01 10:11:12.345")};
    QTest::newRow("une date NULL: aucune date")
        << QStringList{}
        << QStringList{QStringLiteral("INSERT INTO %1 (Nom, Date) VALUES ('abc', '2024-05-01 10:00:00'), "
                                      "('def', NULL)").arg(DATES_FINES)}
        << QStringList{DATES_FINES};
    QTest::newRow("TIMESTAMP")
        << QStringList{}
        << QStringList{QStringLiteral("INSERT INTO %1 (Etat, Date) VALUES ('b', '2024-05-01 10:11:12.34'), "
                                      "(NULL, '2024-06-01 00:00:00')").arg(HORODATAGES)}
        << QStringList{HORODATAGES + QStringLiteral("@2024-05-01 10:11:12.340")};
    QTest::newRow("image minimale: ligne écrite")
        << QStringList{}
        << QStringList{minimale, circuit("2024-05-01 10:00:00")}
        << QStringList{QStringLiteral("TB_Mesures_circuits@2024-05-01 10:00:00.000")};
    QTest::newRow("image minimale: valeur changée, aucune date")
        << QStringList{circuit("2024-05-01 10:00:00")}
        << QStringList{minimale, QStringLiteral("UPDATE TB_Mesures_circuits SET Valeur = 9")}
        << QStringList{QStringLiteral("TB_Mesures_circuits")};
    QTest::newRow("image minimale: ligne effacée, aucune date")
        << QStringList{circuit("2024-05-01 10:00:00")}
        << QStringList{minimale, QStringLiteral("DELETE FROM TB_Mesures_circuits")}
        << QStringList{QStringLiteral("TB_Mesures_circuits")};
    // The columns read again after a statement that changes a table: a
    // table created while the log is followed, a column put before "Date",
    // "Date" given to another column of the same type (a table map alike).
    QTest::newRow("table créée, colonne ajoutée devant")
        << QStringList{QStringLiteral("CREATE TABLE Dates_nouvelles (Cle INT PRIMARY KEY, Date DATETIME NOT NULL) "
                                      "ENGINE=InnoDB"),
                       QStringLiteral("ALTER TABLE Dates_nouvelles ADD COLUMN Texte VARCHAR(300) FIRST")}
        << QStringList{QStringLiteral("INSERT INTO Dates_nouvelles (Texte, Cle, Date) "
                                      "VALUES (REPEAT('é', 290), 1, '2024-05-01 10:00:00')")}
        << QStringList{QStringLiteral("Dates_nouvelles@2024-05-01 10:00:00.000")};
    QTest::newRow("Date donnée à une autre colonne")
        << QStringList{QStringLiteral("INSERT INTO Dates_renommees VALUES (1, '2024-05-01 00:00:00', NULL)"),
                       QStringLiteral("ALTER TABLE Dates_renommees RENAME COLUMN Date TO Ancienne, "
                                      "RENAME COLUMN Autre TO Date")}
        << QStringList{QStringLiteral("INSERT INTO Dates_renommees VALUES (2, '2020-01-01 00:00:00', "
                                      "'2024-06-01 00:00:00')")}
        << QStringList{QStringLiteral("Dates_renommees@2024-06-01 00:00:00.000")};
}

void TestJournal::premieres_dates()
{
    QFETCH(QStringList, preparation);
    QFETCH(QStringList, instructions);
    QFETCH(QStringList, attendu);

    const auto remettre =
        qScopeGuard([] { base_test::executer(QStringLiteral("SET SESSION binlog_row_image = DEFAULT")); });
    for (const QString &sql : std::as_const(preparation))
        VERIFIER_SQL(sql);
    jusquau_repere();
    datees.clear();

    const QString minute =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:00"));
    for (const QString &sql : std::as_const(instructions))
        VERIFIER_SQL(QString(sql).replace(QLatin1String("{minute}"), minute));
    const QStringList avant = jusquau_repere();
    QVERIFY2(!avant.isEmpty() && !avant.first().startsWith(QLatin1String("repère")), qPrintable(avant.join(' ')));
    const qsizetype repere = datees.indexOf(REPERE);
    QVERIFY2(repere >= 0, qPrintable(datees.join(QLatin1Char(' '))));
    for (QString &ligne : attendu)
        ligne.replace(QLatin1String("{minute}"), minute);
    QCOMPARE(datees.mid(0, repere), attendu);
}

void TestJournal::plan_refuse_data()
{
    // TB_Mesures_circuits' table map as the log gives it (BIGINT, INT, INT,
    // DATETIME2(0), DOUBLE, INT; none NULL but Valeur), against a column
    // described otherwise, or a map it cannot step through.
    QTest::addColumn<QByteArray>("types");
    QTest::addColumn<QByteArray>("metadonnees");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("colonnes");
    QTest::addColumn<bool>("horodatage");
    QTest::addColumn<int>("decimales");
    QTest::addColumn<bool>("nulle");
    QTest::addColumn<bool>("accepte");

    const QByteArray types = QByteArray::fromHex("080303120503");
    const QByteArray meta = QByteArray::fromHex("0008");
    QTest::newRow("conforme") << types << meta << 3 << 6 << false << 0 << false << true;
    QTest::newRow("autre position") << types << meta << 2 << 6 << false << 0 << false << false;
    QTest::newRow("autre nombre de colonnes") << types << meta << 3 << 7 << false << 0 << false << false;
    QTest::newRow("TIMESTAMP attendu") << types << meta << 3 << 6 << true << 0 << false << false;
    QTest::newRow("fraction attendue") << types << meta << 3 << 6 << false << 3 << false << false;
    QTest::newRow("NULL attendu") << types << meta << 3 << 6 << false << 0 << true << false;
    QTest::newRow("position hors de la table") << types << meta << 6 << 6 << false << 0 << false << false;
    QTest::newRow("métadonnées courtes") << types << QByteArray::fromHex("00") << 3 << 6 << false << 0 << false
                                         << false;
    QTest::newRow("métadonnées en trop") << types << QByteArray::fromHex("000800") << 3 << 6 << false << 0
                                         << false << false;
    QTest::newRow("fraction de 7 chiffres") << types << QByteArray::fromHex("0708") << 3 << 6 << false << 7
                                            << false << false;
    QTest::newRow("type inconnu devant") << QByteArray::fromHex("8c0303120503") << meta << 3 << 6 << false << 0
                                         << false << false;
}

void TestJournal::plan_refuse()
{
    QFETCH(QByteArray, types);
    QFETCH(QByteArray, metadonnees);
    QFETCH(int, position);
    QFETCH(int, colonnes);
    QFETCH(bool, horodatage);
    QFETCH(int, decimales);
    QFETCH(bool, nulle);
    QFETCH(bool, accepte);

    const auto octets = [](const QByteArray &b) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char *>(b.constData()),
                                              size_t(b.size()));
    };
    const QByteArray nulles = QByteArray::fromHex("10");
    const ColonneDate colonne{position, colonnes, horodatage, decimales, nulle};
    QCOMPARE(PlanLignes::depuis_carte(octets(types), octets(metadonnees), octets(nulles), colonne).has_value(),
             accepte);
}

void TestJournal::images_hors_limites()
{
    // Two rows written to TB_Mesures_circuits, as the log carries them:
    // 2024-05-01 10:11:12 (Valeur 1.5), then 2024-04-30 01:02:03 (Valeur NULL).
    const QByteArray types = QByteArray::fromHex("080303120503");
    const QByteArray meta = QByteArray::fromHex("0008");
    const QByteArray nulles = QByteArray::fromHex("10");
    const QByteArray lignes = QByteArray::fromHex(
        "c0010000000000000003000000040000" "0099b342a2cc000000000000f83f0000" "0000"
        "d0020000000000000003000000040000" "0099b33c108300000000");
    const qsizetype premiere = 34;
    QCOMPARE(lignes.size(), 60);
    const auto octets = [](const QByteArray &b) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char *>(b.constData()),
                                              size_t(b.size()));
    };
    const std::optional<PlanLignes> plan =
        PlanLignes::depuis_carte(octets(types), octets(meta), octets(nulles), ColonneDate{3, 6, false, 0, false});
    QVERIFY(plan);
    const QByteArray toutes = QByteArray::fromHex("3f");
    const auto date = [&](const QByteArray &donnees, const QByteArray &presentes = QByteArray::fromHex("3f"),
                          bool modification = false) {
        const std::optional<QDateTime> d =
            plan->premiere_date(6, octets(presentes), modification ? octets(toutes) : std::span<const unsigned char>(),
                                modification, octets(donnees));
        return d ? d->toString(Qt::ISODate) : QStringLiteral("aucune");
    };

    QCOMPARE(date(lignes), QStringLiteral("2024-04-30T01:02:03Z"));
    QCOMPARE(date(lignes.first(premiere)), QStringLiteral("2024-05-01T10:11:12Z"));
    // The two rows read as a change's before and after images.
    QCOMPARE(date(lignes, toutes, true), QStringLiteral("2024-04-30T01:02:03Z"));
    // Every cut short of a whole image, and a byte too many.
    for (qsizetype n = 1; n < lignes.size(); ++n) {
        if (n != premiere)
            QVERIFY2(date(lignes.first(n)) == QLatin1String("aucune"), qPrintable(QString::number(n)));
    }
    QCOMPARE(date(lignes + QByteArray(1, '\0')), QStringLiteral("aucune"));
    QCOMPARE(date(QByteArray()), QStringLiteral("aucune"));
    // Too few bitmap bytes for the columns, or a column count of another table.
    QCOMPARE(date(lignes, QByteArray()), QStringLiteral("aucune"));
    QCOMPARE(plan->premiere_date(7, octets(toutes), {}, false, octets(lignes)), std::nullopt);
    // A change whose after image's columns are not told.
    QCOMPARE(date(lignes, toutes, false), QStringLiteral("2024-04-30T01:02:03Z"));
    QCOMPARE(plan->premiere_date(6, octets(toutes), {}, true, octets(lignes)), std::nullopt);

    // The date NULL, the date absent (a minimal image: the key only), a
    // zero date, an impossible one (30 February).
    QByteArray nulle = lignes.first(premiere);
    nulle[0] = char(0xc8);
    nulle.remove(17, 5);
    QCOMPARE(date(nulle), QStringLiteral("aucune"));
    QCOMPARE(date(QByteArray::fromHex("fe0100000000000000"), QByteArray::fromHex("01")), QStringLiteral("aucune"));
    QByteArray zero = lignes.first(premiere);
    zero.replace(17, 5, QByteArray::fromHex("8000000000"));
    QCOMPARE(date(zero), QStringLiteral("aucune"));
    QByteArray fevrier = lignes.first(premiere);
    // 2024 * 13 + 2, day 30, 00:00:00.
    const quint64 valeur = (quint64(1) << 39) | (((quint64(2024 * 13 + 2) << 5) | 30) << 17);
    for (int i = 0; i < 5; ++i)
        fevrier[17 + i] = char(valeur >> (8 * (4 - i)));
    QCOMPARE(date(fevrier), QStringLiteral("aucune"));
    fevrier[17 + 2] = char(fevrier[17 + 2] - (2 << 1)); // day 28
    QCOMPARE(date(fevrier), QStringLiteral("2024-02-28T00:00:00Z"));
}

// A commit told is already there for any other session: the server hands a
// transaction to the log's readers before its commit is made visible, and a
// reader acting at once read the table without it now and then. A thread of
// the test commits rows one after another; each, as it is told, is read back
// at once on the test's own connection.
void TestJournal::commit_visible_quand_signale()
{
    constexpr int LIGNES = 2000;
    const QDateTime origine(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    const auto texte = [](const QDateTime &date) { return date.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); };

    // Each date once in the table, as the reads count it.
    VERIFIER_SQL(QStringLiteral("DELETE FROM %1").arg(DATES_FINES));
    // A follower and a hub of the test's own, so that nothing else runs on
    // the event loop between the tell and the read.
    Changements changements;
    int lues = 0;
    QStringList absentes;
    changements.sur_changement_dates([&](const QSet<QString> &tables, const QHash<QString, QDateTime> &dates) {
        if (!tables.contains(DATES_FINES))
            return;
        ++lues;
        const QDateTime date = dates.value(DATES_FINES);
        const QVariant trouvee =
            base_test::valeur(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE Date = '%2'").arg(DATES_FINES, texte(date)));
        if (!date.isValid() || trouvee.toInt() != 1)
            absentes.append(texte(date));
    });
    SuiviJournal suivi(changements, base_test::parametres_service());
    suivi.demarrer();
    QTRY_VERIFY_WITH_TIMEOUT(changements.actif(), 30000);

    std::atomic<bool> fini = false;
    QString erreur;
    QEventLoop boucle;
    std::thread ecrivain([&] {
        {
            QSqlDatabase base = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("ecrivain"));
            base.setHostName(QStringLiteral("localhost"));
            base.setUserName(QStringLiteral("root"));
            base.setDatabaseName(BASE);
            if (!base.open())
                erreur = base.lastError().text();
            QSqlQuery insertion(base);
            for (int i = 1; i <= LIGNES && erreur.isEmpty(); ++i) {
                if (!insertion.exec(QStringLiteral("INSERT INTO %1 (Nom, Date) VALUES ('v', '%2')")
                                        .arg(DATES_FINES, texte(origine.addSecs(i)))))
                    erreur = insertion.lastError().text();
                // The reader's turn: with no pause, commits come in groups
                // that the log's reading does not outrun.
                std::this_thread::sleep_for(500us);
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("ecrivain"));
        fini = true;
        QMetaObject::invokeMethod(&boucle, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // An event loop of its own, which serves each tell as it comes (the
    // test library's waits look every 10 ms, leaving the server that time).
    QTimer::singleShot(60000, &boucle, &QEventLoop::quit);
    boucle.exec();
    ecrivain.join();
    QVERIFY(fini);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QTRY_COMPARE_WITH_TIMEOUT(lues, LIGNES, 10000);
    QVERIFY2(absentes.isEmpty(), qPrintable(QStringLiteral("%1 commits told before they could be read: %2")
                                                 .arg(absentes.size())
                                                 .arg(absentes.mid(0, 5).join(QLatin1Char(' ')))));
}

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
