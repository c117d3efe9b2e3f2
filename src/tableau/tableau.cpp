#include "tableau/tableau.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>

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

struct Fichier
{
    QByteArray typeContenu;
    QByteArray octets;
    QByteArray etiquette;
};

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
            const QByteArray octets = fichier.readAll();
            table.insert(parcours.fileName(), Fichier{type_contenu(parcours.fileName()), octets, etiquette_entite(octets)});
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

// The file itself, or 304 when the browser holds these bytes already.
QHttpServerResponse reponse_fichier(const Fichier &fichier, const QHttpServerRequest &requete)
{
    const bool connu = etiquette_connue(requete, fichier.etiquette);
    QHttpServerResponse reponse(fichier.typeContenu, connu ? QByteArray() : fichier.octets,
                                connu ? StatusCode::NotModified : StatusCode::Ok);
    reponse.addHeader(QByteArrayLiteral("ETag"), fichier.etiquette);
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
        const QByteArray octets = fichier.readAll();
        dernier = ChartJsLu{chemin, info.lastModified(), info.size(),
                            Fichier{TYPE_JAVASCRIPT, octets, etiquette_entite(octets)}};
    }
    return reponse_fichier(dernier.fichier, requete);
}
