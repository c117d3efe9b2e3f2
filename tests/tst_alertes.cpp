// Alert feed: the `depuis` value as the client sends it, what the selection
// returns and in which order, the 1000-row limit, and failed selections.
#include "base_test.h"
#include "db/fil_bdd.h"
#include "db/requete.h"
#include "http_test.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSqlQuery>
#include <QtTest>

namespace {

const QString MESSAGE_DEPUIS = QStringLiteral("paramètre depuis attendu au format AAAA-MM-JJ HH:MM:SS (UTC)");

} // namespace

class TestAlertes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void depuis_data();
    void depuis();
    void selection();
    void limite_de_1000();
    void session_en_utc();
    void selection_refusee();
    void base_injoignable();

private:
    std::unique_ptr<ServeurTest> serveur;
};

void TestAlertes::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_alertes"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
}

void TestAlertes::init()
{
    const QString erreur = base_test::vider_tables();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

void TestAlertes::depuis_data()
{
    QTest::addColumn<QByteArray>("requete");   // query string after "/alertes"
    QTest::addColumn<bool>("accepte");

    QTest::newRow("espace en %20") << QByteArray("?depuis=2024-05-01%2000:00:00") << true;
    QTest::newRow("tout encode") << QByteArray("?depuis=2024-05-01%2000%3A00%3A00") << true;
    QTest::newRow("29 fevrier bissextile") << QByteArray("?depuis=2024-02-29%2012:30:00") << true;
    QTest::newRow("29 fevrier 2000") << QByteArray("?depuis=2000-02-29%2000:00:00") << true;
    QTest::newRow("fin d'annee") << QByteArray("?depuis=2023-12-31%2023:59:59") << true;
    QTest::newRow("premiere occurrence valide") << QByteArray("?depuis=2024-05-01%2000:00:00&depuis=x") << true;
    QTest::newRow("autres cles") << QByteArray("?x=1&depuis=2024-05-01%2000:00:00") << true;

    QTest::newRow("plus a la place de l'espace") << QByteArray("?depuis=2024-05-01+00:00:00") << false;
    QTest::newRow("plus encode") << QByteArray("?depuis=2024-05-01%2B00:00:00") << false;
    QTest::newRow("date seule") << QByteArray("?depuis=2024-05-01") << false;
    QTest::newRow("forme T") << QByteArray("?depuis=2024-05-01T00:00:00") << false;
    QTest::newRow("absent") << QByteArray() << false;
    QTest::newRow("vide") << QByteArray("?depuis=") << false;
    QTest::newRow("cle en capitales") << QByteArray("?Depuis=2024-05-01%2000:00:00") << false;
    QTest::newRow("premiere occurrence fautive") << QByteArray("?depuis=x&depuis=2024-05-01%2000:00:00") << false;
    QTest::newRow("suffixe Z") << QByteArray("?depuis=2024-05-01%2000:00:00Z") << false;
    QTest::newRow("espace en tete") << QByteArray("?depuis=%202024-05-01%2000:00:00") << false;
    QTest::newRow("sans zeros") << QByteArray("?depuis=2024-5-1%200:00:00") << false;
    QTest::newRow("chiffres non ASCII") << QByteArray("?depuis=%D9%A2024-05-01%2000:00:00") << false;
    QTest::newRow("mois 13") << QByteArray("?depuis=2024-13-01%2000:00:00") << false;
    QTest::newRow("mois 00") << QByteArray("?depuis=2024-00-10%2000:00:00") << false;
    QTest::newRow("jour 32") << QByteArray("?depuis=2024-01-32%2000:00:00") << false;
    QTest::newRow("jour 00") << QByteArray("?depuis=2024-01-00%2000:00:00") << false;
    QTest::newRow("30 fevrier") << QByteArray("?depuis=2024-02-30%2000:00:00") << false;
    QTest::newRow("29 fevrier non bissextile") << QByteArray("?depuis=2023-02-29%2000:00:00") << false;
    QTest::newRow("29 fevrier 1900") << QByteArray("?depuis=1900-02-29%2000:00:00") << false;
    QTest::newRow("31 avril") << QByteArray("?depuis=2024-04-31%2000:00:00") << false;
    QTest::newRow("heure 24") << QByteArray("?depuis=2024-05-01%2024:00:00") << false;
    QTest::newRow("minute 60") << QByteArray("?depuis=2024-05-01%2000:60:00") << false;
    QTest::newRow("seconde 60") << QByteArray("?depuis=2024-05-01%2000:00:60") << false;
    // "$" of a pattern also matches before a final line feed.
    QTest::newRow("saut de ligne final") << QByteArray("?depuis=2024-05-01%2000:00:00%0A") << false;
}

void TestAlertes::depuis()
{
    QFETCH(QByteArray, requete);
    QFETCH(bool, accepte);

    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Events (Cle_primaire, Nom, Alarme_email, Alarme_sms) VALUES (1, 'Cale', 1, 0)"));
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) VALUES ('2024-12-31 00:00:00', 1, 6, 1)"));

    const ReponseHttp reponse = serveur->requete("GET", "/alertes" + requete);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    if (accepte) {
        QCOMPARE(reponse.statut, 200);
        QCOMPARE(reponse.json().value(QStringLiteral("evenements")).toArray().size(), 1);
    } else {
        QCOMPARE(reponse.statut, 400);
        QCOMPARE(reponse.corps, QStringLiteral("{\n    \"message\": \"%1\",\n    \"status\": \"error\"\n}\n")
                                    .arg(MESSAGE_DEPUIS).toUtf8());
    }
}

void TestAlertes::selection()
{
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Events (Cle_primaire, Nom, Alarme_email, Alarme_sms, Texte_email, Texte_sms) VALUES "
        "(1, 'Niveau cale', 1, 0, 'Eau dans la cale', 'Cale !'), "
        "(2, 'Batterie basse', 0, 2, NULL, 'Batterie < 20 %'), "
        "(3, 'Porte ouverte', 0, 0, 'jamais', 'jamais'), "
        "(4, NULL, 1, NULL, NULL, NULL), "
        "(5, 'Sans reglage', NULL, NULL, 'jamais', 'jamais'), "
        "(6, 'Reglage negatif', -1, 0, 'jamais', 'jamais')"));
    // Inserted out of date order.
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) VALUES "
        "('2024-05-02 08:15:00', 1, 6, 4), "
        "('2024-05-01 10:00:00', 2, 6, 2), "
        "('2024-05-01 00:00:00', 1, 6, 1), "    // exactly at depuis
        "('2024-04-30 23:59:59', 1, 6, 1), "    // just before
        "('2024-05-01 11:00:00', 3, 6, 1), "    // other history types
        "('2024-05-01 11:00:01', 0, 6, 1), "
        "('2024-05-01 11:00:02', NULL, 6, 1), "
        "('2024-05-01 12:00:00', 1, 1, 1), "    // other source types
        "('2024-05-01 12:00:01', 1, 4, 2), "
        "('2024-05-01 12:00:02', 1, NULL, 2), "
        "('2024-05-01 13:00:00', 1, 6, 3), "    // events not notified
        "('2024-05-01 13:00:01', 2, 6, 5), "
        "('2024-05-01 13:00:02', 2, 6, 6), "
        "('2024-05-01 14:00:00', 1, 6, 99)"));  // no such event

    const ReponseHttp reponse = serveur->requete("GET", "/alertes?depuis=2024-05-01%2000:00:00");
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    const QByteArray attendu =
        "{\n"
        "    \"evenements\": [\n"
        "        {\n"
        "            \"alarme_email\": 1,\n"
        "            \"alarme_sms\": 0,\n"
        "            \"date\": \"2024-05-01 00:00:00\",\n"
        "            \"id_event\": 1,\n"
        "            \"nom\": \"Niveau cale\",\n"
        "            \"texte_email\": \"Eau dans la cale\",\n"
        "            \"texte_sms\": \"Cale !\",\n"
        "            \"type\": 1\n"
        "        },\n"
        "        {\n"
        "            \"alarme_email\": 0,\n"
        "            \"alarme_sms\": 2,\n"
        "            \"date\": \"2024-05-01 10:00:00\",\n"
        "            \"id_event\": 2,\n"
        "            \"nom\": \"Batterie basse\",\n"
        "            \"texte_email\": \"\",\n"
        "            \"texte_sms\": \"Batterie < 20 %\",\n"
        "            \"type\": 2\n"
        "        },\n"
        "        {\n"
        "            \"alarme_email\": 1,\n"
        "            \"alarme_sms\": 0,\n"
        "            \"date\": \"2024-05-02 08:15:00\",\n"
        "            \"id_event\": 4,\n"
        "            \"nom\": \"\",\n"
        "            \"texte_email\": \"\",\n"
        "            \"texte_sms\": \"\",\n"
        "            \"type\": 1\n"
        "        }\n"
        "    ],\n"
        "    \"status\": \"ok\"\n"
        "}\n";
    QCOMPARE(reponse.corps, attendu);

    // Nothing at or after a later depuis: an empty list, not an error.
    const ReponseHttp vide = serveur->requete("GET", "/alertes?depuis=2024-05-02%2008:15:01");
    QCOMPARE(vide.statut, 200);
    QCOMPARE(vide.json(), (QJsonObject{{QStringLiteral("evenements"), QJsonArray()},
                                       {QStringLiteral("status"), QStringLiteral("ok")}}));
}

void TestAlertes::limite_de_1000()
{
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Events (Cle_primaire, Nom, Alarme_email, Alarme_sms) VALUES (1, 'Cale', 1, 1)"));
    // 1500 occurrences one second apart from depuis on, inserted in a
    // scrambled order (7919 is prime to 1500), and some just before.
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) "
        "SELECT '2024-05-01 00:00:00' + INTERVAL ((seq * 7919) % 1500) SECOND, 1 + seq % 2, 6, 1 FROM seq_0_to_1499"));
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) "
        "SELECT '2024-04-30 23:00:00' + INTERVAL seq SECOND, 1, 6, 1 FROM seq_0_to_9"));
    QCOMPARE(base_test::valeur(QStringLiteral("SELECT COUNT(DISTINCT Date) FROM TB_Historique")).toInt(), 1510);

    const ReponseHttp reponse = serveur->requete("GET", "/alertes?depuis=2024-05-01%2000:00:00");
    QCOMPARE(reponse.statut, 200);
    const QJsonArray evenements = reponse.json().value(QStringLiteral("evenements")).toArray();
    QCOMPARE(evenements.size(), 1000);
    const QDateTime debut(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC);
    for (qsizetype i = 0; i < evenements.size(); ++i) {
        const QString date = evenements[i].toObject().value(QStringLiteral("date")).toString();
        QCOMPARE(date, debut.addSecs(i).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    }
}

void TestAlertes::session_en_utc()
{
    QVERIFY(attendre_fil_bdd<bool>([] { return bool(executer_requete(QStringLiteral("SET time_zone = '+05:00'"))); }));
    QCOMPARE(serveur->requete("GET", "/alertes?depuis=2024-05-01%2000:00:00").statut, 200);
    QCOMPARE(base_test::fuseau_service(), QStringLiteral("+00:00"));
}

void TestAlertes::selection_refusee()
{
    // An account that may read the history but not the event definitions.
    const QString compte = QStringLiteral("tidewell_alertes_sans_events");
    QString echec = base_test::creer_compte(compte, {{QStringLiteral("SELECT"), QStringLiteral("TB_Historique")},
                                                     {QStringLiteral("SELECT"), QStringLiteral("TB_Configuration")}});
    QVERIFY2(echec.isEmpty(), qPrintable(echec));
    echec = base_test::connecter_service(compte);
    QVERIFY2(echec.isEmpty(), qPrintable(echec));
    const ReponseHttp reponse = serveur->requete("GET", "/alertes?depuis=2024-05-01%2000:00:00");
    echec = base_test::connecter_service();
    QVERIFY2(echec.isEmpty(), qPrintable(echec));

    const QString ecart = ecart_erreur_sql(reponse, QStringLiteral("error"),
                                           {QStringLiteral("denied"), QStringLiteral("TB_Events")});
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
}

void TestAlertes::base_injoignable()
{
    base_test::ConnexionCoupee coupee;
    const ReponseHttp reponse = serveur->requete("GET", "/alertes?depuis=2024-05-01%2000:00:00");
    const QString retour = coupee.reconnecter();
    QVERIFY2(retour.isEmpty(), qPrintable(retour));

    const QString ecart = ecart_erreur_sql(reponse, QStringLiteral("error"), {QStringLiteral("connect")});
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
}

QTEST_GUILESS_MAIN(TestAlertes)
#include "tst_alertes.moc"
