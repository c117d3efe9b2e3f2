// The backup request: the flag it raises in TB_Systeme, and its refusals.
#include "base_test.h"
#include "http_test.h"

#include <QtTest>

namespace {

const QByteArray OK("{\n    \"status\": \"ok\"\n}\n");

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
        QCOMPARE(base_test::lignes_systeme(), SYSTEME_DEMANDE);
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
    QCOMPARE(base_test::lignes_systeme(), QStringList{QStringLiteral("Synchro=0")});
}

void TestDemande::requete_en_echec_data()
{
    QTest::addColumn<QString>("table");      // taken away during the request; empty: none
    QTest::addColumn<QString>("texteSql");   // part of the database's text

    // The existence check fails: an outage, not a missing setting.
    QTest::newRow("verification") << QStringLiteral("TB_Systeme") << QStringLiteral("TB_Systeme' doesn't exist");
    // The check passes, the write is refused by the database.
    QTest::newRow("mise a jour") << QString() << QStringLiteral("TB_Systeme en lecture seule");
}

void TestDemande::requete_en_echec()
{
    QFETCH(QString, table);
    QFETCH(QString, texteSql);
    base_test::PanneBdd panne = table.isEmpty()
        ? base_test::PanneBdd(QStringLiteral("CREATE TRIGGER refus_systeme BEFORE UPDATE ON TB_Systeme FOR EACH ROW "
                                             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'TB_Systeme en lecture seule'"),
                              QStringLiteral("DROP TRIGGER refus_systeme"))
        : base_test::table_absente(table);
    QVERIFY2(panne.erreur().isEmpty(), qPrintable(panne.erreur()));
    const ReponseHttp reponse = serveur->requete("POST", "/archives/demande");
    const QString reparation = panne.reparer();
    QVERIFY2(reparation.isEmpty(), qPrintable(reparation));

    const QString ecart = ecart_erreur_sql(reponse, QStringLiteral("error"), {texteSql});
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
    QCOMPARE(base_test::lignes_systeme(), SYSTEME_INITIAL);
}

QTEST_GUILESS_MAIN(TestDemande)
#include "tst_demande.moc"
