// The shape every answer shares: the envelopes of the response helpers.
#include "web/reponse.h"

#include <QtTest>

// Three cases, one per response helper. Each checks the status or MIME type, the exact body, and
// the Cache-Control: no-store header that every helper sets.
class TestReponses : public QObject
{
    Q_OBJECT

private slots:
    void corps_erreur();
    void enveloppe();
    void octets();
};

void TestReponses::corps_erreur()
{
    // reponse_erreur keeps the status code it is given. The body puts the message beside status
    // "erreur".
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
    // An empty array still opens and closes on separate lines, so the body shows "[\n    ]" and
    // not "[]".
    json.cle("elements").ouvrir_tableau();
    json.fermer_tableau();
    // reponse_ok takes the writer by move and adds status "ok" to the members the handler wrote.
    const QHttpServerResponse reponse = reponse_ok(std::move(json));
    QCOMPARE(reponse.statusCode(), StatusCode::Ok);
    QCOMPARE(reponse.data(), QByteArray("{\n    \"elements\": [\n    ],\n    \"status\": \"ok\",\n    \"unite\": \"V\"\n}\n"));
    QCOMPARE(reponse.headers("Cache-Control"), QList<QByteArray>{"no-store"});
}

void TestReponses::octets()
{
    // Every byte value from 0 to 255 is present, NUL included. A text conversion or a cut at a
    // zero byte would change the body and fail the comparison.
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
