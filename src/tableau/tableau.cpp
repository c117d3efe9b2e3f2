#include "tableau/tableau.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <zlib.h>

namespace {

using StatusCode = QHttpServerResponse::StatusCode;

// Where the resource file puts the page's files.
const QString RACINE_RESSOURCES = QStringLiteral(":/tableau");
const QString NOM_INDEX = QStringLiteral("index.html");

// Names of the library's minified build in the package, newest first.
const QStringList NOMS_CHART_JS = {QStringLiteral("chart.umd.js"), QStringLiteral("chart.min.js"),
                                   QStringLiteral("Chart.min.js")};

const QByteArray TYPE_JAVASCRIPT = QByteArrayLiteral("text/javascript; charset=utf-8");

// Content types by file ending; the page ships no other kind.
const QHash<QString, QByteArray> TYPES_CONTENU = {
    {QStringLiteral("html"), QByteArrayLiteral("text/html; charset=utf-8")},
    {QStringLiteral("css"), QByteArrayLiteral("text/css; charset=utf-8")},
    {QStringLiteral("js"), TYPE_JAVASCRIPT},
    {QStringLiteral("svg"), QByteArrayLiteral("image/svg+xml")},
    {QStringLiteral("png"), QByteArrayLiteral("image/png")},
    {QStringLiteral("json"), QByteArrayLiteral("application/json")},
};

// A file and, for text, its gzip form: a representation of its own with a
// tag of its own, so that a cache never takes one for the other.
struct Fichier
{
    QByteArray typeContenu;
    QByteArray octets;
    QByteArray etiquette;
    QByteArray compresse;         // empty: sent as it is
    QByteArray etiquetteCompresse;
};

// The gzip form of `octets` (zlib's deflate with a gzip wrapper), empty when
// zlib fails or when it saves nothing.
QByteArray compresser_gzip(const QByteArray &octets)
{
    z_stream flux{};
    // 15 window bits + 16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&flux, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray sortie(qsizetype(deflateBound(&flux, uLong(octets.size()))), Qt::Uninitialized);
    flux.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(octets.constData()));
    flux.avail_in = uInt(octets.size());
    flux.next_out = reinterpret_cast<Bytef *>(sortie.data());
    flux.avail_out = uInt(sortie.size());
    const int resultat = deflate(&flux, Z_FINISH);
    const qsizetype taille = qsizetype(flux.total_out);
    deflateEnd(&flux);
    if (resultat != Z_STREAM_END || taille >= octets.size())
        return {};
    sortie.truncate(taille);
    return sortie;
}

// Text files are worth compressing; images come compressed already.
bool compressible(const QByteArray &typeContenu)
{
    return typeContenu.startsWith("text/") || typeContenu.startsWith("image/svg")
           || typeContenu.startsWith("application/json");
}

Fichier preparer_fichier(const QByteArray &typeContenu, const QByteArray &octets)
{
    Fichier fichier{typeContenu, octets, etiquette_entite(octets), {}, {}};
    if (compressible(typeContenu)) {
        fichier.compresse = compresser_gzip(octets);
        if (!fichier.compresse.isEmpty())
            fichier.etiquetteCompresse = fichier.etiquette.chopped(1) + "-gz\"";
    }
    return fichier;
}

// Whether Accept-Encoding lets gzip through: named (or "*") with a weight
// above zero, and not refused by name.
bool accepte_gzip(const QHttpServerRequest &requete)
{
    bool accepte = false;
    bool nomme = false;
    for (const QByteArray &element : requete.value(QByteArrayLiteral("Accept-Encoding")).split(',')) {
        const QList<QByteArray> parties = element.split(';');
        const QByteArray codage = parties.first().trimmed().toLower();
        double poids = 1;
        for (qsizetype i = 1; i < parties.size(); ++i) {
            const QByteArray parametre = parties[i].trimmed().toLower();
            if (parametre.startsWith("q=")) {
                bool ok = false;
                poids = parametre.mid(2).toDouble(&ok);
                if (!ok)
                    poids = 0;
            }
        }
        if (codage == "gzip" || codage == "x-gzip") {
            nomme = true;
            accepte = poids > 0;
        } else if (codage == "*" && !nomme) {
            accepte = poids > 0;
        }
    }
    return accepte;
}

QByteArray type_contenu(const QString &nom)
{
    return TYPES_CONTENU.value(QFileInfo(nom).suffix(), QByteArrayLiteral("application/octet-stream"));
}

// The compiled-in files by name, read and hashed once: they never change
// while the process runs.
const QHash<QString, Fichier> &fichiers_tableau()
{
    static const QHash<QString, Fichier> fichiers = [] {
        QHash<QString, Fichier> table;
        QDirIterator parcours(RACINE_RESSOURCES, QDir::Files);
        while (parcours.hasNext()) {
            QFile fichier(parcours.next());
            if (!fichier.open(QIODevice::ReadOnly))
                continue;
            table.insert(parcours.fileName(), preparer_fichier(type_contenu(parcours.fileName()), fichier.readAll()));
        }
        return table;
    }();
    return fichiers;
}

// Every answer of the dashboard: the page runs only its own files (no inline
// script or style, no other site's), cannot be framed by another page, and
// tells other sites nothing of where it came from.
void entetes_tableau(QHttpServerResponse &reponse)
{
    reponse.addHeader(QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff"));
    reponse.addHeader(QByteArrayLiteral("Content-Security-Policy"),
                      QByteArrayLiteral("default-src 'self'; frame-ancestors 'none'"));
    reponse.addHeader(QByteArrayLiteral("Referrer-Policy"), QByteArrayLiteral("same-origin"));
}

QHttpServerResponse reponse_introuvable(const QString &message)
{
    QHttpServerResponse reponse(QByteArrayLiteral("text/plain; charset=utf-8"), message.toUtf8() + '\n',
                                StatusCode::NotFound);
    reponse.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    entetes_tableau(reponse);
    return reponse;
}

// The file itself, gzip'd when the browser takes it, or 304 when the
// browser holds these bytes already.
QHttpServerResponse reponse_fichier(const Fichier &fichier, const QHttpServerRequest &requete)
{
    const bool gzip = !fichier.compresse.isEmpty() && accepte_gzip(requete);
    const QByteArray &etiquette = gzip ? fichier.etiquetteCompresse : fichier.etiquette;
    const bool connu = etiquette_connue(requete, etiquette);
    QHttpServerResponse reponse(fichier.typeContenu,
                                connu ? QByteArray() : (gzip ? fichier.compresse : fichier.octets),
                                connu ? StatusCode::NotModified : StatusCode::Ok);
    if (gzip)
        reponse.addHeader(QByteArrayLiteral("Content-Encoding"), QByteArrayLiteral("gzip"));
    if (!fichier.compresse.isEmpty())
        reponse.addHeader(QByteArrayLiteral("Vary"), QByteArrayLiteral("Accept-Encoding"));
    reponse.addHeader(QByteArrayLiteral("ETag"), etiquette);
    reponse.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    entetes_tableau(reponse);
    return reponse;
}

// The library as last read, with what identifies the file it came from.
struct ChartJsLu
{
    QString chemin;
    QDateTime modification;
    qint64 taille = -1;
    Fichier fichier;
};

} // namespace

QByteArray etiquette_entite(const QByteArray &octets)
{
    // 128 bits of SHA-256 tell two versions of a file apart well enough.
    const QByteArray empreinte = QCryptographicHash::hash(octets, QCryptographicHash::Sha256).left(16);
    return '"' + empreinte.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + '"';
}

bool etiquette_connue(const QHttpServerRequest &requete, const QByteArray &etiquette)
{
    const QByteArray entete = requete.value(QByteArrayLiteral("If-None-Match")).trimmed();
    if (entete.isEmpty())
        return false;
    for (QByteArray candidate : entete.split(',')) {
        candidate = candidate.trimmed();
        if (candidate == "*")
            return true;
        // If-None-Match compares weakly: W/"x" names the same bytes as "x".
        if (candidate.startsWith("W/"))
            candidate = candidate.mid(2);
        if (candidate == etiquette)
            return true;
    }
    return false;
}

QHttpServerResponse rediriger_tableau(const QHttpServerRequest &)
{
    QHttpServerResponse reponse(StatusCode::Found);
    reponse.addHeader(QByteArrayLiteral("Location"), QByteArrayLiteral("/tableau/"));
    reponse.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    entetes_tableau(reponse);
    return reponse;
}

QHttpServerResponse servir_index_tableau(const QHttpServerRequest &requete)
{
    return servir_fichier_tableau(NOM_INDEX, requete);
}

QHttpServerResponse servir_fichier_tableau(const QString &nom, const QHttpServerRequest &requete)
{
    const QHash<QString, Fichier> &fichiers = fichiers_tableau();
    const auto trouve = fichiers.constFind(nom);
    if (trouve == fichiers.constEnd())
        return reponse_introuvable(QStringLiteral("fichier du tableau de bord introuvable"));
    return reponse_fichier(*trouve, requete);
}

QHttpServerResponse servir_chart_js(const QString &repertoire, const QHttpServerRequest &requete)
{
    // The package may be installed, upgraded or removed while the service
    // runs: a stat per request sees it, a read happens only when it changed.
    static ChartJsLu dernier;
    QFileInfo info;
    for (const QString &nom : NOMS_CHART_JS) {
        info = QFileInfo(repertoire + QLatin1Char('/') + nom);
        if (info.isFile())
            break;
    }
    if (!info.isFile() || !info.isReadable())
        return reponse_introuvable(QStringLiteral("bibliothèque de graphiques absente (paquet libjs-chart.js)"));

    const QString chemin = info.canonicalFilePath();
    if (chemin != dernier.chemin || info.lastModified() != dernier.modification || info.size() != dernier.taille) {
        QFile fichier(chemin);
        if (!fichier.open(QIODevice::ReadOnly))
            return reponse_introuvable(QStringLiteral("bibliothèque de graphiques illisible : ") + fichier.errorString());
        dernier = ChartJsLu{chemin, info.lastModified(), info.size(), preparer_fichier(TYPE_JAVASCRIPT, fichier.readAll())};
    }
    return reponse_fichier(dernier.fichier, requete);
}
