// The shared connection: settings, its check and re-opening against a server
// of this program's own that the tests stop and restart, and the statement
// helper's failure reports.
#include "base_test.h"
#include "db/connexion.h"
#include "db/requete.h"
#include "http_test.h"

#include <QtTest>

namespace {

// What is wrong with the settings every opening gives the service's session.
QString ecart_session()
{
    if (base_test::fuseau_service() != QStringLiteral("+00:00"))
        return QStringLiteral("fuseau ") + base_test::fuseau_service();
    Resultat<QSqlQuery> requete = executer_requete(QStringLiteral("SELECT @@session.optimizer_switch"));
    if (!requete || !requete->next())
        return QStringLiteral("optimizer_switch illisible");
    if (!requete->value(0).toString().contains(QStringLiteral("semijoin=off")))
        return requete->value(0).toString();
    return {};
}

} // namespace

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

    const QStringList toutEnleve{QStringLiteral("TIDEWELL_DB_HOST"), QStringLiteral("TIDEWELL_DB_NAME"),
                                 QStringLiteral("TIDEWELL_DB_USER"), QStringLiteral("TIDEWELL_DB_PASSWORD"),
                                 QStringLiteral("TIDEWELL_DB_PASSWORD_FILE")};
    QTest::newRow("defauts") << toutEnleve << QByteArray()
                             << QStringList{QStringLiteral("localhost"), QStringLiteral("tidewell"), QString(), QString()};
    QTest::newRow("variables")
        << (toutEnleve + QStringList{QStringLiteral("TIDEWELL_DB_HOST=db.bord"), QStringLiteral("TIDEWELL_DB_NAME=bateau"),
                                     QStringLiteral("TIDEWELL_DB_USER=api"), QStringLiteral("TIDEWELL_DB_PASSWORD=s3cret")})
        << QByteArray()
        << QStringList{QStringLiteral("db.bord"), QStringLiteral("bateau"), QStringLiteral("api"), QStringLiteral("s3cret")};
    QTest::newRow("fichier gagne, fin de ligne retiree")
        << (toutEnleve + QStringList{QStringLiteral("TIDEWELL_DB_PASSWORD=perdu")}) << QByteArray("du fichier \n")
        << QStringList{QStringLiteral("localhost"), QStringLiteral("tidewell"), QString(), QStringLiteral("du fichier ")};
    QTest::newRow("fichier CRLF") << toutEnleve << QByteArray("abc\r\n")
                                  << QStringList{QStringLiteral("localhost"), QStringLiteral("tidewell"), QString(), QStringLiteral("abc")};
}

void TestConnexion::parametres()
{
    QFETCH(QStringList, environnement);
    QFETCH(QByteArray, contenuFichier);
    QFETCH(QStringList, attendu);

    QTemporaryFile fichier;
    QVERIFY(fichier.open());
    for (const QString &entree : environnement) {
        const qsizetype egal = entree.indexOf(QLatin1Char('='));
        if (egal < 0)
            qunsetenv(entree.toLatin1().constData());
        else
            qputenv(entree.left(egal).toLatin1().constData(), entree.mid(egal + 1).toUtf8());
    }
    if (!contenuFichier.isNull()) {
        fichier.write(contenuFichier);
        fichier.flush();
        qputenv("TIDEWELL_DB_PASSWORD_FILE", fichier.fileName().toUtf8());
    }
    const Resultat<ParametresBdd> parametres = lire_parametres_bdd();
    QVERIFY2(parametres, qPrintable(parametres ? QString() : parametres.echec()));
    QCOMPARE((QStringList{parametres->hote, parametres->nom, parametres->utilisateur, parametres->motDePasse}), attendu);
}

void TestConnexion::fichier_illisible()
{
    qputenv("TIDEWELL_DB_PASSWORD_FILE", "/nonexistent/tidewell/password");
    const Resultat<ParametresBdd> parametres = lire_parametres_bdd();
    QVERIFY(!parametres);
    QVERIFY(parametres.echec().contains(QStringLiteral("/nonexistent/tidewell/password")));
    qunsetenv("TIDEWELL_DB_PASSWORD_FILE");
}

void TestConnexion::connexion_saine()
{
    CaptureJournal journal;
    assurer_connexion_bdd();
    QVERIFY(journal.messages().isEmpty());
    QVERIFY2(ecart_session().isEmpty(), qPrintable(ecart_session()));
}

void TestConnexion::requete_en_echec()
{
    const Resultat<QSqlQuery> erreur = executer_requete(QStringLiteral("SELECT * FROM TB_Absente"));
    QVERIFY(!erreur);
    QVERIFY2(erreur.echec().contains(QStringLiteral("TB_Absente")), qPrintable(erreur.echec()));

    Resultat<QSqlQuery> liee = executer_requete(QStringLiteral("SELECT Valeur FROM TB_Systeme WHERE Nom=:nom"),
                                                {{QStringLiteral(":nom"), QStringLiteral("Synchro")}});
    QVERIFY(liee);
    QVERIFY(liee->next());
    QCOMPARE(liee->value(0).toString(), QStringLiteral("0"));

    Resultat<QSqlQuery> positionnelle = executer_requete(QStringLiteral("SELECT COUNT(*) FROM TB_Systeme WHERE Nom=?"),
                                                         {{QString(), QStringLiteral("Demande_sauvegarde_bdd")}});
    QVERIFY(positionnelle);
    QVERIFY(positionnelle->next());
    QCOMPARE(positionnelle->value(0).toInt(), 1);
}

void TestConnexion::serveur_redemarre()
{
    // A session setting that the restart must not leave behind.
    VERIFIER_SQL(QStringLiteral("SELECT 1"));
    QVERIFY(executer_requete(QStringLiteral("SET time_zone = '+05:00'")));

    QString erreur = serveurBdd.arreter();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    erreur = serveurBdd.relancer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));

    CaptureJournal journal;
    assurer_connexion_bdd();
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
    assurer_connexion_bdd();
    const auto messages = journal.messages();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0], (std::pair{QtWarningMsg, QStringLiteral("Connexion MariaDB perdue, tentative de reconnexion...")}));
    QCOMPARE(messages[1].first, QtCriticalMsg);
    QVERIFY2(messages[1].second.startsWith(QStringLiteral("Reconnexion MariaDB échouée : \"")), qPrintable(messages[1].second));
    QVERIFY2(messages[1].second.endsWith(QLatin1Char('"')), qPrintable(messages[1].second));
    QVERIFY2(messages[1].second.contains(QStringLiteral("Can't connect")), qPrintable(messages[1].second));

    // A statement on the closed connection still reports why it failed.
    const Resultat<QSqlQuery> echec = executer_requete(QStringLiteral("SELECT 1 FROM TB_Systeme WHERE Nom=:n"),
                                                       {{QStringLiteral(":n"), QStringLiteral("Synchro")}});
    QVERIFY(!echec);
    QVERIFY2(echec.echec().contains(QStringLiteral("Can't connect")), qPrintable(echec.echec()));

    // Each request tries again, and logs again.
    journal.vider();
    assurer_connexion_bdd();
    QCOMPARE(journal.messages().size(), 2);

    erreur = serveurBdd.relancer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    journal.vider();
    assurer_connexion_bdd();
    QVERIFY2(ecart_session().isEmpty(), qPrintable(ecart_session()));
    QVERIFY(executer_requete(QStringLiteral("SELECT COUNT(*) FROM TB_Systeme")));
}

QTEST_GUILESS_MAIN(TestConnexion)
#include "tst_connexion.moc"
