// The change follower on the fixture's server: each committed transaction of
// the program's database told once with its tables, other databases left
// out, a statement logged as text told as a change of everything; without
// the right to read the log, said once and tried again until the right is
// given; a cut connection to the log switched off and back on, with nothing
// committed meanwhile missed.
#include "base_test.h"
#include "db/suivi_journal.h"
#include "ecoute_changements.h"
#include "http_test.h"

#include <QElapsedTimer>
#include <QtTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString BASE = QStringLiteral("tidewell_journal");
const QString AUTRE_BASE = QStringLiteral("autre_journal");
const QString REPERE = QStringLiteral("Repere_journal");

// Lines of the capture that start with `debut`.
QStringList lignes(const CaptureJournal &capture, const QString &debut)
{
    QStringList trouvees;
    for (const auto &[type, message] : capture.messages()) {
        if (message.startsWith(debut))
            trouvees.append(message);
    }
    return trouvees;
}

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

private:
    // Commits a row of the marker table and waits until it is told: gives
    // what was told before it since the last marker, and forgets it.
    QStringList jusquau_repere();

    std::unique_ptr<ServeurTest> serveur;
    std::unique_ptr<EcouteChangements> ecoute;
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

    serveur = std::make_unique<ServeurTest>();
    ecoute = std::make_unique<EcouteChangements>(serveur->changements());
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
    const QStringList dits = lignes(capture, NON_SUIVI);
    QCOMPARE(dits.size(), 1);
    QVERIFY2(dits.first().contains(droitNomme) && dits.first().contains(compte), qPrintable(dits.first()));

    // The right given: followed at the next attempt, and what commits is told.
    erreur = base_test::client_mariadb(donner.arg(droitsAjoutes, compte));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QTRY_VERIFY_WITH_TIMEOUT(changements.actif(), 30000);
    QCOMPARE(lignes(capture, SUIVI).size(), 1);
    QCOMPARE(lignes(capture, NON_SUIVI).size(), 1);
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
    QCOMPARE(lignes(capture, PERDU).size(), 1);
    QCOMPARE(lignes(capture, SUIVI).size(), 1);
    QCOMPARE(lignes(capture, NON_SUIVI).size(), 0);

    // And the log is read again.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Systeme SET Valeur = 'retour' WHERE Nom = 'Synchro'"));
    const QStringList suite = jusquau_repere();
    QVERIFY2(suite.endsWith(QStringLiteral("TB_Systeme")), qPrintable(suite.join(QLatin1Char(' '))));
}

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
