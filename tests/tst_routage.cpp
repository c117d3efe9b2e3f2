// Which route takes a request, seen from a client: for each method and path
// the exact status and body, with the router's own empty 404 where no rule
// takes it, and nothing written by any of them. The archive directory holds
// files that a wrong name could reach, and a file with a valid name waits just
// outside it; circuit 12 and the backup flag stand ready for a request that a
// wrong route would obey.
#include "archives/repertoire.h"
#include "archives_test.h"
#include "base_test.h"
#include "http_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using namespace archives_test;

namespace {

const QByteArray OK("{\n    \"status\": \"ok\"\n}\n");
const QByteArray NOM_REFUSE("{\n    \"message\": \"nom d'archive invalide\",\n    \"status\": \"erreur\"\n}\n");
const QByteArray CONSIGNE("{\"consigne\": 40}");
const QByteArray DEPUIS("?depuis=2024-05-01%2000:00:00");

// A file with a valid name just outside the archive directory: what a
// traversal would reach.
QString hors_repertoire()
{
    return QFileInfo(REPERTOIRE_ARCHIVES).absolutePath() + QLatin1Char('/') + NOM_AUTRE;
}

// What a request could change besides the writes the journal records.
QStringList etat()
{
    return base_test::lignes_systeme() + inventaire() + QStringList{QString::fromUtf8(lire(hors_repertoire()))};
}

} // namespace

class TestRoutage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void routage_data();
    void routage();

private:
    std::unique_ptr<ServeurTest> serveur;
};

void TestRoutage::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_routage"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    const QString journal = base_test::creer_journal_ecritures();
    QVERIFY2(journal.isEmpty(), qPrintable(journal));
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Circuits (Cle_primaire, Nom, New_consigne, Old_consigne, Validation_cdes_events) VALUES "
        "(12, 'Feux de pont', 55, 44, 7)"));
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);

    QVERIFY(vider_repertoire());
    QVERIFY(ecrire(chemin(NOM_MINUSCULE), "archive"));
    QVERIFY(ecrire(chemin(NOM_MINUSCULE + QStringLiteral(".bak")), "suffixe"));
    QVERIFY(ecrire(chemin(NOM_MINUSCULE.mid(1)), "court"));
    QVERIFY(ecrire(chemin(NOM_MINUSCULE + QLatin1Char('\n')), "saut"));
    QVERIFY(ecrire(hors_repertoire(), "hors du répertoire"));
}

void TestRoutage::init()
{
    const QString erreur = base_test::vider_journal_ecritures();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

void TestRoutage::cleanupTestCase()
{
    QDir(REPERTOIRE_ARCHIVES).removeRecursively();
    QFile::remove(hors_repertoire());
}

void TestRoutage::routage_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QByteArray>("corps");     // of the request
    QTest::addColumn<int>("statut");
    QTest::addColumn<QByteArray>("attendu");   // the exact body; 404 with none: the router's own

    const auto cas = [](const char *methode, const QByteArray &cible, int statut, const QByteArray &attendu,
                        const QByteArray &corps = {}) {
        QTest::addRow("%s %s", methode, cible.constData()) << QByteArray(methode) << cible << corps << statut << attendu;
    };

    // Liveness answers whatever the method and the query.
    for (const char *methode : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"})
        cas(methode, "/ping", 200, OK);
    cas("GET", "/ping?x=1&type=circuits", 200, OK);

    // Paths that no rule takes.
    cas("GET", "/ping/", 404, {});
    cas("GET", "/inconnu", 404, {});
    cas("GET", "/tableaux", 404, {});
    cas("GET", "/PING", 404, {});
    cas("HEAD", "/inconnue", 404, {});

    // The alert feed takes GET only, and its path exactly.
    for (const char *methode : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"})
        cas(methode, "/alertes" + DEPUIS, 404, {});
    cas("HEAD", "/alertes", 404, {});
    cas("GET", "/alertes/" + DEPUIS, 404, {});

    // The circuit command takes PATCH with a signed run of digits for key,
    // here with a body it would obey.
    for (const QByteArray cle : {"abc", "1.5", "12a", "-", ""})
        cas("PATCH", "/elements/circuit/" + cle, 404, {}, CONSIGNE);
    for (const char *methode : {"GET", "POST", "PUT"})
        cas(methode, "/elements/circuit/12", 404, {}, CONSIGNE);

    // The listing takes every method and none changes the answer; only the
    // valid name is listed.
    const QByteArray liste = QStringLiteral(
        "{\n"
        "    \"archives\": [\n"
        "        {\n"
        "            \"nom\": \"%1\",\n"
        "            \"taille\": 7\n"
        "        }\n"
        "    ],\n"
        "    \"status\": \"ok\"\n"
        "}\n").arg(NOM_MINUSCULE).toUtf8();
    for (const char *methode : {"GET", "POST", "DELETE", "OPTIONS"})
        cas(methode, "/archives", 200, liste);

    // "/archives/demande" takes POST only: GET and DELETE reach the archive
    // routes, which refuse the name (below); no route takes the others.
    for (const char *methode : {"PUT", "PATCH", "OPTIONS"})
        cas(methode, "/archives/demande", 404, {});

    // An archive name as it stands in the request target, for download and
    // deletion: 400 from the name check, or 404 when "/", plain or encoded,
    // splits the decoded path and no archive route takes it.
    const QByteArray valide = NOM_MINUSCULE.toUtf8();
    const QByteArray autre = NOM_AUTRE.toUtf8();
    const QList<std::pair<QByteArray, int>> noms = {
        {valide + ".bak", 400},                 // suffix
        {valide.mid(1), 400},                   // 11 hex digits
        {valide.left(43) + ".SQL.GZ.ENC", 400}, // upper-case ending
        {"..", 400},
        {"%2E%2E", 400},
        {"..%2F" + autre, 404},
        {"..%2f" + autre, 404},
        {"..%252F" + autre, 400},               // encoded twice
        {"..%5C" + autre, 400},                 // backslash
        {"%2Fetc%2F" + valide, 404},            // absolute path
        {valide + "%00", 400},
        {valide + "%00.txt", 400},
        {valide + "%20", 400},
        {valide + "%0A", 400},
        {"demande", 400},
        {"../" + autre, 404},
    };
    for (const auto &[nom, statut] : noms) {
        for (const char *methode : {"GET", "DELETE"})
            cas(methode, "/archives/" + nom, statut, statut == 400 ? NOM_REFUSE : QByteArray());
    }
}

void TestRoutage::routage()
{
    QFETCH(QByteArray, methode);
    QFETCH(QByteArray, cible);
    QFETCH(QByteArray, corps);
    QFETCH(int, statut);
    QFETCH(QByteArray, attendu);

    const QStringList avant = etat();
    const ReponseHttp reponse = serveur->requete(methode, cible, corps);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, statut);
    QCOMPARE(reponse.corps, attendu);
    if (statut == 404 && attendu.isEmpty()) {
        QVERIFY(est_404_du_routeur(reponse));
    } else {
        // A handler's answer: the library's own type for a body like this
        // one, and withCors's header alone.
        QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
        QCOMPARE(reponse.entete("Content-Type"), QByteArray("text/plain"));
        QVERIFY(!reponse.aEntete("Access-Control-Allow-Origin"));
    }
    QCOMPARE(base_test::ecritures(), QStringList());
    QCOMPARE(etat(), avant);
}

QTEST_GUILESS_MAIN(TestRoutage)
#include "tst_routage.moc"
