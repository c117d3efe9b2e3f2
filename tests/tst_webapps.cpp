// The Signal K web apps installed beside the service, as a browser and a
// Signal K client get them: each app's public folder at "/<name>/", the list
// at /skServer/webapps, apps installed and removed while the service runs,
// and nothing read outside an app's folder whatever the path says.
#include "http_test.h"
#include "signalk/applis_web.h"
#include "tableau/tableau.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

const QByteArray SECRET = "SECRET-HORS-DES-APPLIS";

bool ecrire(const QString &chemin, const QByteArray &octets)
{
    QDir().mkpath(QFileInfo(chemin).path());
    QFile fichier(chemin);
    return fichier.open(QIODevice::WriteOnly | QIODevice::Truncate) && fichier.write(octets) == octets.size();
}

QByteArray lire(const QString &chemin)
{
    QFile fichier(chemin);
    return fichier.open(QIODevice::ReadOnly) ? fichier.readAll() : QByteArray();
}

QJsonObject paquet(const QString &nom, const QStringList &motsCles, const QString &version = QStringLiteral("1.0.0"))
{
    return QJsonObject{
        {QStringLiteral("name"), nom},
        {QStringLiteral("version"), version},
        {QStringLiteral("description"), QStringLiteral("essai ") + nom},
        {QStringLiteral("keywords"), QJsonArray::fromStringList(motsCles)},
        {QStringLiteral("signalk"), QJsonObject{{QStringLiteral("displayName"), nom.toUpper()},
                                                {QStringLiteral("appIcon"), QStringLiteral("icone.png")}}},
    };
}

// A package in `dossier` (its folder): package.json and public/index.html.
bool installer(const QString &dossier, const QJsonObject &contenu, bool avecPublic = true)
{
    return ecrire(dossier + QStringLiteral("/package.json"), QJsonDocument(contenu).toJson())
        && (!avecPublic || ecrire(dossier + QStringLiteral("/public/index.html"),
                                  "<!doctype html><title>" + contenu.value(QStringLiteral("name")).toString().toUtf8()
                                      + "</title>\n"));
}

const QStringList MOT_CLE = {QStringLiteral("signalk-webapp"), QStringLiteral("signalk-category-instruments")};

} // namespace

class TestWebapps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fichiers_data();
    void fichiers();
    void etiquettes();
    void head();
    void grand_fichier();
    void liste();
    void refus_journalises();
    void hors_du_dossier_data();
    void hors_du_dossier();
    void fifo_jamais_ouverte();
    void routes_jamais_cachees_data();
    void routes_jamais_cachees();
    void installation_pendant_le_service();

private:
    QString modules() const { return racine_.filePath(QStringLiteral("applis/node_modules")); }
    QString cadran() const { return modules() + QStringLiteral("/@essai/cadran/public"); }

    QTemporaryDir racine_;
    std::unique_ptr<ServeurTest> serveur_;
    QStringList journal_;
    QByteArray grand_;
};

void TestWebapps::initTestCase()
{
    QVERIFY(racine_.isValid());
    // Outside the apps directory: never served.
    QVERIFY(ecrire(racine_.filePath(QStringLiteral("secret.txt")), SECRET));
    QVERIFY(installer(racine_.filePath(QStringLiteral("ailleurs/dehors")), paquet(QStringLiteral("dehors"), MOT_CLE)));

    // A scoped app with a bit of everything.
    QVERIFY(installer(modules() + QStringLiteral("/@essai/cadran"), paquet(QStringLiteral("@essai/cadran"), MOT_CLE)));
    QVERIFY(ecrire(cadran() + QStringLiteral("/app.js"), "console.log('cadran');\n"));
    QVERIFY(ecrire(cadran() + QStringLiteral("/style.css"), "body { color: red; }\n"));
    QVERIFY(ecrire(cadran() + QStringLiteral("/icone.png"), QByteArray("\x89PNG\r\n\x1a\n\0\0", 10)));
    QVERIFY(ecrire(cadran() + QStringLiteral("/module.wasm"), QByteArray("\0asm\1\0\0\0", 8)));
    QVERIFY(ecrire(cadran() + QStringLiteral("/police.woff2"), "wOF2"));
    QVERIFY(ecrire(cadran() + QStringLiteral("/site.webmanifest"), "{}"));
    QVERIFY(ecrire(cadran() + QStringLiteral("/sous/index.html"), "<p>sous</p>\n"));
    QVERIFY(ecrire(cadran() + QStringLiteral("/sous/page.html"), "<p>page</p>\n"));
    QVERIFY(ecrire(cadran() + QStringLiteral("/nom avec espace.js"), "1;\n"));
    QVERIFY(ecrire(cadran() + QStringLiteral("/.cache"), SECRET));
    QVERIFY(QFile::link(QStringLiteral("app.js"), cadran() + QStringLiteral("/lien-interne.js")));
    QVERIFY(QFile::link(racine_.filePath(QStringLiteral("secret.txt")), cadran() + QStringLiteral("/fuite.txt")));
    QVERIFY(QFile::link(racine_.path(), cadran() + QStringLiteral("/dossier-fuite")));
    // Beside the public folder, under a name that starts like it.
    QVERIFY(ecrire(modules() + QStringLiteral("/@essai/cadran/public2/secret.txt"), SECRET));
    QVERIFY(QFile::link(QStringLiteral("../public2/secret.txt"), cadran() + QStringLiteral("/voisin.txt")));
    QVERIFY(ecrire(modules() + QStringLiteral("/@essai/cadran/package-prive.txt"), SECRET));
    grand_.resize(3 * 1024 * 1024 + 17);
    QRandomGenerator generateur(23);
    for (char &octet : grand_)
        octet = char(generateur.generate());
    QVERIFY(ecrire(cadran() + QStringLiteral("/grand.bin"), grand_));
    QVERIFY(::mkfifo(QFile::encodeName(cadran() + QStringLiteral("/fifo")).constData(), 0600) == 0);

    QVERIFY(installer(modules() + QStringLiteral("/@signalk/instruments"),
                      paquet(QStringLiteral("@signalk/instruments"), MOT_CLE)));
    QVERIFY(installer(modules() + QStringLiteral("/simple"), paquet(QStringLiteral("simple"), MOT_CLE)));
    // Not apps: a library, npm's own folders.
    QVERIFY(installer(modules() + QStringLiteral("/bibliotheque"),
                      paquet(QStringLiteral("bibliotheque"), {QStringLiteral("signalk")})));
    QVERIFY(installer(modules() + QStringLiteral("/.cache-npm"), paquet(QStringLiteral(".cache-npm"), MOT_CLE)));
    // Apps that are refused, each with a line in the log.
    QVERIFY(installer(modules() + QStringLiteral("/tableau"), paquet(QStringLiteral("tableau"), MOT_CLE)));
    QVERIFY(installer(modules() + QStringLiteral("/elements"), paquet(QStringLiteral("elements"), MOT_CLE)));
    QVERIFY(QFile::link(racine_.filePath(QStringLiteral("ailleurs/dehors")), modules() + QStringLiteral("/dehors")));
    QVERIFY(installer(modules() + QStringLiteral("/sans-public"), paquet(QStringLiteral("sans-public"), MOT_CLE), false));
    QVERIFY(installer(modules() + QStringLiteral("/autre-nom"), paquet(QStringLiteral("vrai-nom"), MOT_CLE)));
    QVERIFY(installer(modules() + QStringLiteral("/public-dehors"), paquet(QStringLiteral("public-dehors"), MOT_CLE),
                      false));
    QVERIFY(QFile::link(racine_.filePath(QStringLiteral("ailleurs/dehors/public")),
                        modules() + QStringLiteral("/public-dehors/public")));

    CaptureJournal capture;
    configurer_applis_web(racine_.filePath(QStringLiteral("applis")));
    for (const auto &[type, texte] : capture.messages())
        journal_.append(texte);
    serveur_ = std::make_unique<ServeurTest>();
    QVERIFY(serveur_->port() != 0);
}

void TestWebapps::fichiers_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<int>("statut");
    QTest::addColumn<QString>("fichier"); // under the apps' node_modules, for a 200
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("emplacement"); // Location of a redirection

    const auto cas = [](const QByteArray &cible, int statut, const QString &fichier, const QByteArray &type = {},
                        const QByteArray &emplacement = {}) {
        QTest::addRow("%s", cible.constData()) << cible << statut << fichier << type << emplacement;
    };
    const QByteArray html = "text/html; charset=utf-8";
    const QString index = QStringLiteral("@essai/cadran/public/index.html");
    cas("/@essai/cadran/", 200, index, html);
    cas("/@essai/cadran/?x=1", 200, index, html);
    cas("/@essai/cadran/index.html", 200, index, html);
    cas("/@essai/cadran/app.js", 200, QStringLiteral("@essai/cadran/public/app.js"),
        "application/javascript; charset=utf-8");
    cas("/@essai/cadran/style.css", 200, QStringLiteral("@essai/cadran/public/style.css"), "text/css; charset=utf-8");
    cas("/@essai/cadran/icone.png", 200, QStringLiteral("@essai/cadran/public/icone.png"), "image/png");
    cas("/@essai/cadran/module.wasm", 200, QStringLiteral("@essai/cadran/public/module.wasm"), "application/wasm");
    cas("/@essai/cadran/police.woff2", 200, QStringLiteral("@essai/cadran/public/police.woff2"), "font/woff2");
    cas("/@essai/cadran/site.webmanifest", 200, QStringLiteral("@essai/cadran/public/site.webmanifest"),
        "application/manifest+json");
    cas("/@essai/cadran/nom%20avec%20espace.js", 200, QStringLiteral("@essai/cadran/public/nom avec espace.js"),
        "application/javascript; charset=utf-8");
    // A link that stays in the folder is followed.
    cas("/@essai/cadran/lien-interne.js", 200, QStringLiteral("@essai/cadran/public/app.js"),
        "application/javascript; charset=utf-8");
    cas("/@essai/cadran/sous/", 200, QStringLiteral("@essai/cadran/public/sous/index.html"), html);
    cas("/@essai/cadran/sous/page.html", 200, QStringLiteral("@essai/cadran/public/sous/page.html"), html);
    cas("/%40essai/cadran/app.js", 200, QStringLiteral("@essai/cadran/public/app.js"),
        "application/javascript; charset=utf-8");
    cas("/@signalk/instruments/", 200, QStringLiteral("@signalk/instruments/public/index.html"), html);
    cas("/simple/", 200, QStringLiteral("simple/public/index.html"), html);
    // An app's and a folder's address without their slash: the app's
    // relative links need it.
    cas("/@essai/cadran", 301, {}, {}, "/@essai/cadran/");
    cas("/@essai/cadran?x=1&y=%20", 301, {}, {}, "/@essai/cadran/?x=1&y=%20");
    cas("/simple", 301, {}, {}, "/simple/");
    cas("/@essai/cadran/sous", 301, {}, {}, "/@essai/cadran/sous/");
    // Under an app: its own 404.
    cas("/@essai/cadran/inconnu.js", 404, {});
    cas("/@essai/cadran/app.js/", 404, {});
}

// Each file of an app's public folder, byte for byte, with its type by its
// extension, and the headers of a page that runs its own scripts: no
// security policy of the dashboard's, the type never sniffed.
void TestWebapps::fichiers()
{
    QFETCH(QByteArray, cible);
    QFETCH(int, statut);
    QFETCH(QString, fichier);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, emplacement);

    const ReponseHttp reponse = serveur_->requete("GET", cible);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, statut);
    QCOMPARE(reponse.entete("Location"), emplacement);
    QCOMPARE(reponse.entete("X-Content-Type-Options"), QByteArray("nosniff"));
    QVERIFY(!reponse.aEntete("Content-Security-Policy"));
    if (statut == 200) {
        QCOMPARE(reponse.corps, lire(modules() + QLatin1Char('/') + fichier));
        QCOMPARE(reponse.entete("Content-Type"), type);
        QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-cache"));
        QVERIFY(reponse.entete("ETag").startsWith('"'));
    } else {
        QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
        QVERIFY(!reponse.aEntete("ETag"));
    }
}

// A browser that holds the file gets 304 without a body; a file rewritten
// gets a new tag and is sent again.
void TestWebapps::etiquettes()
{
    const QString chemin = cadran() + QStringLiteral("/change.js");
    QVERIFY(ecrire(chemin, "var v = 1;\n"));
    const ReponseHttp premiere = serveur_->requete("GET", "/@essai/cadran/change.js");
    QCOMPARE(premiere.statut, 200);
    const QByteArray etiquette = premiere.entete("ETag");
    QVERIFY(etiquette.size() > 10);
    for (const QByteArray &valeur : {etiquette, "W/" + etiquette, "\"autre\", " + etiquette, QByteArray("*")}) {
        const ReponseHttp seconde = serveur_->requete("GET", "/@essai/cadran/change.js", {}, {{"If-None-Match", valeur}});
        QCOMPARE(seconde.statut, 304);
        QCOMPARE(seconde.corps, QByteArray());
        QCOMPARE(seconde.entete("ETag"), etiquette);
        QCOMPARE(seconde.entete("Cache-Control"), QByteArray("no-cache"));
    }
    QCOMPARE(serveur_->requete("GET", "/@essai/cadran/change.js", {}, {{"If-None-Match", "\"autre\""}}).statut, 200);

    QVERIFY(ecrire(chemin, "var v = 22;\n"));
    const ReponseHttp apres = serveur_->requete("GET", "/@essai/cadran/change.js", {}, {{"If-None-Match", etiquette}});
    QCOMPARE(apres.statut, 200);
    QCOMPARE(apres.corps, QByteArray("var v = 22;\n"));
    QVERIFY(apres.entete("ETag") != etiquette);
}

// HEAD: the headers of GET, the length included, and no body.
void TestWebapps::head()
{
    for (const QByteArray cible : {"/@essai/cadran/", "/@essai/cadran/app.js", "/@essai/cadran/grand.bin",
                                   "/@essai/cadran", "/@essai/cadran/inconnu.js", "/skServer/webapps"}) {
        const QString ecart =
            ecart_head(serveur_->requete("GET", cible), serveur_->requete("HEAD", cible));
        QVERIFY2(ecart.isEmpty(), qPrintable(QString::fromLatin1(cible) + QStringLiteral(": ") + ecart));
    }
}

// A file larger than the socket's buffers arrives whole and exact, then the
// connection serves the next request.
void TestWebapps::grand_fichier()
{
    const ReponseHttp reponse = serveur_->requete("GET", "/@essai/cadran/grand.bin");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("application/octet-stream"));
    QCOMPARE(reponse.entete("Content-Length"), QByteArray::number(grand_.size()));
    QVERIFY(reponse.corps == grand_);
    QCOMPARE(serveur_->requete("GET", "/@essai/cadran/app.js").statut, 200);
}

// The apps' package.json, whole, as the reference server lists them:
// @signalk's first; what is not served is not listed.
void TestWebapps::liste()
{
    const ReponseHttp reponse = serveur_->requete("GET", "/skServer/webapps");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("application/json"));
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    QJsonParseError erreur;
    const QJsonDocument document = QJsonDocument::fromJson(reponse.corps, &erreur);
    QVERIFY2(erreur.error == QJsonParseError::NoError && document.isArray(), reponse.corps.constData());
    const QJsonArray liste = document.array();
    QStringList noms;
    for (const QJsonValue &appli : liste)
        noms.append(appli.toObject().value(QStringLiteral("name")).toString());
    QCOMPARE(noms, (QStringList{QStringLiteral("@signalk/instruments"), QStringLiteral("@essai/cadran"),
                                QStringLiteral("simple")}));
    QCOMPARE(liste.at(1).toObject(), paquet(QStringLiteral("@essai/cadran"), MOT_CLE));
    // Open, like the apps' files.
    QCOMPARE(serveur_->requete("POST", "/skServer/webapps").statut, 404);
}

// Each app refused says why, once, at the reading of the directory.
void TestWebapps::refus_journalises()
{
    for (const QString &attendu : {
             QStringLiteral("Application Signal K \"tableau\" non servie : son nom est celui d'une route du service"),
             QStringLiteral("Application Signal K \"elements\" non servie : son nom est celui d'une route du service"),
             QStringLiteral("Application Signal K \"dehors\" non servie : son dossier mène hors de "),
             QStringLiteral("Application Signal K \"sans-public\" non servie : pas de dossier public dans le paquet"),
             QStringLiteral("Application Signal K \"public-dehors\" non servie : pas de dossier public dans le paquet"),
             QStringLiteral("Application Signal K \"autre-nom\" non servie : son package.json porte un autre nom"),
         }) {
        QCOMPARE(std::count_if(journal_.begin(), journal_.end(), [&](const QString &l) { return l.startsWith(attendu); }),
                 1);
    }
    QVERIFY(journal_.contains(
        QStringLiteral("Applications Signal K servies : @signalk/instruments 1.0.0, @essai/cadran 1.0.0, simple 1.0.0")));
    QVERIFY(std::none_of(journal_.begin(), journal_.end(), [](const QString &l) { return l.contains("bibliotheque"); }));

    // Read again, the same directory says nothing new.
    CaptureJournal capture;
    configurer_applis_web(racine_.filePath(QStringLiteral("applis")));
    QCOMPARE(capture.messages().size(), 0);
}

void TestWebapps::hors_du_dossier_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<bool>("routeur"); // no app by that name: the router's own 404

    const auto cas = [](const QByteArray &cible, bool routeur) { QTest::newRow(cible.constData()) << cible << routeur; };
    cas("/@essai/cadran/../../../../secret.txt", false);
    cas("/@essai/cadran/sous/../../../../../secret.txt", false);
    cas("/@essai/cadran/%2e%2e/%2e%2e/%2e%2e/%2e%2e/secret.txt", false);
    cas("/@essai/cadran/%2E%2E/package-prive.txt", false);
    cas("/@essai/cadran/..%2F..%2F..%2F..%2Fsecret.txt", false);
    cas("/@essai/cadran/%2e%2e%2fpackage-prive.txt", false);
    cas("/@essai/cadran/..\\package-prive.txt", false);
    cas("/@essai/cadran/..%5Cpackage-prive.txt", false);
    cas("/@essai/cadran/sous%2fpage.html", false);
    cas("/@essai/cadran//etc/passwd", false);
    cas("/@essai/cadran/app.js%00.html", false);
    cas("/@essai/cadran/.cache", false);
    cas("/@essai/cadran/%2ecache", false);
    cas("/@essai/cadran/./app.js", false);
    // Links out of the folder, even to a folder that starts like it.
    cas("/@essai/cadran/fuite.txt", false);
    cas("/@essai/cadran/voisin.txt", false);
    cas("/@essai/cadran/dossier-fuite/secret.txt", false);
    cas("/@essai/cadran/dossier-fuite/", false);
    // The package's own files beside its public folder.
    cas("/@essai/cadran/package.json", false);
    // Names that are no app's.
    cas("/@essai/%2e%2e/%2e%2e/secret.txt", true);
    cas("/@essai/..%2f..%2fsecret.txt", true);
    cas("/%2e%2e/secret.txt", true);
    cas("/@essai/", true);
    cas("/@essai", true);
    cas("/@essai/cadran%2fapp.js", true);
    cas("/dehors/", true);
    cas("/dehors/index.html", true);
    cas("/public-dehors/", true);
    cas("/sans-public/", true);
    cas("/autre-nom/", true);
    cas("/vrai-nom/", true);
    cas("/bibliotheque/", true);
    cas("/bibliotheque/index.html", true);
    cas("/.cache-npm/", true);
    cas("/node_modules/simple/public/index.html", true);
}

// Whatever the path says, nothing outside an app's public folder is read.
void TestWebapps::hors_du_dossier()
{
    QFETCH(QByteArray, cible);
    QFETCH(bool, routeur);

    for (const QByteArray methode : {"GET", "HEAD"}) {
        const ReponseHttp reponse = serveur_->requete(methode, cible);
        QVERIFY(reponse.recue);
        QCOMPARE(reponse.statut, 404);
        QVERIFY(!reponse.corps.contains(SECRET));
        QVERIFY(!reponse.corps.contains("<title>"));
        if (routeur && methode == "GET")
            QVERIFY(est_404_du_routeur(reponse));
    }
}

// A FIFO in an app's folder is never opened (it would wait for a writer,
// with the whole service behind it).
void TestWebapps::fifo_jamais_ouverte()
{
    const ReponseHttp reponse = envoyer_http(serveur_->port(), "GET", "/@essai/cadran/fifo", {}, 10000);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 404);
    QCOMPARE(serveur_->requete("GET", "/@essai/cadran/app.js").statut, 200);
}

void TestWebapps::routes_jamais_cachees_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<int>("statut");

    // The service's routes keep their answers with apps installed, those
    // named after them included.
    QTest::newRow("ping") << QByteArray("GET") << QByteArray("/ping") << 200;
    QTest::newRow("tableau") << QByteArray("GET") << QByteArray("/tableau/") << 200;
    QTest::newRow("tableau, fichier") << QByteArray("GET") << QByteArray("/tableau/app.js") << 200;
    QTest::newRow("racine") << QByteArray("GET") << QByteArray("/") << 302;
    QTest::newRow("signalk") << QByteArray("GET") << QByteArray("/signalk") << 200;
    QTest::newRow("flux sans WebSocket") << QByteArray("GET") << QByteArray("/flux") << 426;
    // An app's methods are GET and HEAD; others get the router's 404.
    QTest::newRow("POST dans une appli") << QByteArray("POST") << QByteArray("/@essai/cadran/app.js") << 404;
    QTest::newRow("DELETE dans une appli") << QByteArray("DELETE") << QByteArray("/simple/") << 404;
    // Paths under a route's name that no route takes stay unknown.
    QTest::newRow("elements, fichier") << QByteArray("GET") << QByteArray("/elements/index.html") << 404;
    QTest::newRow("inconnu") << QByteArray("GET") << QByteArray("/inconnu") << 404;
}

void TestWebapps::routes_jamais_cachees()
{
    QFETCH(QByteArray, methode);
    QFETCH(QByteArray, cible);
    QFETCH(int, statut);

    const ReponseHttp reponse = serveur_->requete(methode, cible);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, statut);
    QVERIFY(!reponse.corps.contains("<title>tableau</title>"));
    QVERIFY(!reponse.corps.contains("<title>elements</title>"));
    if (statut == 404)
        QVERIFY(est_404_du_routeur(reponse));
}

// npm installs, upgrades and removes apps while the service runs: the next
// request sees it, without a restart.
void TestWebapps::installation_pendant_le_service()
{
    const auto noms = [this] {
        QStringList resultat;
        for (const QJsonValue &appli : QJsonDocument::fromJson(serveur_->requete("GET", "/skServer/webapps").corps).array())
            resultat.append(appli.toObject().value(QStringLiteral("name")).toString() + QLatin1Char(' ')
                            + appli.toObject().value(QStringLiteral("version")).toString());
        return resultat;
    };
    QCOMPARE(serveur_->requete("GET", "/@essai/nouvelle/").statut, 404);
    QCOMPARE(serveur_->requete("GET", "/@neuve/appli/").statut, 404);

    // Into a scope folder that exists, then into a new one.
    QVERIFY(installer(modules() + QStringLiteral("/@essai/nouvelle"), paquet(QStringLiteral("@essai/nouvelle"), MOT_CLE)));
    QCOMPARE(serveur_->requete("GET", "/@essai/nouvelle/").statut, 200);
    QVERIFY(installer(modules() + QStringLiteral("/@neuve/appli"), paquet(QStringLiteral("@neuve/appli"), MOT_CLE)));
    QCOMPARE(serveur_->requete("GET", "/@neuve/appli/").statut, 200);
    QVERIFY(noms().contains(QStringLiteral("@neuve/appli 1.0.0")));

    // Upgraded in place: npm rewrites its lock file.
    QVERIFY(installer(modules() + QStringLiteral("/@neuve/appli"),
                      paquet(QStringLiteral("@neuve/appli"), MOT_CLE, QStringLiteral("2.0.0"))));
    QVERIFY(ecrire(modules() + QStringLiteral("/.package-lock.json"), "{}"));
    QVERIFY(noms().contains(QStringLiteral("@neuve/appli 2.0.0")));

    // Removed.
    QVERIFY(QDir(modules() + QStringLiteral("/@essai/nouvelle")).removeRecursively());
    QVERIFY(QDir(modules() + QStringLiteral("/@neuve")).removeRecursively());
    QCOMPARE(serveur_->requete("GET", "/@essai/nouvelle/").statut, 404);
    QCOMPARE(serveur_->requete("GET", "/@neuve/appli/").statut, 404);
    QVERIFY(!noms().join(QLatin1Char(' ')).contains(QStringLiteral("nouvelle")));
    QCOMPARE(serveur_->requete("GET", "/@essai/cadran/").statut, 200);

    // A reading of folders changed moments ago is done again at each
    // request; once they are older, only their modification times are
    // compared: a new package, in a new folder or in a scope's, is seen.
    const auto vieillir = [this] {
        const struct timespec autrefois[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
        for (const QString &chemin : {racine_.filePath(QStringLiteral("applis")), modules(),
                                      modules() + QStringLiteral("/.package-lock.json"),
                                      modules() + QStringLiteral("/@essai"), modules() + QStringLiteral("/@signalk")}) {
            if (::utimensat(AT_FDCWD, QFile::encodeName(chemin).constData(), autrefois, 0) != 0)
                return false;
        }
        return true;
    };
    QVERIFY(vieillir());
    QVERIFY(!noms().join(QLatin1Char(' ')).contains(QStringLiteral("tardive")));
    QVERIFY(installer(modules() + QStringLiteral("/tardive"), paquet(QStringLiteral("tardive"), MOT_CLE)));
    QVERIFY(noms().contains(QStringLiteral("tardive 1.0.0")));
    QCOMPARE(serveur_->requete("GET", "/tardive/").statut, 200);
    QVERIFY(vieillir());
    QVERIFY(!noms().join(QLatin1Char(' ')).contains(QStringLiteral("@essai/tardive")));
    QVERIFY(installer(modules() + QStringLiteral("/@essai/tardive"), paquet(QStringLiteral("@essai/tardive"), MOT_CLE)));
    QCOMPARE(serveur_->requete("GET", "/@essai/tardive/").statut, 200);
}

QTEST_GUILESS_MAIN(TestWebapps)
#include "tst_webapps.moc"
