// The executable as a process: start-up log lines, exit codes, port 8080.
#include "base_test.h"
#include "http_test.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

// Runs the built service as a child process with a controlled environment and checks what it
// prints and how it exits. environnement builds that environment, and initTestCase must prepare
// the test database before any test starts the executable. Runs that should stop on their own go
// through executer_jusqu_a_la_fin. Runs that keep serving are read through attendre_sortie,
// questioned on port 8080 and then terminated. Every test but base_refusee compares the whole list
// of output lines, so an extra or reordered line fails it.
const QString BASE = QStringLiteral("tidewell_processus");

// Starts from the system environment but drops the service's optional settings, so variables from
// the caller's shell cannot change the lines or the exit. QT_MESSAGE_PATTERN is dropped so each
// line is the bare message that the tests compare word for word.
QProcessEnvironment environnement(const QString &motDePasse)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    env.remove(QStringLiteral("TIDEWELL_DB_PASSWORD_FILE"));
    env.remove(QStringLiteral("TIDEWELL_TOKENS_FILE"));
    for (const char *reglage : {"TIDEWELL_LISTEN_ADDRESS", "TIDEWELL_IDLE_TIMEOUT_S", "TIDEWELL_MAX_CONNECTIONS",
                                "TIDEWELL_FEED_PERIOD_MS"})
        env.remove(QLatin1StringView(reglage));
    env.insert(QStringLiteral("TIDEWELL_DB_NAME"), BASE);
    env.insert(QStringLiteral("TIDEWELL_DB_USER"), base_test::UTILISATEUR);
    env.insert(QStringLiteral("TIDEWELL_DB_PASSWORD"), motDePasse);
    return env;
}

// Takes all output read so far. SkipEmptyParts drops the piece after the final line feed, so
// "a\nb\n" gives {"a", "b"} with no empty last line.
QStringList lignes(QProcess &processus)
{
    return QString::fromUtf8(processus.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Runs the executable until it ends by itself; gives its exit code and lines.
std::pair<int, QStringList> executer_jusqu_a_la_fin(const QProcessEnvironment &env)
{
    QProcess processus;
    processus.setProcessEnvironment(env);
    // Merged channels put stdout and stderr lines into one list.
    processus.setProcessChannelMode(QProcess::MergedChannels);
    processus.start(QStringLiteral(TIDEWELL_API_EXECUTABLE), {});
    // After 60 s the process is killed and -1 is returned, so the caller's comparison of the exit
    // code fails instead of hanging. The lines read so far are still returned for the message.
    if (!processus.waitForFinished(60000)) {
        processus.kill();
        processus.waitForFinished();
        return {-1, lignes(processus)};
    }
    return {processus.exitCode(), lignes(processus)};
}

// Expected as the first line of every run, whatever happens next.
const QString VERSION = QStringLiteral("tidewell_api version 261015_080418");
// The change follower's line once it reads the log, after the start-up lines.
const QByteArray SUIVI_JOURNAL = "Journal binaire MariaDB suivi : chaque transaction validée est signalée aussitôt.";
// Printed whenever TIDEWELL_TOKENS_FILE is unset, which environnement ensures unless a test
// inserts it again.
const QString ACCES_OUVERT =
    QStringLiteral("Accès ouvert : TIDEWELL_TOKENS_FILE n'est pas défini, toute requête est servie sans jeton.");

} // namespace

class TestProcessus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void demarrage();
    void fichier_de_mot_de_passe();
    void base_refusee_data();
    void base_refusee();
    void port_occupe();
    void adresse_d_ecoute();
    void reglage_invalide_data();
    void reglage_invalide();
    void fichier_de_jetons_refuse();
    void periode_du_flux_refusee();
    void fichier_de_jetons_relu_sur_sighup();
};

void TestProcessus::initTestCase()
{
    // Every test runs the executable against this database, so it must exist before the first one.
    const QString erreur = base_test::preparer(BASE);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

namespace {

// Reads the running service's output into `sortie` until it holds `texte`
// (30 s at most); tells whether it came.
bool attendre_sortie(QProcess &processus, QByteArray &sortie, const QByteArray &texte)
{
    QElapsedTimer chrono;
    chrono.start();
    // The loop also stops once the process is no longer running, so a service that died ends the
    // wait at once rather than after 30 s.
    while (!sortie.contains(texte) && chrono.elapsed() < 30000 && processus.state() == QProcess::Running) {
        // Each wait is capped at 200 ms so the elapsed time and the process state are checked
        // again regularly.
        processus.waitForReadyRead(200);
        sortie += processus.readAll();
    }
    // Tested again rather than trusting the loop's exit reason, because a timeout and an exit can
    // both happen after the text arrived.
    return sortie.contains(texte);
}

// Starts the service, waits for its listening line, checks "/ping" on 8080
// and the start-up lines, then stops it. `ailleurs`: an address where the
// service must not answer.
void verifier_demarrage(const QProcessEnvironment &env,
                        const QString &ecoute = QStringLiteral("tidewell_api en écoute sur le port 8080"),
                        const QHostAddress &ailleurs = QHostAddress())
{
    QProcess processus;
    processus.setProcessEnvironment(env);
    processus.setProcessChannelMode(QProcess::MergedChannels);
    processus.start(QStringLiteral(TIDEWELL_API_EXECUTABLE), {});
    QVERIFY(processus.waitForStarted());
    QByteArray sortie;
    // The results of both waits are ignored here. A missing line shows up in the final comparison
    // of all lines instead.
    attendre_sortie(processus, sortie, "en écoute");
    // Waiting for the follower's line means the whole start-up list is out before the process is
    // stopped.
    attendre_sortie(processus, sortie, SUIVI_JOURNAL);
    const ReponseHttp ping = envoyer_http(8080, "GET", "/ping");
    QTcpSocket autre;
    if (!ailleurs.isNull())
        autre.connectToHost(ailleurs, 8080);
    // With a null address no connection is tried, and autreConnecte stays false.
    const bool autreConnecte = !ailleurs.isNull() && autre.waitForConnected(2000);
    processus.terminate();
    QVERIFY(processus.waitForFinished(10000));
    // Output written during shutdown is read too. Because the comparison is exact, any late line
    // fails the test.
    sortie += processus.readAll();

    const QStringList obtenu = QString::fromUtf8(sortie).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList attendu{VERSION, ACCES_OUVERT, QStringLiteral("Connexion MariaDB réussie."), ecoute,
                              QString::fromUtf8(SUIVI_JOURNAL)};
    QCOMPARE(obtenu, attendu);
    QCOMPARE(ping.statut, 200);
    QVERIFY(!autreConnecte);
    // The body is compared byte for byte: indented JSON followed by a final line feed.
    QCOMPARE(ping.corps, QByteArray("{\n    \"status\": \"ok\"\n}\n"));
}

} // namespace

void TestProcessus::demarrage()
{
    verifier_demarrage(environnement(base_test::MOT_DE_PASSE));
}

void TestProcessus::fichier_de_mot_de_passe()
{
    // The file wins over the variable, its final line feed dropped.
    QTemporaryFile fichier;
    QVERIFY(fichier.open());
    fichier.write(base_test::MOT_DE_PASSE.toUtf8() + '\n');
    fichier.flush();
    // The variable holds a wrong password, so the start only succeeds if the file's password is
    // used.
    QProcessEnvironment env = environnement(QStringLiteral("pas-celui-ci"));
    env.insert(QStringLiteral("TIDEWELL_DB_PASSWORD_FILE"), fichier.fileName());
    verifier_demarrage(env);
}

void TestProcessus::base_refusee_data()
{
    QTest::addColumn<QString>("motDePasse");
    QTest::addColumn<QString>("socket");
    QTest::addColumn<QString>("texteDuPilote");

    QTest::newRow("mot de passe faux") << QStringLiteral("faux") << QString() << QStringLiteral("Access denied");
    // MYSQL_UNIX_PORT is the client library's default socket path. Pointing it at a path that does
    // not exist leaves the driver no server to reach.
    QTest::newRow("serveur arrete") << base_test::MOT_DE_PASSE << QStringLiteral("/nonexistent/tidewell.sock")
                                    << QStringLiteral("Can't connect");
}

void TestProcessus::base_refusee()
{
    QFETCH(QString, motDePasse);
    QFETCH(QString, socket);
    QFETCH(QString, texteDuPilote);

    QProcessEnvironment env = environnement(motDePasse);
    // An empty column leaves the variable unset, so the usual server is kept.
    if (!socket.isEmpty())
        env.insert(QStringLiteral("MYSQL_UNIX_PORT"), socket);
    const auto [code, obtenu] = executer_jusqu_a_la_fin(env);
    QCOMPARE(code, 1);
    // Exactly three lines: the access line comes before the failure, so the tokens are handled
    // before the database is tried.
    QCOMPARE(obtenu.size(), 3);
    QCOMPARE(obtenu[0], VERSION);
    QCOMPARE(obtenu[1], ACCES_OUVERT);
    QVERIFY2(obtenu[2].startsWith(QStringLiteral("Connexion MariaDB échouée : \"")), qPrintable(obtenu[2]));
    QVERIFY2(obtenu[2].endsWith(QLatin1Char('"')), qPrintable(obtenu[2]));
    QVERIFY2(obtenu[2].contains(texteDuPilote), qPrintable(obtenu[2]));
    // The password never reaches the log.
    QVERIFY(!obtenu[2].contains(motDePasse));
}

void TestProcessus::port_occupe()
{
    QTcpServer occupant;
    // Holding 8080 on every address makes the service's listen fail. The occupant lives until the
    // end of the test, so the port stays taken for the whole run.
    QVERIFY2(occupant.listen(QHostAddress::Any, 8080), qPrintable(occupant.errorString()));
    const auto [code, obtenu] = executer_jusqu_a_la_fin(environnement(base_test::MOT_DE_PASSE));
    QCOMPARE(code, 1);
    const QStringList attendu{VERSION, ACCES_OUVERT, QStringLiteral("Connexion MariaDB réussie."),
                              QStringLiteral("Impossible de démarrer le serveur HTTP sur le port 8080.")};
    // The database line comes before the listen failure, so the connection is made before the port
    // is opened.
    QCOMPARE(obtenu, attendu);
}

// Listening on one address only: the loopback's other addresses find nothing.
void TestProcessus::adresse_d_ecoute()
{
    QProcessEnvironment env = environnement(base_test::MOT_DE_PASSE);
    env.insert(QStringLiteral("TIDEWELL_LISTEN_ADDRESS"), QStringLiteral("127.0.0.1"));
    verifier_demarrage(env, QStringLiteral("tidewell_api en écoute sur le port 8080 de l'adresse 127.0.0.1"),
                       QHostAddress(QStringLiteral("127.0.0.2")));
}

void TestProcessus::reglage_invalide_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("valeur");
    QTest::addColumn<QString>("attendu");

    QTest::newRow("nom d'hote") << QStringLiteral("TIDEWELL_LISTEN_ADDRESS") << QStringLiteral("localhost")
                                << QStringLiteral("une adresse IPv4 ou IPv6 est attendue");
    QTest::newRow("delai nul") << QStringLiteral("TIDEWELL_IDLE_TIMEOUT_S") << QStringLiteral("0")
                               << QStringLiteral("un entier de 1 à 86400 est attendu");
    QTest::newRow("connexions en texte") << QStringLiteral("TIDEWELL_MAX_CONNECTIONS") << QStringLiteral("beaucoup")
                                         << QStringLiteral("un entier de 1 à 65535 est attendu");
}

// A setting that cannot be read stops the start, before the database, with
// a line that names it.
void TestProcessus::reglage_invalide()
{
    QFETCH(QString, variable);
    QFETCH(QString, valeur);
    QFETCH(QString, attendu);

    QProcessEnvironment env = environnement(base_test::MOT_DE_PASSE);
    env.insert(variable, valeur);
    const auto [code, obtenu] = executer_jusqu_a_la_fin(env);
    QCOMPARE(code, 1);
    // Only two lines, with no access line, so settings are checked before the tokens. For example:
    // Réglage invalide : TIDEWELL_IDLE_TIMEOUT_S="0" (un entier de 1 à 86400 est attendu).
    const QStringList lignes{VERSION, QStringLiteral("Réglage invalide : %1=\"%2\" (%3)").arg(variable, valeur, attendu)};
    QCOMPARE(obtenu, lignes);
}

void TestProcessus::fichier_de_jetons_refuse()
{
    // A refused file stops the start before the database is even tried; the
    // line names the file's line, never the token on it.
    QTemporaryFile fichier;
    QVERIFY(fichier.open());
    const QByteArray jeton = QByteArrayLiteral("tres-secret-mais-trop-court");
    fichier.write("admin " + QByteArray(40, 'a') + "\nadmin " + jeton + " bord\n");
    fichier.flush();
    ::chmod(qPrintable(fichier.fileName()), 0600);
    QProcessEnvironment env = environnement(base_test::MOT_DE_PASSE);
    env.insert(QStringLiteral("TIDEWELL_TOKENS_FILE"), fichier.fileName());
    const auto [code, obtenu] = executer_jusqu_a_la_fin(env);
    QCOMPARE(code, 1);
    const QStringList attendu{VERSION, QStringLiteral("Fichier de jetons refusé : ") + fichier.fileName()
                                           + QStringLiteral(", ligne 2 : jeton trop court (32 caractères au moins)")};
    // The exact comparison also proves that the token's text appears nowhere in the line.
    QCOMPARE(obtenu, attendu);
}

void TestProcessus::periode_du_flux_refusee()
{
    // Checked first of all: neither the tokens nor the database are tried.
    QProcessEnvironment env = environnement(base_test::MOT_DE_PASSE);
    // 100 is below the lower bound of 200. The missing access line shows that the tokens were
    // never read.
    env.insert(QStringLiteral("TIDEWELL_FEED_PERIOD_MS"), QStringLiteral("100"));
    const auto [code, obtenu] = executer_jusqu_a_la_fin(env);
    QCOMPARE(code, 1);
    const QStringList attendu{VERSION, QStringLiteral("Réglage refusé : TIDEWELL_FEED_PERIOD_MS : entier de 200 à "
                                                      "86400000 attendu (millisecondes), reçu \"100\"")};
    QCOMPARE(obtenu, attendu);
}

void TestProcessus::fichier_de_jetons_relu_sur_sighup()
{
    QTemporaryFile fichier;
    QVERIFY(fichier.open());
    const QByteArray jeton(40, 'j');
    // One entry, so the first start must report one token read.
    fichier.write("lecture " + jeton + "\n");
    fichier.flush();
    ::chmod(qPrintable(fichier.fileName()), 0600);
    QProcessEnvironment env = environnement(base_test::MOT_DE_PASSE);
    env.insert(QStringLiteral("TIDEWELL_TOKENS_FILE"), fichier.fileName());

    QProcess processus;
    processus.setProcessEnvironment(env);
    processus.setProcessChannelMode(QProcess::MergedChannels);
    processus.start(QStringLiteral(TIDEWELL_API_EXECUTABLE), {});
    QVERIFY(processus.waitForStarted());
    QByteArray sortie;
    QVERIFY(attendre_sortie(processus, sortie, "en écoute"));
    QVERIFY(attendre_sortie(processus, sortie, SUIVI_JOURNAL));
    // A tokens file is in force and the request carries no token, so the route answers 401.
    QCOMPARE(envoyer_http(8080, "GET", "/archives").statut, 401);

    // resize(0) empties the file under the same name and brings the write position back to the
    // start, so the new content replaces the old.
    fichier.resize(0);
    // Two entries now, so the reread must report 2.
    fichier.write("lecture " + jeton + "\nadmin " + QByteArray(50, 'k') + "\n");
    fichier.flush();
    ::kill(pid_t(processus.processId()), SIGHUP);
    // After SIGHUP, the line announcing the reread is awaited before anything else happens.
    const bool relu = attendre_sortie(processus, sortie, "relus de");
    // The process is stopped before relu is checked, so a failed wait does not leave it running on
    // 8080 for the next test.
    processus.terminate();
    QVERIFY(processus.waitForFinished(10000));
    sortie += processus.readAll();
    QVERIFY2(relu, sortie.constData());

    // The count line takes the place of the open-access line, and the reread line comes last,
    // after the start-up lines.
    const QStringList attendu{VERSION, QStringLiteral("Jetons d'accès : 1 lus de ") + fichier.fileName(),
                              QStringLiteral("Connexion MariaDB réussie."),
                              QStringLiteral("tidewell_api en écoute sur le port 8080"),
                              QString::fromUtf8(SUIVI_JOURNAL),
                              QStringLiteral("Jetons d'accès : 2 relus de ") + fichier.fileName()};
    QCOMPARE(QString::fromUtf8(sortie).split(QLatin1Char('\n'), Qt::SkipEmptyParts), attendu);
}

QTEST_GUILESS_MAIN(TestProcessus)
#include "tst_processus.moc"
