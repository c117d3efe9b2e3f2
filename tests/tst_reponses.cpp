// The shape every answer shares, seen from a client: "/ping", the router's
// own 404, and the envelopes of the response helpers.
#include "http_test.h"
#include "web/reponse.h"

#include <QtTest>

class TestReponses : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ping_data();
    void ping();
    void sans_route_data();
    void sans_route();
    void corps_erreur();
    void enveloppe();
    void octets();

private:
    std::unique_ptr<ServeurTest> serveur;
};

void TestReponses::initTestCase()
{
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
}

void TestReponses::ping_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<QByteArray>("cible");

    QTest::newRow("GET") << QByteArray("GET") << QByteArray("/ping");
    QTest::newRow("POST") << QByteArray("POST") << QByteArray("/ping");
    QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("/ping");
    QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray("/ping");
    QTest::newRow("PATCH") << QByteArray("PATCH") << QByteArray("/ping");
    QTest::newRow("OPTIONS") << QByteArray("OPTIONS") << QByteArray("/ping");
    QTest::newRow("query string") << QByteArray("GET") << QByteArray("/ping?x=1&type=circuits");
}

void TestReponses::ping()
{
    QFETCH(QByteArray, methode);
    QFETCH(QByteArray, cible);
    const ReponseHttp reponse = serveur->requete(methode, cible);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps, QByteArray("{\n    \"status\": \"ok\"\n}\n"));
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    // The library's own type for a body like this one.
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("text/plain"));
    QVERIFY(!reponse.aEntete("Access-Control-Allow-Origin"));
}

void TestReponses::sans_route_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<QByteArray>("cible");

    QTest::newRow("barre finale") << QByteArray("GET") << QByteArray("/ping/");
    QTest::newRow("chemin inconnu") << QByteArray("GET") << QByteArray("/inconnu");
    QTest::newRow("racine") << QByteArray("GET") << QByteArray("/");
    QTest::newRow("casse") << QByteArray("GET") << QByteArray("/PING");
}

void TestReponses::sans_route()
{
    QFETCH(QByteArray, methode);
    QFETCH(QByteArray, cible);
    QVERIFY(est_404_du_routeur(serveur->requete(methode, cible)));
}

void TestReponses::corps_erreur()
{
    const QHttpServerResponse reponse =
        reponse_erreur(StatusCode::BadRequest, MOT_ERREUR, QStringLiteral("paramètre 'x' invalide"));
    QCOMPARE(reponse.statusCode(), StatusCode::BadRequest);
    // Keys in ascending order: "message" before "status"; accents as UTF-8.
    QCOMPARE(reponse.data(),
             QStringLiteral("{\n    \"message\": \"paramètre 'x' invalide\",\n    \"status\": \"erreur\"\n}\n").toUtf8());
    QCOMPARE(reponse.headers("Cache-Control"), QList<QByteArray>{"no-store"});
}

void TestReponses::enveloppe()
{
    // "status" takes its place among the handler's members by key order.
    EcrivainJson json;
    json.membre("unite", QStringLiteral("V"));
    json.cle("elements").ouvrir_tableau();
    json.fermer_tableau();
    const QHttpServerResponse reponse = reponse_ok(std::move(json));
    QCOMPARE(reponse.statusCode(), StatusCode::Ok);
    QCOMPARE(reponse.data(), QByteArray("{\n    \"elements\": [\n    ],\n    \"status\": \"ok\",\n    \"unite\": \"V\"\n}\n"));
    QCOMPARE(reponse.headers("Cache-Control"), QList<QByteArray>{"no-store"});
}

void TestReponses::octets()
{
    QByteArray contenu(256, '\0');
    for (int i = 0; i < 256; ++i)
        contenu[i] = char(i);
    const QHttpServerResponse reponse = reponse_octets("application/octet-stream", QByteArray(contenu));
    QCOMPARE(reponse.data(), contenu);
    QCOMPARE(reponse.mimeType(), QByteArray("application/octet-stream"));
    QCOMPARE(reponse.headers("Cache-Control"), QList<QByteArray>{"no-store"});
}

QTEST_GUILESS_MAIN(TestReponses)
#include "tst_reponses.moc"
