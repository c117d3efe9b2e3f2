// The JSON writer against QJsonDocument's indented form, which every answer
// must match byte for byte: numbers, texts, layout, key order.
#include "document_json.h"
#include "web/json.h"
#include "web/reponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>
#include <cmath>
#include <limits>

namespace {

// Reference text for every comparison: QJsonObject keeps its keys sorted, so this output lists
// members in key byte order whatever order they were inserted in, and the writer must reproduce
// that order.
QByteArray selon_qt(const QJsonObject &objet)
{
    return QJsonDocument(objet).toJson(QJsonDocument::Indented);
}

// Writes one member "v" into a fresh writer and finishes it, so a scalar's text can be set beside
// QJsonObject{{"v", x}}; for 2.0 both give "{\n    \"v\": 2\n}\n".
template <typename T>
QByteArray ecrit_seul(const T &valeur)
{
    EcrivainJson json;
    json.membre("v", valeur);
    return json.terminer();
}

// Seeded draws that favour the values where the two could differ.
class TirageGraine
{
public:
    // A given seed always yields the same draws, so a seed reported by a failing loop rebuilds the
    // same document.
    explicit TirageGraine(quint32 graine) : hasard(graine) {}

    unsigned choix(unsigned n) { return hasard.bounded(n); }

    // A 64-bit draw shifted right by 0 to 63 bits, so full-width values, mid-sized ones and 0 or
    // -1 all come up.
    qint64 entier() { return qint64(hasard.generate64()) >> hasard.bounded(64); }

    double reel()
    {
        // Fixed boundary values: the zeros, the neighbourhood of 2^53 where whole numbers stop
        // printing in full, a denormal, NaN and infinity.
        const double reels[] = {0.0, -0.0, 1e15, 8e15, 9007199254740992.0, 9.008e15, 1e17, 0.1, -2.5, 1e300,
                                std::numeric_limits<double>::denorm_min(), std::nan(""),
                                std::numeric_limits<double>::infinity()};
        // Half the draws take a boundary value; the other half scale a value in [-0.5, 0.5) by
        // 10^k with k in [-20, 20).
        if (hasard.bounded(2))
            return reels[hasard.bounded(unsigned(std::size(reels)))];
        return (hasard.generateDouble() - 0.5) * std::pow(10.0, hasard.bounded(-20, 20));
    }

    char16_t unite()
    {
        // Code units needing escapes or special care: quote, backslash, controls, DEL, U+2028,
        // noncharacters, NUL and lone surrogates, drawn one by one so surrogates may or may not
        // end up paired.
        const char16_t unites[] = {u'a', u'"', u'\\', u'/', u'\n', u'\x01', u'\x1f', u'\x7f', u'\u00e9',
                                   u'\u2028', u'\uffff', 0xd83d, 0xde00, 0xdbff, 0xdc00, 0};
        return unites[hasard.bounded(unsigned(std::size(unites)))];
    }

private:
    QRandomGenerator hasard;
};

} // namespace

class TestJson : public QObject
{
    Q_OBJECT

private slots:
    void reels_data();
    void reels();
    void entiers_data();
    void entiers();
    void textes_data();
    void textes();
    void structure();
    void vide();
    void aleatoire();
    void documents_inseres();
    void liste_de_documents();
};

void TestJson::reels_data()
{
    QTest::addColumn<double>("reel");
    QTest::addColumn<QByteArray>("texte");

    // Each row pins the exact text: 2^53 prints all its digits while 9.008e15 switches to exponent
    // form, 2^63 prints digits padded with zeros, and NaN and both infinities become null.
    QTest::newRow("entier") << 2.0 << QByteArray("2");
    QTest::newRow("zero negatif") << -0.0 << QByteArray("0");
    QTest::newRow("plus court") << 0.1 + 0.2 << QByteArray("0.30000000000000004");
    QTest::newRow("decimal") << 68.5 << QByteArray("68.5");
    QTest::newRow("negatif") << -12.25 << QByteArray("-12.25");
    QTest::newRow("cent mille") << 1e5 << QByteArray("100000");
    QTest::newRow("1e15 entier") << 1e15 << QByteArray("1000000000000000");
    QTest::newRow("9e15 entier") << 9e15 << QByteArray("9000000000000000");
    QTest::newRow("2^53") << 9007199254740992.0 << QByteArray("9007199254740992");
    QTest::newRow("2^53 negatif") << -9007199254740992.0 << QByteArray("-9007199254740992");
    QTest::newRow("au-dela de 2^53") << 9.008e15 << QByteArray("9.008e+15");
    QTest::newRow("1e17") << 1e17 << QByteArray("1e+17");
    QTest::newRow("2^63") << 9223372036854775808.0 << QByteArray("9223372036854776000");
    QTest::newRow("petit") << 1e-7 << QByteArray("1e-07");
    QTest::newRow("denormal") << std::numeric_limits<double>::denorm_min() << QByteArray("5e-324");
    QTest::newRow("max") << std::numeric_limits<double>::max() << QByteArray("1.7976931348623157e+308");
    QTest::newRow("NaN") << std::nan("") << QByteArray("null");
    QTest::newRow("infini") << std::numeric_limits<double>::infinity() << QByteArray("null");
    QTest::newRow("moins infini") << -std::numeric_limits<double>::infinity() << QByteArray("null");
}

void TestJson::reels()
{
    QFETCH(double, reel);
    QFETCH(QByteArray, texte);
    // Checked against Qt and against the literal text, so a change on either side is caught.
    const QByteArray ecrit = ecrit_seul(reel);
    QCOMPARE(ecrit, selon_qt(QJsonObject{{QStringLiteral("v"), reel}}));
    QCOMPARE(ecrit, "{\n    \"v\": " + texte + "\n}\n");
}

void TestJson::entiers_data()
{
    QTest::addColumn<qint64>("entier");
    QTest::newRow("zero") << qint64(0);
    QTest::newRow("negatif") << qint64(-1);
    QTest::newRow("date en ms") << qint64(1765432100123);
    QTest::newRow("min") << std::numeric_limits<qint64>::min();
    QTest::newRow("max") << std::numeric_limits<qint64>::max();
}

void TestJson::entiers()
{
    QFETCH(qint64, entier);
    QCOMPARE(ecrit_seul(entier), selon_qt(QJsonObject{{QStringLiteral("v"), entier}}));
    // The int overload runs on the same rows, each value cast down to int before both writers see
    // it.
    QCOMPARE(ecrit_seul(int(entier)), selon_qt(QJsonObject{{QStringLiteral("v"), int(entier)}}));
}

void TestJson::textes_data()
{
    QTest::addColumn<QString>("texte");

    QString controles;
    // All 32 control characters, U+0000 to U+001F, in one string.
    for (char16_t u = 0; u < 0x20; ++u)
        controles.append(QChar(u));
    QTest::newRow("vide") << QString();
    QTest::newRow("accents") << QStringLiteral("réservoir °C, Éclairage");
    QTest::newRow("controles") << controles;
    QTest::newRow("guillemet barres") << QStringLiteral("\"\\/'");
    QTest::newRow("DEL et U+2028") << QString::fromUtf16(u"\x7f\u2028\u00a0");
    QTest::newRow("paire") << QString::fromUtf16(u"\U0001F600\U0010FFFF");
    QTest::newRow("haute seule") << QString(QChar(0xd83d)) + QLatin1Char('x');
    QTest::newRow("haute finale") << QStringLiteral("x") + QChar(0xd83d);
    QTest::newRow("basse seule") << QString(QChar(0xde00));
    QTest::newRow("paire inversee") << QString(QChar(0xde00)) + QChar(0xd83d);
    QTest::newRow("non-caracteres") << QString::fromUtf16(u"\uffff\ufffe\ufeff");
    // The explicit length 3 keeps the embedded NUL and the "b" after it in the string.
    QTest::newRow("NUL") << QString::fromUtf16(u"a\0b", 3);
}

void TestJson::textes()
{
    QFETCH(QString, texte);
    QCOMPARE(ecrit_seul(texte), selon_qt(QJsonObject{{QStringLiteral("v"), texte}}));
}

void TestJson::structure()
{
    // Members in any order at every level, empty containers, arrays of
    // arrays: the layout of the indented form.
    EcrivainJson json;
    // Members go in unsorted ("z" first, "A" last), so the writer has to reorder them at every
    // level as QJsonObject does.
    json.membre("z", true);
    json.cle("liste").ouvrir_tableau();
    json.ouvrir_objet();
    json.membre("v", 1.5).membre("t", qint64(10)).membre("nom", QStringLiteral("é"));
    json.fermer_objet();
    json.ouvrir_tableau();
    json.fermer_tableau();
    json.ouvrir_objet();
    json.fermer_objet();
    json.ouvrir_tableau();
    json.valeur(nullptr);
    json.valeur(false);
    json.fermer_tableau();
    json.fermer_tableau();
    json.cle("a").ouvrir_objet();
    json.fermer_objet();
    json.cle("a_b").ouvrir_tableau();
    json.fermer_tableau();
    json.membre("A", 0);
    const QByteArray ecrit = json.terminer();

    const QJsonObject attendu{
        {QStringLiteral("z"), true},
        {QStringLiteral("liste"),
         QJsonArray{QJsonObject{{QStringLiteral("v"), 1.5}, {QStringLiteral("t"), 10}, {QStringLiteral("nom"), QStringLiteral("é")}},
                    QJsonArray(), QJsonObject(), QJsonArray{QJsonValue(), false}}},
        {QStringLiteral("a"), QJsonObject()},
        {QStringLiteral("a_b"), QJsonArray()},
        {QStringLiteral("A"), 0},
    };
    QCOMPARE(ecrit, selon_qt(attendu));
    // Byte order puts "A" before "a" before "a_b" before "liste"; an empty object or array still
    // takes two lines, "{" then "    }" at the member's indent.
    QVERIFY(ecrit.startsWith("{\n    \"A\": 0,\n    \"a\": {\n    },\n    \"a_b\": [\n    ],\n    \"liste\": [\n"));
}

void TestJson::vide()
{
    // With no members the whole document is "{\n}\n".
    QCOMPARE(EcrivainJson().terminer(), selon_qt(QJsonObject()));
    QCOMPARE(EcrivainJson().terminer(), QByteArray("{\n}\n"));
}

void TestJson::aleatoire()
{
    // On a mismatch the message carries the seed and both texts, so TirageGraine with that seed
    // replays the failing document.
    for (quint32 graine = 1; graine <= 2000; ++graine) {
        TirageGraine tirage(graine);
        // The QJsonObject and the written bytes come from the same draws, so they must describe
        // the same document.
        const auto [objet, ecrit] = DocumentJson(tirage).construire();
        if (ecrit != selon_qt(objet))
            QFAIL(qPrintable(QStringLiteral("graine %1:\n%2\nattendu:\n%3")
                                 .arg(graine)
                                 .arg(QString::fromUtf8(ecrit), QString::fromUtf8(selon_qt(objet)))));
    }
}

void TestJson::documents_inseres()
{
    // An object written on its own, then placed whole at several depths of
    // another document (as a list builder's objects go into a GET answer and
    // into a live feed message), gives the indented form of the whole; the
    // parent's key order moves it like any member.
    for (quint32 graine = 1; graine <= 500; ++graine) {
        TirageGraine tirage(graine);
        const auto [objet, ecrit] = DocumentJson(tirage).construire();
        EcrivainJson json;
        // The document written on its own is placed under "z" here; since "z" sorts last among
        // "a", "liste" and "z", it must come out at the end of the whole, re-indented for its
        // depth.
        json.cle("z").document(ecrit);
        json.cle("liste").ouvrir_tableau();
        // Inside the array the same bytes land one level deeper, and in the object after it one
        // level deeper again, so each placement needs a different indent.
        json.document(ecrit);
        json.ouvrir_objet();
        json.cle("m").document(ecrit);
        json.fermer_objet();
        json.fermer_tableau();
        json.membre("a", 1);
        const QByteArray ensemble = json.terminer();
        const QJsonObject attendu{
            {QStringLiteral("z"), objet},
            {QStringLiteral("liste"), QJsonArray{objet, QJsonObject{{QStringLiteral("m"), objet}}}},
            {QStringLiteral("a"), 1},
        };
        if (ensemble != selon_qt(attendu))
            QFAIL(qPrintable(QStringLiteral("graine %1:\n%2\nattendu:\n%3")
                                 .arg(graine)
                                 .arg(QString::fromUtf8(ensemble), QString::fromUtf8(selon_qt(attendu)))));
    }
}

void TestJson::liste_de_documents()
{
    // A list builder's objects, each written alone, then the list answer made
    // of them. The objects keep no spare room: the live feed holds them, and
    // 1,000 objects left in their writers' 4 KiB made every long list cost a
    // page fault per object. The answer, the indented form of the whole, is
    // written into a buffer of its size.
    QList<ObjetJson> objets;
    QJsonArray attendus;
    for (quint32 graine = 1; graine <= 1000; ++graine) {
        TirageGraine tirage(graine);
        const auto [objet, ecrit] = DocumentJson(tirage).construire();
        // Only objects under 4096 bytes are held to an exact fit; larger ones are not checked
        // here.
        if (ecrit.size() < 4096)
            QCOMPARE(ecrit.capacity(), ecrit.size());
        // Each object goes in with its seed as the first field.
        objets.append({graine, ecrit});
        attendus.append(objet);
    }
    // The list answer wraps the objects under "objets" beside "status": "ok", keys in sorted order
    // as the comparison below expects.
    const QByteArray corps = reponse_liste("objets", objets).data();
    QCOMPARE(corps, selon_qt(QJsonObject{{QStringLiteral("objets"), attendus},
                                         {QStringLiteral("status"), QStringLiteral("ok")}}));
    // Spare room may be at most the larger of 1% of the body and 4096 bytes: a 2,000,000-byte body
    // may keep 20,000 spare, a 100,000-byte body only 4096.
    QVERIFY2(corps.capacity() - corps.size() <= qMax(corps.size() / 100, qsizetype(4096)),
             qPrintable(QStringLiteral("%1 bytes in %2").arg(corps.size()).arg(corps.capacity())));
}

// No application object is made; these tests need no event loop.
QTEST_APPLESS_MAIN(TestJson)
#include "tst_json.moc"
