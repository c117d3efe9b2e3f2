// The dashboard's files as a browser gets them: every file of src/tableau
// compiled in and served with its content type, tags that spare a second
// download, the redirections to the page, and the chart library read from
// the system as it comes and goes.
#include "http_test.h"
#include "tableau/tableau.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <zlib.h>

namespace {

const QString SOURCE_TABLEAU = QStringLiteral(TIDEWELL_SOURCE_TABLEAU);

QByteArray lire_fichier(const QString &chemin)
{
    QFile fichier(chemin);
    return fichier.open(QIODevice::ReadOnly) ? fichier.readAll() : QByteArray();
}

bool ecrire_fichier(const QString &chemin, const QByteArray &octets)
{
    QFile fichier(chemin);
    return fichier.open(QIODevice::WriteOnly | QIODevice::Truncate) && fichier.write(octets) == octets.size();
}

EntetesHttp si_aucune(const QByteArray &etiquettes)
{
    return {{QByteArrayLiteral("If-None-Match"), etiquettes}};
}

// The bytes of a gzip stream, empty when it is not a whole, valid one.
QByteArray decompresser_gzip(const QByteArray &compresse)
{
    z_stream flux{};
    if (inflateInit2(&flux, 15 + 16) != Z_OK)
        return {};
    QByteArray sortie;
    char tampon[16384];
    flux.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compresse.constData()));
    flux.avail_in = uInt(compresse.size());
    int resultat = Z_OK;
    while (resultat == Z_OK) {
        flux.next_out = reinterpret_cast<Bytef *>(tampon);
        flux.avail_out = sizeof tampon;
        resultat = inflate(&flux, Z_NO_FLUSH);
        sortie.append(tampon, qsizetype(sizeof tampon - flux.avail_out));
    }
    inflateEnd(&flux);
    return resultat == Z_STREAM_END && flux.avail_in == 0 ? sortie : QByteArray();
}

} // namespace

class TestTableau : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fichiers_sources_servis();
    void reponses_data();
    void reponses();
    void etiquettes_data();
    void etiquettes();
    void head_data();
    void head();
    void compression_data();
    void compression();
    void chart_js_du_systeme();

private:
    std::unique_ptr<ServeurTest> serveur_;
};

void TestTableau::initTestCase()
{
    serveur_ = std::make_unique<ServeurTest>();
    QVERIFY(serveur_->port() != 0);
}

// Every page file in the source tree reaches the browser, byte for byte, with
// its type: a file left out of the resource list fails here, not in a
// browser on the boat.
void TestTableau::fichiers_sources_servis()
{
    const QHash<QString, QByteArray> types = {
        {QStringLiteral("html"), "text/html; charset=utf-8"},
        {QStringLiteral("css"), "text/css; charset=utf-8"},
        {QStringLiteral("js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("svg"), "image/svg+xml"},
    };
    const QFileInfoList sources = QDir(SOURCE_TABLEAU).entryInfoList(QDir::Files);
    int servis = 0;
    for (const QFileInfo &source : sources) {
        if (source.suffix() == QLatin1String("cpp") || source.suffix() == QLatin1String("h"))
            continue;
        QVERIFY2(types.contains(source.suffix()), qPrintable(source.fileName()));
        const ReponseHttp reponse = serveur_->requete("GET", "/tableau/" + source.fileName().toUtf8());
        QVERIFY2(reponse.recue && reponse.statut == 200, qPrintable(source.fileName()));
        QCOMPARE(reponse.corps, lire_fichier(source.filePath()));
        QCOMPARE(reponse.entete("Content-Type"), types.value(source.suffix()));
        QCOMPARE(reponse.entete("ETag"), etiquette_entite(reponse.corps));
        QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-cache"));
        QCOMPARE(reponse.entete("X-Content-Type-Options"), QByteArray("nosniff"));
        ++servis;
    }
    QVERIFY(servis > 0);
}

void TestTableau::reponses_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<int>("statut");
    QTest::addColumn<QByteArray>("emplacement"); // Location of a redirection

    const auto cas = [](const char *methode, const QByteArray &cible, int statut, const QByteArray &emplacement = {}) {
        QTest::addRow("%s %s", methode, cible.constData()) << QByteArray(methode) << cible << statut << emplacement;
    };
    // The service's address and the page's without its slash lead to the page,
    // whose relative links need the slash.
    cas("GET", "/", 302, "/tableau/");
    cas("GET", "/?x=1", 302, "/tableau/");
    cas("GET", "/tableau", 302, "/tableau/");
    cas("GET", "/tableau/", 200);
    cas("GET", "/tableau/?vue=1", 200);
    // Only the compiled-in files: no source, no path out of the page.
    cas("GET", "/tableau/inconnu.js", 404);
    cas("GET", "/tableau/tableau.cpp", 404);
    cas("GET", "/tableau/%2E%2E", 404);
    cas("GET", "/tableau/..%2Froutes.cpp", 404);
    cas("GET", "/tableau/app.js/", 404);
    // Reading only; the router refuses the other methods.
    for (const char *methode : {"POST", "PUT", "DELETE", "PATCH"}) {
        cas(methode, "/tableau/app.js", 404);
        cas(methode, "/", 404);
    }
}

void TestTableau::reponses()
{
    QFETCH(QByteArray, methode);
    QFETCH(QByteArray, cible);
    QFETCH(int, statut);
    QFETCH(QByteArray, emplacement);

    const ReponseHttp reponse = serveur_->requete(methode, cible);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, statut);
    QCOMPARE(reponse.entete("Location"), emplacement);
    if (statut == 200) {
        QCOMPARE(reponse.corps, lire_fichier(SOURCE_TABLEAU + QStringLiteral("/index.html")));
        QCOMPARE(reponse.entete("Content-Type"), QByteArray("text/html; charset=utf-8"));
    } else {
        QVERIFY(!reponse.aEntete("ETag"));
    }
}

void TestTableau::etiquettes_data()
{
    QTest::addColumn<QByteArray>("ifNoneMatch"); // "%1" stands for the file's tag
    QTest::addColumn<bool>("connue");

    QTest::newRow("la meme") << QByteArray("%1") << true;
    QTest::newRow("forme faible") << QByteArray("W/%1") << true;
    QTest::newRow("dans une liste") << QByteArray("\"autre\", %1") << true;
    QTest::newRow("etoile") << QByteArray("*") << true;
    QTest::newRow("une autre") << QByteArray("\"autre\"") << false;
    QTest::newRow("sans guillemets") << QByteArray("%1-sans") << false;
    QTest::newRow("vide") << QByteArray() << false;
}

// A browser that holds the file gets 304 and no body; any other tag, the
// file again.
void TestTableau::etiquettes()
{
    QFETCH(QByteArray, ifNoneMatch);
    QFETCH(bool, connue);

    for (const QByteArray cible : {"/tableau/", "/tableau/style.css"}) {
        const ReponseHttp premiere = serveur_->requete("GET", cible);
        QCOMPARE(premiere.statut, 200);
        QByteArray etiquette = premiere.entete("ETag");
        QVERIFY(etiquette.startsWith('"') && etiquette.endsWith('"') && etiquette.size() > 10);
        if (ifNoneMatch.endsWith("-sans"))
            etiquette = etiquette.mid(1, etiquette.size() - 2);
        const QByteArray valeur = QByteArray(ifNoneMatch).replace("%1", etiquette).replace("-sans", "");
        const ReponseHttp seconde =
            serveur_->requete("GET", cible, {}, valeur.isEmpty() ? EntetesHttp{} : si_aucune(valeur));
        QVERIFY(seconde.recue);
        QCOMPARE(seconde.statut, connue ? 304 : 200);
        QCOMPARE(seconde.corps, connue ? QByteArray() : premiere.corps);
        QCOMPARE(seconde.entete("ETag"), premiere.entete("ETag"));
        QCOMPARE(seconde.entete("Cache-Control"), QByteArray("no-cache"));
    }
}

void TestTableau::head_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<bool>("tableau"); // a page of the dashboard

    QTest::newRow("fichier") << QByteArray("/tableau/app.js") << true;
    QTest::newRow("page") << QByteArray("/tableau/") << true;
    QTest::newRow("redirection") << QByteArray("/") << true;
    QTest::newRow("fichier inconnu") << QByteArray("/tableau/inconnu.js") << true;
    QTest::newRow("API") << QByteArray("/ping") << false;
    QTest::newRow("API, jeton absent ou 404") << QByteArray("/archives/inconnue") << false;
}

// HEAD: every header of GET, whatever they are, the tag and the length
// included, and no body for a kept-alive connection to mistake for the next
// answer. Every answer tells the browser not to guess its type; the
// dashboard's pages also run only their own files, cannot be framed, and
// send no address to other sites.
void TestTableau::head()
{
    QFETCH(QByteArray, cible);
    QFETCH(bool, tableau);

    const ReponseHttp get = serveur_->requete("GET", cible);
    const QString ecart = ecart_head(get, serveur_->requete("HEAD", cible));
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
    QCOMPARE(get.entete("X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(get.entete("Content-Security-Policy"),
             tableau ? QByteArray("default-src 'self'; frame-ancestors 'none'") : QByteArray());
    QCOMPARE(get.entete("Referrer-Policy"), tableau ? QByteArray("same-origin") : QByteArray());
}

void TestTableau::compression_data()
{
    QTest::addColumn<QByteArray>("acceptEncoding");
    QTest::addColumn<bool>("gzip");

    QTest::newRow("absent") << QByteArray() << false;
    QTest::newRow("gzip") << QByteArray("gzip") << true;
    QTest::newRow("navigateur") << QByteArray("gzip, deflate, br, zstd") << true;
    QTest::newRow("majuscules, poids") << QByteArray("GZIP;q=0.5") << true;
    QTest::newRow("x-gzip") << QByteArray("x-gzip") << true;
    QTest::newRow("étoile") << QByteArray("*") << true;
    QTest::newRow("gzip refusé") << QByteArray("gzip;q=0, deflate") << false;
    QTest::newRow("gzip refusé, étoile") << QByteArray("*;q=1, gzip;q=0") << false;
    QTest::newRow("étoile refusée") << QByteArray("*;q=0") << false;
    QTest::newRow("autre codage") << QByteArray("br") << false;
    QTest::newRow("identité") << QByteArray("identity") << false;
}

// A browser that takes gzip gets each text file compressed, the same bytes
// once inflated, under a tag of its own that its next request names for a
// 304; any other client gets the file as it is. Both vary on the header.
void TestTableau::compression()
{
    QFETCH(QByteArray, acceptEncoding);
    QFETCH(bool, gzip);

    const EntetesHttp codage = acceptEncoding.isEmpty()
                                   ? EntetesHttp{}
                                   : EntetesHttp{{QByteArrayLiteral("Accept-Encoding"), acceptEncoding}};
    for (const QByteArray cible : {"/tableau/", "/tableau/app.js", "/tableau/style.css", "/tableau/icone.svg"}) {
        const ReponseHttp brute = serveur_->requete("GET", cible);
        const ReponseHttp reponse = serveur_->requete("GET", cible, {}, codage);
        QCOMPARE(reponse.statut, 200);
        QCOMPARE(reponse.entete("Vary"), QByteArray("Accept-Encoding"));
        QCOMPARE(reponse.entete("Content-Type"), brute.entete("Content-Type"));
        QCOMPARE(reponse.entete("Content-Encoding"), gzip ? QByteArray("gzip") : QByteArray());
        if (!gzip) {
            QCOMPARE(reponse.corps, brute.corps);
            QCOMPARE(reponse.entete("ETag"), brute.entete("ETag"));
            continue;
        }
        QVERIFY(reponse.corps.size() < brute.corps.size());
        QCOMPARE(decompresser_gzip(reponse.corps), brute.corps);
        const QByteArray etiquette = reponse.entete("ETag");
        QCOMPARE(etiquette, brute.entete("ETag").chopped(1) + "-gz\"");

        const ReponseHttp connue = serveur_->requete("GET", cible, {}, codage + si_aucune(etiquette));
        QCOMPARE(connue.statut, 304);
        QCOMPARE(connue.corps, QByteArray());
        QCOMPARE(connue.entete("ETag"), etiquette);
        // The plain file's tag does not name the compressed bytes, nor the
        // reverse.
        QCOMPARE(serveur_->requete("GET", cible, {}, codage + si_aucune(brute.entete("ETag"))).statut, 200);
        QCOMPARE(serveur_->requete("GET", cible, {}, si_aucune(etiquette)).statut, 200);
        const QString ecart = ecart_head(reponse, serveur_->requete("HEAD", cible, {}, codage));
        QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
    }
}

// The library as the package puts it, read again when it changes, and a 404
// that says what is missing when the package is not there.
void TestTableau::chart_js_du_systeme()
{
    QTemporaryDir dossier;
    QVERIFY(dossier.isValid());
    QHttpServer serveur;
    serveur.route(QStringLiteral("/chart.js"), [&](const QHttpServerRequest &requete) {
        return servir_chart_js(dossier.path(), requete);
    });
    const quint16 port = serveur.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port != 0);

    ReponseHttp reponse = envoyer_http(port, "GET", "/chart.js");
    QCOMPARE(reponse.statut, 404);
    QCOMPARE(reponse.corps, QStringLiteral("bibliothèque de graphiques absente (paquet libjs-chart.js)\n").toUtf8());

    // Debian 12's package: chart.min.js, and Chart.min.js linked to it.
    const QByteArray version1 = "/*! Chart.js v3.9.1 */ !function(){}();";
    QVERIFY(ecrire_fichier(dossier.filePath(QStringLiteral("chart.min.js")), version1));
    QVERIFY(QFile::link(QStringLiteral("chart.min.js"), dossier.filePath(QStringLiteral("Chart.min.js"))));
    reponse = envoyer_http(port, "GET", "/chart.js");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps, version1);
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("text/javascript; charset=utf-8"));
    const QByteArray etiquette1 = reponse.entete("ETag");
    QCOMPARE(etiquette1, etiquette_entite(version1));
    QCOMPARE(envoyer_http(port, "GET", "/chart.js", {}, 30000, si_aucune(etiquette1)).statut, 304);

    // An upgrade while the service runs: the new bytes, under a new tag.
    const QByteArray version2 = "/*! Chart.js v3.9.2 */ !function(){return 2}();";
    QVERIFY(ecrire_fichier(dossier.filePath(QStringLiteral("chart.min.js")), version2));
    reponse = envoyer_http(port, "GET", "/chart.js", {}, 30000, si_aucune(etiquette1));
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps, version2);
    QVERIFY(reponse.entete("ETag") != etiquette1);

    // Removed: absent again, not the bytes read before.
    QVERIFY(QFile::remove(dossier.filePath(QStringLiteral("Chart.min.js"))));
    QVERIFY(QFile::remove(dossier.filePath(QStringLiteral("chart.min.js"))));
    QCOMPARE(envoyer_http(port, "GET", "/chart.js").statut, 404);

    // The service's own route reads the package's directory.
    const bool installe = QFile::exists(REPERTOIRE_CHART_JS + QStringLiteral("/chart.min.js"));
    reponse = serveur_->requete("GET", "/tableau/chart.js");
    QCOMPARE(reponse.statut, installe ? 200 : 404);
    if (installe)
        QVERIFY(reponse.corps.startsWith("/*!\n * Chart.js v"));
}

QTEST_GUILESS_MAIN(TestTableau)
#include "tst_tableau.moc"
