// The shared connection: settings, its check and re-opening against a server
// of this program's own that the tests stop and restart, and the statement
// helper's failure reports.
#include "base_test.h"
#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "db/requete.h"
#include "http_test.h"

#include <QtTest>

namespace {

// The first column of each row of `sql` run by the service on its thread,
// or the failure's text.
Resultat<QStringList> lignes_service(const QString &sql, const QList<Liaison> &liaisons = {})
{
    // Runs the lambda on the database thread and blocks until it returns its Resultat. The lambda
    // captures sql and liaisons by reference, and both outlive it because the caller waits.
    return attendre_fil_bdd<Resultat<QStringList>>([&]() -> Resultat<QStringList> {
        // Runs sql with liaisons bound; on failure the Resultat carries the error text, which is
        // passed up unchanged.
        Resultat<QSqlQuery> requete = executer_requete(sql, liaisons);
        if (!requete)
            return Echec{requete.echec()};
        QStringList lignes;
        // Only the first column of each row is kept, as text; a statement with no rows gives an
        // empty list.
        while (requete->next())
            lignes.append(requete->value(0).toString());
        return lignes;
    });
}

void assurer_connexion_service()
{
    // The connection check also runs on the database thread, and the caller waits for it, so the
    // logs and the session state it leaves can be checked right after.
    attendre_fil_bdd(assurer_connexion_bdd);
}

// What is wrong with the settings every opening gives the service's session.
QString ecart_session()
{
    // The session's time zone must be "+00:00", as read by base_test::fuseau_service().
    if (base_test::fuseau_service() != QStringLiteral("+00:00"))
        return QStringLiteral("fuseau ") + base_test::fuseau_service();
    // The statements choose their plans themselves: the session keeps the
    // server's optimiser settings.
    const Resultat<QStringList> optimiseur = lignes_service(
        QStringLiteral("SELECT @@session.optimizer_switch = @@global.optimizer_switch"));
    // A failure and a result with no row both count as unreadable.
    if (!optimiseur || optimiseur->isEmpty())
        return QStringLiteral("optimizer_switch illisible");
    // The comparison of the two switch settings reads as 1 when they are equal.
    if (optimiseur->first() != QStringLiteral("1"))
        return QStringLiteral("optimizer_switch de session modifié");
    // No statement waits on a lock or runs without end.
    const Resultat<QStringList> delais = lignes_service(QStringLiteral(
        "SELECT CONCAT_WS(' ', @@session.lock_wait_timeout, @@session.innodb_lock_wait_timeout, "
        "@@session.max_statement_time)"));
    // The three limits must all be 3. max_statement_time comes back with six decimals, hence
    // "3.000000".
    if (!delais || delais->value(0) != QStringLiteral("3 3 3.000000"))
        return QStringLiteral("délais ") + (delais ? delais->value(0) : delais.echec());
    // An empty text means every setting holds.
    return {};
}

} // namespace

// The slots run in order and share one private server, which later slots stop and restart.
class TestConnexion : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void parametres_data();
    void parametres();
    void fichier_illisible();
    void connexion_saine();
    void requete_en_echec();
    void serveur_redemarre();
    void serveur_arrete_puis_revenu();

private:
    // Started in initTestCase and stopped by finir() in cleanupTestCase; serveur_redemarre and
    // serveur_arrete_puis_revenu stop and restart it in between.
    base_test::ServeurPrive serveurBdd;
};

void TestConnexion::initTestCase()
{
    const QString erreur = serveurBdd.demarrer(QStringLiteral("tidewell_connexion"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

void TestConnexion::cleanupTestCase()
{
    serveurBdd.finir();
}

void TestConnexion::parametres_data()
{
    QTest::addColumn<QStringList>("environnement");   // NAME=value, or NAME alone to unset
    QTest::addColumn<QByteArray>("contenuFichier");    // written to the password file when not null
    QTest::addColumn<QStringList>("attendu");          // host, name, user, password

    // Every variable the settings read, listed without "=" so that each row starts with none of
    // them set.
    const QStringList toutEnleve{QStringLiteral("TIDEWELL_DB_HOST"), QStringLiteral("TIDEWELL_DB_NAME"),
                                 QStringLiteral("TIDEWELL_DB_USER"), QStringLiteral("TIDEWELL_DB_PASSWORD"),
                                 QStringLiteral("TIDEWELL_DB_PASSWORD_FILE")};
    // With nothing set: host localhost, database tidewell, and an empty user and password.
    QTest::newRow("defauts") << toutEnleve << QByteArray()
                             << QStringList{QStringLiteral("localhost"), QStringLiteral("tidewell"), QString(), QString()};
    QTest::newRow("variables")
        << (toutEnleve + QStringList{QStringLiteral("TIDEWELL_DB_HOST=db.bord"), QStringLiteral("TIDEWELL_DB_NAME=bateau"),
                                     QStringLiteral("TIDEWELL_DB_USER=api"), QStringLiteral("TIDEWELL_DB_PASSWORD=s3cret")})
        << QByteArray()
        << QStringList{QStringLiteral("db.bord"), QStringLiteral("bateau"), QStringLiteral("api"), QStringLiteral("s3cret")};
    // The file's content wins over TIDEWELL_DB_PASSWORD. Only the final newline is cut; the space
    // before it stays.
    QTest::newRow("fichier gagne, fin de ligne retiree")
        << (toutEnleve + QStringList{QStringLiteral("TIDEWELL_DB_PASSWORD=perdu")}) << QByteArray("du fichier \n")
        << QStringList{QStringLiteral("localhost"), QStringLiteral("tidewell"), QString(), QStringLiteral("du fichier ")};
    // With CRLF both characters go: "abc\r\n" gives "abc".
    QTest::newRow("fichier CRLF") << toutEnleve << QByteArray("abc\r\n")
                                  << QStringList{QStringLiteral("localhost"), QStringLiteral("tidewell"), QString(), QStringLiteral("abc")};
}

void TestConnexion::parametres()
{
    QFETCH(QStringList, environnement);
    QFETCH(QByteArray, contenuFichier);
    QFETCH(QStringList, attendu);

    // The temporary file exists for every row, but it is named in the environment only when the
    // row gives content.
    QTemporaryFile fichier;
    QVERIFY(fichier.open());
    for (const QString &entree : environnement) {
        // An entry is split at its first "=". With no "=" the name is unset; otherwise the rest,
        // even if empty, becomes the value.
        const qsizetype egal = entree.indexOf(QLatin1Char('='));
        if (egal < 0)
            qunsetenv(entree.toLatin1().constData());
        else
            qputenv(entree.left(egal).toLatin1().constData(), entree.mid(egal + 1).toUtf8());
    }
    if (!contenuFichier.isNull()) {
        fichier.write(contenuFichier);
        fichier.flush();
        // Set after the loop, so it overrides the unsetting done by toutEnleve.
        qputenv("TIDEWELL_DB_PASSWORD_FILE", fichier.fileName().toUtf8());
    }
    const Resultat<ParametresBdd> parametres = lire_parametres_bdd();
    // On failure, the reason text is printed.
    QVERIFY2(parametres, qPrintable(parametres ? QString() : parametres.echec()));
    QCOMPARE((QStringList{parametres->hote, parametres->nom, parametres->utilisateur, parametres->motDePasse}), attendu);
}

void TestConnexion::fichier_illisible()
{
    // A path that cannot be read: the settings are refused, and the reason names the path.
    qputenv("TIDEWELL_DB_PASSWORD_FILE", "/nonexistent/tidewell/password");
    const Resultat<ParametresBdd> parametres = lire_parametres_bdd();
    QVERIFY(!parametres);
    QVERIFY(parametres.echec().contains(QStringLiteral("/nonexistent/tidewell/password")));
    // Unset so that later slots do not read this path.
    qunsetenv("TIDEWELL_DB_PASSWORD_FILE");
}

void TestConnexion::connexion_saine()
{
    // The capture collects log messages for its own lifetime; a healthy open connection logs
    // nothing.
    CaptureJournal journal;
    assurer_connexion_service();
    QVERIFY(journal.messages().isEmpty());
    QVERIFY2(ecart_session().isEmpty(), qPrintable(ecart_session()));
}

void TestConnexion::requete_en_echec()
{
    // A table that does not exist: the failure text carries its name.
    const Resultat<QStringList> erreur = lignes_service(QStringLiteral("SELECT * FROM TB_Absente"));
    QVERIFY(!erreur);
    QVERIFY2(erreur.echec().contains(QStringLiteral("TB_Absente")), qPrintable(erreur.echec()));

    // Named binding: ":nom" receives "Synchro", whose value in the prepared data is 0.
    const Resultat<QStringList> liee = lignes_service(QStringLiteral("SELECT Valeur FROM TB_Systeme WHERE Nom=:nom"),
                                                      {{QStringLiteral(":nom"), QStringLiteral("Synchro")}});
    QVERIFY(liee);
    QCOMPARE(*liee, QStringList{QStringLiteral("0")});

    // A binding with an empty name goes to the positional "?".
    const Resultat<QStringList> positionnelle = lignes_service(
        QStringLiteral("SELECT COUNT(*) FROM TB_Systeme WHERE Nom=?"), {{QString(), QStringLiteral("Demande_sauvegarde_bdd")}});
    QVERIFY(positionnelle);
    QCOMPARE(*positionnelle, QStringList{QStringLiteral("1")});
}

void TestConnexion::serveur_redemarre()
{
    // A session setting that the restart must not leave behind.
    VERIFIER_SQL(QStringLiteral("SELECT 1"));
    // The service's session is moved to +05:00; after the restart, ecart_session checks that the
    // new session is back to +00:00.
    QVERIFY(lignes_service(QStringLiteral("SET time_zone = '+05:00'")));

    // Stopping and restarting the server drops the service's connection.
    QString erreur = serveurBdd.arreter();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    erreur = serveurBdd.relancer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));

    CaptureJournal journal;
    assurer_connexion_service();
    // The reconnection logs exactly a warning and then an info message, in that order.
    const QList<std::pair<QtMsgType, QString>> attendu{
        {QtWarningMsg, QStringLiteral("Connexion MariaDB perdue, tentative de reconnexion...")},
        {QtInfoMsg, QStringLiteral("Reconnexion MariaDB réussie.")}};
    QCOMPARE(journal.messages(), attendu);
    QVERIFY2(ecart_session().isEmpty(), qPrintable(ecart_session()));
}

void TestConnexion::serveur_arrete_puis_revenu()
{
    QString erreur = serveurBdd.arreter();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));

    CaptureJournal journal;
    assurer_connexion_service();
    const auto messages = journal.messages();
    // With the server stopped, the check logs a warning, then a critical message quoting the
    // driver's error text.
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0], (std::pair{QtWarningMsg, QStringLiteral("Connexion MariaDB perdue, tentative de reconnexion...")}));
    QCOMPARE(messages[1].first, QtCriticalMsg);
    // The failure's text appears in double quotes at the end of the message.
    QVERIFY2(messages[1].second.startsWith(QStringLiteral("Reconnexion MariaDB échouée : \"")), qPrintable(messages[1].second));
    QVERIFY2(messages[1].second.endsWith(QLatin1Char('"')), qPrintable(messages[1].second));
    QVERIFY2(messages[1].second.contains(QStringLiteral("Can't connect")), qPrintable(messages[1].second));

    // A statement on the closed connection still reports why it failed.
    const Resultat<QStringList> echec = lignes_service(QStringLiteral("SELECT 1 FROM TB_Systeme WHERE Nom=:n"),
                                                       {{QStringLiteral(":n"), QStringLiteral("Synchro")}});
    // A statement run without a connection still fails with the driver's reason, not with an empty
    // text.
    QVERIFY(!echec);
    QVERIFY2(echec.echec().contains(QStringLiteral("Can't connect")), qPrintable(echec.echec()));

    // Each request tries again, and logs again.
    journal.vider();
    // After clearing, a new check logs its two messages again: a failed reopening does not stop
    // later attempts.
    assurer_connexion_service();
    QCOMPARE(journal.messages().size(), 2);

    // Once the server is back, the next check reconnects and the session gets the same settings as
    // a first opening.
    erreur = serveurBdd.relancer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    journal.vider();
    assurer_connexion_service();
    QVERIFY2(ecart_session().isEmpty(), qPrintable(ecart_session()));
    // A statement on the reopened connection succeeds.
    QVERIFY(lignes_service(QStringLiteral("SELECT COUNT(*) FROM TB_Systeme")));
}

QTEST_GUILESS_MAIN(TestConnexion)
#include "tst_connexion.moc"
