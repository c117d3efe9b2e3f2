// The change follower on a MariaDB server of this program's own: started
// without the binary log, or with it written by statements, the follower says
// so once, tries again, and follows the log from the attempt after it is
// there; across a restart of the server it switches off and back on, each
// switch told as a change of everything, so that nothing is missed.
#include "base_test.h"
#include "db/suivi_journal.h"
#include "ecoute_changements.h"
#include "http_test.h"

#include <QScopeGuard>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

const QString NON_SUIVI = QStringLiteral("Journal binaire MariaDB non suivi");
const QString SUIVI = QStringLiteral("Journal binaire MariaDB suivi");
const QString PERDU = QStringLiteral("Journal binaire MariaDB perdu");

} // namespace

class TestJournalServeur : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void journal_absent_puis_present();
    void format_par_instructions();
    void redemarrage_du_serveur();
    void serveur_fige();

private:
    base_test::ServeurPrive serveur;
};

void TestJournalServeur::initTestCase()
{
    // The fixture's options, the binary log taken away.
    qputenv("MARIADB_PRIVE_OPTIONS", "--skip-log-bin");
    const QString erreur = serveur.demarrer(QStringLiteral("tidewell_journal_serveur"));
    qunsetenv("MARIADB_PRIVE_OPTIONS");
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QCOMPARE(base_test::valeur(QStringLiteral("SELECT @@GLOBAL.log_bin")).toInt(), 0);
}

void TestJournalServeur::journal_absent_puis_present()
{
    CaptureJournal capture;
    Changements changements;
    EcouteChangements ecoute(changements);
    SuiviJournal suivi(changements, base_test::parametres_service(), 200ms);
    suivi.demarrer();

    QTRY_VERIFY_WITH_TIMEOUT(suivi.essais() >= 4, 30000);
    QVERIFY(!changements.actif());
    QVERIFY(ecoute.evenements.isEmpty());
    QStringList dits = capture.commencant_par(NON_SUIVI);
    QCOMPARE(dits.size(), 1);
    QVERIFY2(dits.first().contains(QLatin1String("log_bin")), qPrintable(dits.first()));

    // The server started again with its log: followed at the next attempt.
    QString erreur = serveur.arreter();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    erreur = serveur.relancer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QTRY_VERIFY_WITH_TIMEOUT(changements.actif(), 30000);
    QCOMPARE(ecoute.evenements, QStringList({QStringLiteral("actif"), QStringLiteral("tout")}));
    QCOMPARE(capture.commencant_par(SUIVI).size(), 1);
    // Said once more at most: the server out of reach while it restarted.
    dits = capture.commencant_par(NON_SUIVI);
    QVERIFY2(dits.size() <= 2, qPrintable(dits.join(QLatin1Char('\n'))));
    QCOMPARE(dits.filter(QStringLiteral("log_bin")).size(), 1);

    VERIFIER_SQL(QStringLiteral("UPDATE TB_Systeme SET Valeur = '3' WHERE Nom = 'Synchro'"));
    QTRY_VERIFY_WITH_TIMEOUT(ecoute.evenements.contains(QStringLiteral("TB_Systeme")), 5000);
}

void TestJournalServeur::format_par_instructions()
{
    VERIFIER_SQL(QStringLiteral("SET GLOBAL binlog_format = 'MIXED'"));
    CaptureJournal capture;
    Changements changements;
    EcouteChangements ecoute(changements);
    SuiviJournal suivi(changements, base_test::parametres_service(), 200ms);
    suivi.demarrer();

    QTRY_VERIFY_WITH_TIMEOUT(suivi.essais() >= 4, 30000);
    QVERIFY(!changements.actif());
    const QStringList dits = capture.commencant_par(NON_SUIVI);
    QCOMPARE(dits.size(), 1);
    QVERIFY2(dits.first().contains(QLatin1String("binlog_format = MIXED")), qPrintable(dits.first()));

    VERIFIER_SQL(QStringLiteral("SET GLOBAL binlog_format = 'ROW'"));
    QTRY_VERIFY_WITH_TIMEOUT(changements.actif(), 30000);
    QCOMPARE(capture.commencant_par(NON_SUIVI).size(), 1);
}

void TestJournalServeur::redemarrage_du_serveur()
{
    // Started as the service starts it: tried again every minute, and soon
    // after a loss.
    ServeurTest service;
    EcouteChangements ecoute(service.changements());
    service.demarrer_suivi();
    QTRY_VERIFY_WITH_TIMEOUT(service.changements().actif(), 30000);
    CaptureJournal capture;
    ecoute.evenements.clear();

    VERIFIER_SQL(QStringLiteral("UPDATE TB_Systeme SET Valeur = 'avant' WHERE Nom = 'Synchro'"));
    QTRY_COMPARE_WITH_TIMEOUT(ecoute.evenements, QStringList{QStringLiteral("TB_Systeme")}, 5000);

    QString erreur = serveur.arreter();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QTRY_VERIFY_WITH_TIMEOUT(!service.changements().actif(), 30000);
    erreur = serveur.relancer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QTRY_VERIFY_WITH_TIMEOUT(service.changements().actif(), 90000);
    QCOMPARE(ecoute.evenements, QStringList({QStringLiteral("TB_Systeme"), QStringLiteral("inactif"),
                                             QStringLiteral("tout"), QStringLiteral("actif"), QStringLiteral("tout")}));
    QCOMPARE(capture.commencant_par(PERDU).size(), 1);
    QCOMPARE(capture.commencant_par(SUIVI).size(), 1);
    QCOMPARE(capture.commencant_par(NON_SUIVI).size(), 0);

    VERIFIER_SQL(QStringLiteral("UPDATE TB_Systeme SET Valeur = 'apres' WHERE Nom = 'Synchro'"));
    QTRY_VERIFY_WITH_TIMEOUT(ecoute.evenements.size() == 6, 5000);
    QCOMPARE(ecoute.evenements.constLast(), QStringLiteral("TB_Systeme"));
}

void TestJournalServeur::serveur_fige()
{
    ServeurTest service;
    EcouteChangements ecoute(service.changements());
    service.demarrer_suivi();
    QTRY_VERIFY_WITH_TIMEOUT(service.changements().actif(), 30000);
    CaptureJournal capture;
    ecoute.evenements.clear();

    // A quiet log is not a lost one: the server's heartbeat keeps the read
    // alive well past the client's read limit.
    QTest::qWait(10000);
    QVERIFY(service.changements().actif());
    QCOMPARE(ecoute.evenements, QStringList());

    // A server that holds the connection and answers nothing is noticed.
    QString erreur = serveur.suspendre(true);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    const auto reprendre = qScopeGuard([this] { serveur.suspendre(false); });
    QTRY_VERIFY_WITH_TIMEOUT(!service.changements().actif(), 30000);
    QCOMPARE(capture.commencant_par(PERDU).size(), 1);
    erreur = serveur.suspendre(false);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QTRY_VERIFY_WITH_TIMEOUT(service.changements().actif(), 90000);
    QCOMPARE(ecoute.evenements, QStringList({QStringLiteral("inactif"), QStringLiteral("tout"),
                                             QStringLiteral("actif"), QStringLiteral("tout")}));
}

QTEST_GUILESS_MAIN(TestJournalServeur)
#include "tst_journal_serveur.moc"
