// The archive directory seen from a client: listing, download and deletion,
// and the name check that guards the file system.
#include "archives/archives.h"
#include "archives/repertoire.h"
#include "http_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

// Valid names; the first two differ only in the case of their hex digits.
const QString NOM_MAJUSCULE = QStringLiteral("0123456789AB_240101_120000_0123456789ABCDEF.sql.gz.enc");
const QString NOM_MINUSCULE = QStringLiteral("0123456789ab_240101_120000_0123456789abcdef.sql.gz.enc");
const QString NOM_LIEN = QStringLiteral("abcdef012345_251231_235959_fedcba9876543210.sql.gz.enc");
const QString NOM_AUTRE = QStringLiteral("ffffffffffff_000000_000000_0000000000000000.sql.gz.enc");

QString chemin(const QString &nom)
{
    return REPERTOIRE_ARCHIVES + QLatin1Char('/') + nom;
}

bool ecrire(const QString &cheminFichier, const QByteArray &contenu)
{
    QFile fichier(cheminFichier);
    return fichier.open(QIODevice::WriteOnly) && fichier.write(contenu) == contenu.size();
}

QByteArray lire(const QString &cheminFichier)
{
    QFile fichier(cheminFichier);
    return fichier.open(QIODevice::ReadOnly) ? fichier.readAll() : QByteArray();
}

// Every entry of the directory, hidden ones included, with its size.
QStringList inventaire()
{
    QStringList entrees;
    const QFileInfoList infos = QDir(REPERTOIRE_ARCHIVES).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : infos)
        entrees << info.fileName() + QLatin1Char(' ') + QString::number(info.isDir() ? -1 : info.size());
    return entrees;
}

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
    void refus_nom_data();
    void refus_nom();

private:
    std::unique_ptr<ServeurTest> serveur;
    // A file with a valid name just outside the archive directory: what a
    // traversal would reach.
    const QString horsRepertoire = QFileInfo(REPERTOIRE_ARCHIVES).absolutePath() + QLatin1Char('/') + NOM_AUTRE;
};

void TestArchives::initTestCase()
{
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
    QVERIFY(ecrire(horsRepertoire, "hors du répertoire"));
}

void TestArchives::init()
{
    QDir repertoire(REPERTOIRE_ARCHIVES);
    QVERIFY(repertoire.removeRecursively());
    QVERIFY(repertoire.mkpath(QStringLiteral(".")));
}

void TestArchives::cleanupTestCase()
{
    QDir(REPERTOIRE_ARCHIVES).removeRecursively();
    QFile::remove(horsRepertoire);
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
    // The route takes every method and none changes the answer.
    for (const QByteArray methode : {"GET", "POST", "DELETE", "OPTIONS"}) {
        const ReponseHttp reponse = serveur->requete(methode, "/archives");
        QVERIFY2(reponse.recue, methode.constData());
        QCOMPARE(reponse.statut, 200);
        QCOMPARE(reponse.corps, attendu);
        QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    }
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

void TestArchives::refus_nom_data()
{
    // The name as it stands in the request target.
    QTest::addColumn<QByteArray>("nom");
    QTest::addColumn<int>("statut");   // 400 from the handlers, 404 when no route takes it

    const QByteArray valide = NOM_MINUSCULE.toUtf8();
    const QByteArray autre = NOM_AUTRE.toUtf8();
    QTest::newRow("suffixe") << valide + ".bak" << 400;
    QTest::newRow("11 chiffres hex") << valide.mid(1) << 400;
    QTest::newRow("fin majuscule") << valide.left(43) + ".SQL.GZ.ENC" << 400;
    QTest::newRow("point point") << QByteArray("..") << 400;
    QTest::newRow("point point encode") << QByteArray("%2E%2E") << 400;
    QTest::newRow("barre encodee") << "..%2F" + autre << 404;
    QTest::newRow("barre encodee minuscule") << "..%2f" + autre << 404;
    QTest::newRow("double encodage") << "..%252F" + autre << 400;
    QTest::newRow("barre inverse") << "..%5C" + autre << 400;
    QTest::newRow("chemin absolu") << "%2Fetc%2F" + valide << 404;
    QTest::newRow("NUL final") << valide + "%00" << 400;
    QTest::newRow("NUL puis suffixe") << valide + "%00.txt" << 400;
    QTest::newRow("espace encode") << valide + "%20" << 400;
    QTest::newRow("saut de ligne encode") << valide + "%0A" << 400;
    QTest::newRow("demande") << QByteArray("demande") << 400;
    // "/", plain or encoded, splits the decoded path: no archive route takes it.
    QTest::newRow("barre") << "../" + autre << 404;
}

void TestArchives::refus_nom()
{
    QFETCH(QByteArray, nom);
    QFETCH(int, statut);
    // Everything a wrong name could reach, inside and just outside the directory.
    QVERIFY(ecrire(chemin(NOM_MINUSCULE), "archive"));
    QVERIFY(ecrire(chemin(NOM_MINUSCULE + QStringLiteral(".bak")), "suffixe"));
    QVERIFY(ecrire(chemin(NOM_MINUSCULE.mid(1)), "court"));
    QVERIFY(ecrire(chemin(NOM_MINUSCULE + QLatin1Char('\n')), "saut"));
    const QStringList avant = inventaire();
    const QByteArray dehors = lire(horsRepertoire);
    QVERIFY(!dehors.isEmpty());

    const QByteArray refus("{\n    \"message\": \"nom d'archive invalide\",\n    \"status\": \"erreur\"\n}\n");
    for (const QByteArray methode : {"GET", "DELETE"}) {
        const ReponseHttp reponse = serveur->requete(methode, "/archives/" + nom);
        QVERIFY2(reponse.recue, methode.constData());
        QCOMPARE(reponse.statut, statut);
        QCOMPARE(reponse.corps, statut == 400 ? refus : QByteArray());
    }
    QCOMPARE(inventaire(), avant);
    QCOMPARE(lire(horsRepertoire), dehors);
}

QTEST_GUILESS_MAIN(TestArchives)
#include "tst_archives.moc"
