// The backup request: the flag it raises in TB_Systeme, its refusals, and
// which route takes the other methods of "/archives/demande".
#include "base_test.h"
#include "http_test.h"

#include <QtTest>

namespace {

const QByteArray OK("{\n    \"status\": \"ok\"\n}\n");

// Every row of TB_Systeme, "Nom=Valeur", to show what a request wrote.
QStringList lignes_systeme()
{
    const QVariant lignes = base_test::valeur(QStringLiteral(
        "SELECT GROUP_CONCAT(CONCAT(Nom, '=', IFNULL(Valeur, 'NULL')) ORDER BY Nom SEPARATOR ',') "
        "FROM TB_Systeme"));
    return lignes.toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
}

const QStringList SYSTEME_INITIAL{QStringLiteral("Demande_sauvegarde_bdd=0"), QStringLiteral("Synchro=0")};
const QStringList SYSTEME_DEMANDE{QStringLiteral("Demande_sauvegarde_bdd=1"), QStringLiteral("Synchro=0")};

} // namespace

class TestDemande : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void demande_data();
    void demande();
    void ligne_absente();
    void requete_en_echec_data();
    void requete_en_echec();
    void autres_methodes_data();
    void autres_methodes();

private:
    std::unique_ptr<ServeurTest> serveur;
};

void TestDemande::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_demande"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
}

void TestDemande::init()
{
    const QString erreur = base_test::vider_tables();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

void TestDemande::demande_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QByteArray>("corps");

    QTest::newRow("sans corps") << QByteArray("/archives/demande") << QByteArray();
    QTest::newRow("corps JSON") << QByteArray("/archives/demande")
                                << QByteArray(R"({"Valeur": "0", "Nom": "Synchro", "status": "erreur"})");
    QTest::newRow("corps quelconque") << QByteArray("/archives/demande") << QByteArray("';DROP TABLE TB_Systeme;--");
    QTest::newRow("requete") << QByteArray("/archives/demande?Nom=Synchro&Valeur=0") << QByteArray();
}

void TestDemande::demande()
{
    QFETCH(QByteArray, cible);
    QFETCH(QByteArray, corps);
    // Twice: raising a flag already raised still succeeds.
    for (int fois = 0; fois < 2; ++fois) {
        const ReponseHttp reponse = serveur->requete("POST", cible, corps);
        QVERIFY(reponse.recue);
        QCOMPARE(reponse.statut, 200);
        QCOMPARE(reponse.corps, OK);
        QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
        QCOMPARE(lignes_systeme(), SYSTEME_DEMANDE);
    }
}

void TestDemande::ligne_absente()
{
    VERIFIER_SQL(QStringLiteral("DELETE FROM TB_Systeme WHERE Nom='Demande_sauvegarde_bdd'"));
    const ReponseHttp reponse = serveur->requete("POST", "/archives/demande");
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 501);
    QCOMPARE(reponse.corps, QStringLiteral("{\n    \"message\": \"paramètre TB_Systeme.Demande_sauvegarde_bdd "
                                           "introuvable\",\n    \"status\": \"error\"\n}\n").toUtf8());
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    // The row is the producer's: it is not created.
    QCOMPARE(lignes_systeme(), QStringList{QStringLiteral("Synchro=0")});
}

void TestDemande::requete_en_echec_data()
{
    QTest::addColumn<QString>("panne");        // run before the request
    QTest::addColumn<QString>("reparation");   // run right after it
    QTest::addColumn<QString>("texteSql");     // part of the database's text

    // The existence check fails: an outage, not a missing setting.
    QTest::newRow("verification") << QStringLiteral("RENAME TABLE TB_Systeme TO TB_Systeme_cache")
                                  << QStringLiteral("RENAME TABLE TB_Systeme_cache TO TB_Systeme")
                                  << QStringLiteral("TB_Systeme' doesn't exist");
    // The check passes, the write is refused by the database.
    QTest::newRow("mise a jour")
        << QStringLiteral("CREATE TRIGGER refus_systeme BEFORE UPDATE ON TB_Systeme FOR EACH ROW "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'TB_Systeme en lecture seule'")
        << QStringLiteral("DROP TRIGGER refus_systeme")
        << QStringLiteral("TB_Systeme en lecture seule");
}

void TestDemande::requete_en_echec()
{
    QFETCH(QString, panne);
    QFETCH(QString, reparation);
    QFETCH(QString, texteSql);
    VERIFIER_SQL(panne);
    const ReponseHttp reponse = serveur->requete("POST", "/archives/demande");
    VERIFIER_SQL(reparation);

    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 500);
    const QJsonObject corps = reponse.json();
    QCOMPARE(corps.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    const QString message = corps.value(QStringLiteral("message")).toString();
    QVERIFY2(message.contains(texteSql), qPrintable(message));
    QCOMPARE(corps.size(), 2);
    QCOMPARE(lignes_systeme(), SYSTEME_INITIAL);
}

void TestDemande::autres_methodes_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<int>("statut");
    QTest::addColumn<QByteArray>("corps");

    // GET and DELETE reach the archive routes, which refuse the name.
    const QByteArray refus("{\n    \"message\": \"nom d'archive invalide\",\n    \"status\": \"erreur\"\n}\n");
    QTest::newRow("GET") << QByteArray("GET") << 400 << refus;
    QTest::newRow("DELETE") << QByteArray("DELETE") << 400 << refus;
    // No route takes the others.
    QTest::newRow("PUT") << QByteArray("PUT") << 404 << QByteArray();
    QTest::newRow("PATCH") << QByteArray("PATCH") << 404 << QByteArray();
    QTest::newRow("OPTIONS") << QByteArray("OPTIONS") << 404 << QByteArray();
}

void TestDemande::autres_methodes()
{
    QFETCH(QByteArray, methode);
    QFETCH(int, statut);
    QFETCH(QByteArray, corps);
    const ReponseHttp reponse = serveur->requete(methode, "/archives/demande");
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, statut);
    QCOMPARE(reponse.corps, corps);
    QCOMPARE(lignes_systeme(), SYSTEME_INITIAL);
}

QTEST_GUILESS_MAIN(TestDemande)
#include "tst_demande.moc"
