// The archive directory seen from a client: listing, download and deletion,
// and the name check that guards the file system (its answers to names in
// request paths stand with the other routing cases, in tst_routage).
#include "archives/archives.h"
#include "archives/repertoire.h"
#include "archives_test.h"
#include "http_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using namespace archives_test;

namespace {

QByteArray cible(const QString &nom)
{
    return "/archives/" + nom.toUtf8();
}

} // namespace

class TestArchives : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void nom_archive_data();
    void nom_archive();
    void liste();
    void liste_repertoire_absent();
    void telechargement();
    void telechargement_absent_data();
    void telechargement_absent();
    void suppression();
    void suppression_repertoire();

private:
    std::unique_ptr<ServeurTest> serveur;
};

void TestArchives::initTestCase()
{
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
}

void TestArchives::init()
{
    QVERIFY(vider_repertoire());
}

void TestArchives::cleanupTestCase()
{
    QDir(REPERTOIRE_ARCHIVES).removeRecursively();
}

void TestArchives::nom_archive_data()
{
    QTest::addColumn<QString>("nom");
    QTest::addColumn<bool>("valide");

    QTest::newRow("minuscules") << NOM_MINUSCULE << true;
    QTest::newRow("majuscules") << NOM_MAJUSCULE << true;
    QTest::newRow("casse melangee") << QStringLiteral("0a1B2c3D4e5F_123456_654321_aAbBcCdDeEfF0099.sql.gz.enc") << true;
    QTest::newRow("vide") << QString() << false;
    QTest::newRow("suffixe") << NOM_MINUSCULE + QStringLiteral(".bak") << false;
    QTest::newRow("prefixe") << QLatin1Char('x') + NOM_MINUSCULE << false;
    QTest::newRow("11 chiffres hex") << NOM_MINUSCULE.mid(1) << false;
    QTest::newRow("13 chiffres hex") << QLatin1Char('0') + NOM_MINUSCULE << false;
    QTest::newRow("15 chiffres hex") << QStringLiteral("0123456789ab_240101_120000_0123456789abcde.sql.gz.enc") << false;
    QTest::newRow("lettre non hex") << QStringLiteral("0123456789ag_240101_120000_0123456789abcdef.sql.gz.enc") << false;
    QTest::newRow("lettre dans la date") << QStringLiteral("0123456789ab_24010a_120000_0123456789abcdef.sql.gz.enc") << false;
    QTest::newRow("fin majuscule") << QStringLiteral("0123456789ab_240101_120000_0123456789abcdef.SQL.GZ.ENC") << false;
    QTest::newRow("fin partielle") << QStringLiteral("0123456789ab_240101_120000_0123456789abcdef.sql.gz") << false;
    QTest::newRow("point quelconque") << QStringLiteral("0123456789ab_240101_120000_0123456789abcdefxsqlxgzxenc") << false;
    QTest::newRow("tiret") << QStringLiteral("0123456789ab-240101_120000_0123456789abcdef.sql.gz.enc") << false;
    QTest::newRow("chiffres arabes") << QStringLiteral("0123456789ab_٢٤٠١٠١_120000_0123456789abcdef.sql.gz.enc") << false;
    QTest::newRow("chiffres pleine chasse") << QStringLiteral("０123456789ab_240101_120000_0123456789abcdef.sql.gz.enc") << false;
    QTest::newRow("remontee") << QStringLiteral("../") + NOM_MINUSCULE << false;
    QTest::newRow("point point") << QStringLiteral("..") << false;
    QTest::newRow("chemin absolu") << chemin(NOM_MINUSCULE) << false;
    QTest::newRow("barre inverse") << QStringLiteral("..\\") + NOM_MINUSCULE << false;
    QTest::newRow("espace final") << NOM_MINUSCULE + QLatin1Char(' ') << false;
    QTest::newRow("espace initial") << QLatin1Char(' ') + NOM_MINUSCULE << false;
    QTest::newRow("NUL final") << NOM_MINUSCULE + QChar(u'\0') << false;
    QTest::newRow("NUL au milieu") << NOM_MINUSCULE.left(20) + QChar(u'\0') + NOM_MINUSCULE.mid(20) << false;
    // "$" alone would also accept a final line feed.
    QTest::newRow("saut de ligne final") << NOM_MINUSCULE + QLatin1Char('\n') << false;
    QTest::newRow("saut de ligne initial") << QLatin1Char('\n') + NOM_MINUSCULE << false;
}

void TestArchives::nom_archive()
{
    QFETCH(QString, nom);
    QFETCH(bool, valide);
    QCOMPARE(nom_archive_est_valide(nom), valide);
}

void TestArchives::liste()
{
    QVERIFY(ecrire(chemin(NOM_MINUSCULE), "0123456789"));
    QVERIFY(ecrire(chemin(NOM_MAJUSCULE), "abc"));
    QVERIFY(QFile::link(chemin(NOM_MINUSCULE), chemin(NOM_LIEN)));
    QVERIFY(ecrire(chemin(QStringLiteral("notes.txt")), "x"));
    QVERIFY(ecrire(chemin(QStringLiteral(".cache")), "x"));
    QVERIFY(ecrire(chemin(QLatin1Char('.') + NOM_AUTRE), "x"));
    QVERIFY(ecrire(chemin(NOM_MINUSCULE + QStringLiteral(".bak")), "x"));
    QVERIFY(ecrire(chemin(NOM_MINUSCULE.mid(1)), "x"));
    QVERIFY(ecrire(chemin(NOM_MINUSCULE.left(43) + QStringLiteral(".SQL.GZ.ENC")), "x"));
    QVERIFY(ecrire(chemin(NOM_AUTRE + QLatin1Char('\n')), "x"));
    QVERIFY(QDir(REPERTOIRE_ARCHIVES).mkdir(QStringLiteral("sous-repertoire")));
    QVERIFY(QDir(REPERTOIRE_ARCHIVES).mkdir(NOM_AUTRE));
    // Links count only when they lead to a regular file.
    QVERIFY(QFile::link(chemin(NOM_AUTRE), chemin(QStringLiteral("aaaaaaaaaaaa_000000_000000_0000000000000000.sql.gz.enc"))));
    QVERIFY(QFile::link(chemin(QStringLiteral("absent")), chemin(QStringLiteral("bbbbbbbbbbbb_000000_000000_0000000000000000.sql.gz.enc"))));

    const QByteArray attendu = QStringLiteral(
        "{\n"
        "    \"archives\": [\n"
        "        {\n"
        "            \"nom\": \"%1\",\n"
        "            \"taille\": 3\n"
        "        },\n"
        "        {\n"
        "            \"nom\": \"%2\",\n"
        "            \"taille\": 10\n"
        "        },\n"
        "        {\n"
        "            \"nom\": \"%3\",\n"
        "            \"taille\": 10\n"
        "        }\n"
        "    ],\n"
        "    \"status\": \"ok\"\n"
        "}\n").arg(NOM_MAJUSCULE, NOM_MINUSCULE, NOM_LIEN).toUtf8();
    const ReponseHttp reponse = serveur->requete("GET", "/archives");
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps, attendu);
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
}

void TestArchives::liste_repertoire_absent()
{
    QVERIFY(QDir(REPERTOIRE_ARCHIVES).removeRecursively());
    const ReponseHttp reponse = serveur->requete("GET", "/archives");
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);
    const QJsonObject corps = reponse.json();
    QCOMPARE(corps.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    QVERIFY(corps.value(QStringLiteral("archives")).isArray());
    QVERIFY(corps.value(QStringLiteral("archives")).toArray().isEmpty());
    QCOMPARE(corps.size(), 2);
}

void TestArchives::telechargement()
{
    // Several megabytes holding every byte value, not a repeating 256-byte run.
    QByteArray contenu(5 * 1024 * 1024 + 7, Qt::Uninitialized);
    for (qsizetype i = 0; i < contenu.size(); ++i)
        contenu[i] = char((i * 31 + (i >> 11)) & 0xff);
    QVERIFY(ecrire(chemin(NOM_MINUSCULE), contenu));

    const ReponseHttp reponse = serveur->requete("GET", cible(NOM_MINUSCULE));
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps.size(), contenu.size());
    QVERIFY(reponse.corps == contenu);
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("application/octet-stream"));
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    QVERIFY(!reponse.aEntete("Content-Disposition"));
    // Reading leaves the archive in place.
    QCOMPARE(lire(chemin(NOM_MINUSCULE)), contenu);
}

void TestArchives::telechargement_absent_data()
{
    QTest::addColumn<QString>("nom");
    QTest::newRow("absente") << NOM_MINUSCULE;
    QTest::newRow("repertoire au nom valide") << NOM_AUTRE;
    QTest::newRow("lien pendant") << NOM_LIEN;
}

void TestArchives::telechargement_absent()
{
    QFETCH(QString, nom);
    QVERIFY(QDir(REPERTOIRE_ARCHIVES).mkdir(NOM_AUTRE));
    QVERIFY(QFile::link(chemin(QStringLiteral("absent")), chemin(NOM_LIEN)));

    const ReponseHttp reponse = serveur->requete("GET", cible(nom));
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 404);
    QCOMPARE(reponse.corps, QByteArray("{\n    \"message\": \"archive introuvable\",\n    \"status\": \"erreur\"\n}\n"));
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
}

void TestArchives::suppression()
{
    QVERIFY(ecrire(chemin(NOM_MINUSCULE), "a supprimer"));
    QVERIFY(ecrire(chemin(NOM_MAJUSCULE), "voisine"));
    QVERIFY(QFile::link(chemin(NOM_MAJUSCULE), chemin(NOM_LIEN)));
    QVERIFY(QFile::link(chemin(QStringLiteral("absent")), chemin(NOM_AUTRE)));
    const QByteArray ok("{\n    \"status\": \"ok\"\n}\n");

    // Twice: the second finds nothing and still succeeds.
    for (int fois = 0; fois < 2; ++fois) {
        const ReponseHttp reponse = serveur->requete("DELETE", cible(NOM_MINUSCULE));
        QVERIFY(reponse.recue);
        QCOMPARE(reponse.statut, 200);
        QCOMPARE(reponse.corps, ok);
        QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
        QVERIFY(!QFileInfo::exists(chemin(NOM_MINUSCULE)));
    }
    QCOMPARE(serveur->requete("GET", cible(NOM_MINUSCULE)).statut, 404);

    // A link goes, the file it leads to stays; a dangling link is an entry too.
    QCOMPARE(serveur->requete("DELETE", cible(NOM_LIEN)).statut, 200);
    QCOMPARE(serveur->requete("DELETE", cible(NOM_AUTRE)).statut, 200);
    QCOMPARE(inventaire(), QStringList{NOM_MAJUSCULE + QStringLiteral(" 7")});
}

void TestArchives::suppression_repertoire()
{
    QVERIFY(QDir(REPERTOIRE_ARCHIVES).mkpath(NOM_AUTRE + QStringLiteral("/contenu")));
    const ReponseHttp reponse = serveur->requete("DELETE", cible(NOM_AUTRE));
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 500);
    QCOMPARE(reponse.corps, QByteArray("{\n    \"message\": \"suppression impossible\",\n    \"status\": \"erreur\"\n}\n"));
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    QVERIFY(QFileInfo(chemin(NOM_AUTRE + QStringLiteral("/contenu"))).isDir());
}

QTEST_GUILESS_MAIN(TestArchives)
#include "tst_archives.moc"
