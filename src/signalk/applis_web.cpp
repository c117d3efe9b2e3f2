#include "signalk/applis_web.h"

#include "acces/jetons.h"
#include "tableau/tableau.h"
#include "web/envoi_fichier.h"
#include "web/reponse.h"
#include "web/websocket.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QUrl>
#include <algorithm>
#include <sys/stat.h>

namespace {

const QString MOT_CLE_APPLI = QStringLiteral("signalk-webapp");
const QString DOSSIER_MODULES = QStringLiteral("node_modules");
const QString DOSSIER_PUBLIC = QStringLiteral("public");
const QString NOM_INDEX = QStringLiteral("index.html");
// npm rewrites it at every install and removal, an upgrade in place included.
const QString VERROU_NPM = QStringLiteral(".package-lock.json");
// A folder changed this recently may change again within the same tick of
// the file system's clock, unseen by its modification time: a reading that
// recent is done again at the next request.
constexpr qint64 DELAI_STABLE_MS = 2000;
// A package.json is a few KiB; a larger one is not read.
constexpr qint64 TAILLE_MAX_PAQUET = 1024 * 1024;

// Types the desktop's MIME database lacks or gives otherwise than browsers
// need (a .wasm must be application/wasm to be compiled as it streams in; a
// .otf there is an office document).
const QHash<QString, QByteArray> TYPES_WEB = {
    {QStringLiteral("wasm"), QByteArrayLiteral("application/wasm")},
    {QStringLiteral("webmanifest"), QByteArrayLiteral("application/manifest+json")},
    {QStringLiteral("otf"), QByteArrayLiteral("font/otf")},
    {QStringLiteral("map"), QByteArrayLiteral("application/json")},
};

struct AppliWeb
{
    QString nom;      // "@mxtommy/kip"
    QString racine;   // the public folder, canonical
    QJsonObject paquet;
};

// What says the directory changed: each watched path and its modification
// time (invalid when absent).
using Signature = QList<std::pair<QString, QDateTime>>;

struct Catalogue
{
    bool configure = false;
    bool lu = false;
    bool provisoire = false;
    QString repertoire;
    QStringList portees; // the scope folders found at the last reading
    Signature signature;
    QList<AppliWeb> applis;
    // What the last reading logged: a reading again says only what changed.
    QStringList refus;
    QStringList servies;
};

// Everything runs on the event loop, like the routes.
Catalogue &catalogue()
{
    static Catalogue c;
    return c;
}

Signature signature(const QString &repertoire, const QStringList &portees)
{
    const QString modules = repertoire + QLatin1Char('/') + DOSSIER_MODULES;
    QStringList chemins = {repertoire, modules, modules + QLatin1Char('/') + VERROU_NPM};
    for (const QString &portee : portees)
        chemins.append(modules + QLatin1Char('/') + portee);
    Signature resultat;
    for (const QString &chemin : chemins)
        resultat.append({chemin, QFileInfo(chemin).lastModified()});
    return resultat;
}

// Whether `chemin` (canonical) lies inside `dossier` (canonical): compared
// with the separator, so that "/x/public2" is not inside "/x/public".
bool est_dedans(const QString &chemin, const QString &dossier)
{
    return !dossier.isEmpty() && chemin.startsWith(dossier + QLatin1Char('/'));
}

std::optional<QJsonObject> lire_paquet(const QString &dossier)
{
    QFile fichier(dossier + QStringLiteral("/package.json"));
    if (fichier.size() > TAILLE_MAX_PAQUET || !fichier.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(fichier.readAll());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// The package in `dossier`, installed as `nom`, when it is an app to serve.
// Why a package with the keyword is not served goes to `refus`.
std::optional<AppliWeb> lire_appli(const QString &nom, const QString &dossier, const QString &base, QStringList &refus)
{
    const std::optional<QJsonObject> paquet = lire_paquet(dossier);
    if (!paquet || !paquet->value(QStringLiteral("keywords")).toArray().contains(MOT_CLE_APPLI))
        return std::nullopt;
    const auto refuser = [&](const QString &raison) -> std::optional<AppliWeb> {
        refus.append(QStringLiteral("Application Signal K \"%1\" non servie : %2").arg(nom, raison));
        return std::nullopt;
    };
    if (paquet->value(QStringLiteral("name")).toString() != nom)
        return refuser(QStringLiteral("son package.json porte un autre nom"));
    if (SEGMENTS_RESERVES.contains(nom))
        return refuser(QStringLiteral("son nom est celui d'une route du service"));
    const QString canonique = QFileInfo(dossier).canonicalFilePath();
    if (!est_dedans(canonique, base))
        return refuser(QStringLiteral("son dossier mène hors de ") + base);
    const QFileInfo public_(dossier + QLatin1Char('/') + DOSSIER_PUBLIC);
    const QString racine = public_.canonicalFilePath();
    if (!public_.isDir() || !est_dedans(racine, canonique))
        return refuser(QStringLiteral("pas de dossier public dans le paquet"));
    return AppliWeb{nom, racine, *paquet};
}

// Reads the packages under `repertoire`'s node_modules.
void lire_catalogue(Catalogue &c)
{
    c.applis.clear();
    c.portees.clear();
    QStringList refus;
    const QString base = QFileInfo(c.repertoire).canonicalFilePath();
    const QDir modules(c.repertoire + QLatin1Char('/') + DOSSIER_MODULES);
    // Dot-folders (.bin, npm's work folders) are left out.
    const QDir::Filters filtre = QDir::Dirs | QDir::NoDotAndDotDot;
    for (const QString &entree : modules.entryList(filtre, QDir::Name)) {
        if (!entree.startsWith(QLatin1Char('@'))) {
            if (std::optional<AppliWeb> appli = lire_appli(entree, modules.filePath(entree), base, refus))
                c.applis.append(std::move(*appli));
            continue;
        }
        c.portees.append(entree);
        const QDir portee(modules.filePath(entree));
        for (const QString &paquet : portee.entryList(filtre, QDir::Name)) {
            if (std::optional<AppliWeb> appli = lire_appli(entree + QLatin1Char('/') + paquet, portee.filePath(paquet), base, refus))
                c.applis.append(std::move(*appli));
        }
    }
    // The reference server's order: @signalk's apps first, then by name.
    const auto cle = [](const AppliWeb &appli) { return QString(appli.nom).replace(QStringLiteral("@signalk"), QStringLiteral(" ")); };
    std::stable_sort(c.applis.begin(), c.applis.end(), [&](const AppliWeb &a, const AppliWeb &b) { return cle(a) < cle(b); });
    c.signature = signature(c.repertoire, c.portees);
    c.lu = true;
    const QDateTime recent = QDateTime::currentDateTimeUtc().addMSecs(-DELAI_STABLE_MS);
    c.provisoire = std::any_of(c.signature.begin(), c.signature.end(),
                               [&](const auto &entree) { return entree.second.isValid() && entree.second > recent; });

    for (const QString &ligne : refus) {
        if (!c.refus.contains(ligne))
            qWarning("%s", qUtf8Printable(ligne));
    }
    c.refus = refus;
    QStringList servies;
    for (const AppliWeb &appli : c.applis)
        servies.append(appli.nom + QLatin1Char(' ') + appli.paquet.value(QStringLiteral("version")).toString());
    if (servies != c.servies && !servies.isEmpty())
        qInfo("%s", qUtf8Printable(QStringLiteral("Applications Signal K servies : ") + servies.join(QStringLiteral(", "))));
    c.servies = servies;
}

// The apps as the directory holds them now: read again when it changed.
const QList<AppliWeb> &applis()
{
    Catalogue &c = catalogue();
    if (!c.configure) {
        c.repertoire = lire_repertoire_applis();
        c.configure = true;
    }
    if (!c.lu || c.provisoire || signature(c.repertoire, c.portees) != c.signature)
        lire_catalogue(c);
    return c.applis;
}

QByteArray type_contenu(const QString &chemin)
{
    const QString suffixe = QFileInfo(chemin).suffix().toLower();
    if (const auto web = TYPES_WEB.constFind(suffixe); web != TYPES_WEB.constEnd())
        return *web;
    static const QMimeDatabase base;
    const QMimeType type = base.mimeTypeForFile(chemin, QMimeDatabase::MatchExtension);
    QByteArray nom = type.name().toLatin1();
    // Texts are sent as UTF-8, as the reference server says they are.
    if (type.inherits(QStringLiteral("text/plain")))
        nom += "; charset=utf-8";
    return nom;
}

// The tag of a file as it stands: a new file at the same place, or the same
// one rewritten, gets another.
QByteArray etiquette_fichier(const FichierRegulier &fichier)
{
    struct stat etat {};
    if (::fstat(fichier.descripteur, &etat) != 0)
        return {};
    return etiquette_entite(QByteArray::number(quint64(etat.st_dev)) + ':' + QByteArray::number(quint64(etat.st_ino))
                            + ':' + QByteArray::number(qint64(etat.st_size)) + ':'
                            + QByteArray::number(qint64(etat.st_mtim.tv_sec)) + '.'
                            + QByteArray::number(qint64(etat.st_mtim.tv_nsec)));
}

// The router's own answer to a request no rule takes.
void repondre_comme_routeur(QHttpServerResponder &&repondeur)
{
    repondeur.write(QHttpServerResponder::StatusCode::NotFound);
}

QHttpServerResponse fichier_introuvable()
{
    return reponse_octets(QByteArrayLiteral("text/plain; charset=utf-8"), QByteArrayLiteral("fichier introuvable\n"),
                          StatusCode::NotFound);
}

// 301 to `chemin` (encoded), the request's query kept.
QHttpServerResponse rediriger(const QHttpServerRequest &requete, const QString &chemin)
{
    QByteArray cible = chemin.toLatin1();
    if (requete.url().hasQuery())
        cible += '?' + requete.url().query(QUrl::FullyEncoded).toLatin1();
    QHttpServerResponse reponse(StatusCode::MovedPermanently);
    reponse.addHeader(QByteArrayLiteral("Location"), cible);
    return withCors(std::move(reponse));
}

// A path segment after the app's name that may name something in its folder:
// neither a dot-file (".." and "." included) nor one that decodes to a
// separator or a NUL.
bool segment_sur(const QString &segment)
{
    return !segment.startsWith(QLatin1Char('.')) && !segment.contains(QLatin1Char('/'))
        && !segment.contains(QLatin1Char('\\')) && !segment.contains(QChar(0));
}

} // namespace

QString lire_repertoire_applis()
{
    const QString valeur = qEnvironmentVariable("TIDEWELL_WEBAPPS_DIR").trimmed();
    return valeur.isEmpty() ? REPERTOIRE_APPLIS_DEFAUT : valeur;
}

void configurer_applis_web(const QString &repertoire)
{
    Catalogue &c = catalogue();
    c.repertoire = repertoire;
    c.configure = true;
    lire_catalogue(c);
}

QHttpServerResponse lister_applis_web(const QHttpServerRequest &)
{
    QJsonArray liste;
    for (const AppliWeb &appli : applis())
        liste.append(appli.paquet);
    return reponse_octets(QByteArrayLiteral("application/json"), QJsonDocument(liste).toJson(QJsonDocument::Compact));
}

void servir_appli_web(const QHttpServerRequest &requete, QHttpServerResponder &&repondeur)
{
    const QHttpServerRequest::Methods lecture = QHttpServerRequest::Method::Get | QHttpServerRequest::Method::Head;
    if (!(lecture & requete.method()) || est_mise_a_niveau_websocket(requete))
        return repondre_comme_routeur(std::move(repondeur));

    // Split before decoding, so that an encoded slash stays inside its
    // segment (where it is refused) instead of making a new one.
    const QString chemin = requete.url().path(QUrl::FullyEncoded);
    QStringList segments;
    for (const QString &brut : chemin.mid(1).split(QLatin1Char('/')))
        segments.append(QUrl::fromPercentEncoding(brut.toUtf8()));
    if (!chemin.startsWith(QLatin1Char('/')) || segments.isEmpty())
        return repondre_comme_routeur(std::move(repondeur));
    const qsizetype longueurNom = segments.first().startsWith(QLatin1Char('@')) ? 2 : 1;
    if (segments.size() < longueurNom)
        return repondre_comme_routeur(std::move(repondeur));
    const QString nom = segments.mid(0, longueurNom).join(QLatin1Char('/'));
    const QList<AppliWeb> &liste = applis();
    const auto appli = std::find_if(liste.begin(), liste.end(), [&](const AppliWeb &a) { return a.nom == nom; });
    if (appli == liste.end())
        return repondre_comme_routeur(std::move(repondeur));
    if (std::optional<QHttpServerResponse> refus = refus_acces(requete, Portee::Libre, MOT_ERREUR))
        return envoyer_reponse(*refus, requete, std::move(repondeur));

    // "/<name>": the app's relative links need the slash.
    const QStringList reste = segments.mid(longueurNom);
    if (reste.isEmpty())
        return envoyer_reponse(rediriger(requete, chemin + QLatin1Char('/')), requete, std::move(repondeur));
    for (qsizetype i = 0; i < reste.size(); ++i) {
        const bool dernier = i == reste.size() - 1;
        if ((reste[i].isEmpty() && !dernier) || !segment_sur(reste[i]))
            return envoyer_reponse(fichier_introuvable(), requete, std::move(repondeur));
    }

    QString cible = appli->racine + QLatin1Char('/') + reste.join(QLatin1Char('/'));
    const QFileInfo info(cible);
    if (info.isDir()) {
        if (!reste.last().isEmpty())
            return envoyer_reponse(rediriger(requete, chemin + QLatin1Char('/')), requete, std::move(repondeur));
        cible += NOM_INDEX;
    }
    // Links are followed only as far as they stay in the public folder.
    const QString canonique = QFileInfo(cible).canonicalFilePath();
    if (!est_dedans(canonique, appli->racine))
        return envoyer_reponse(fichier_introuvable(), requete, std::move(repondeur));
    std::optional<FichierRegulier> fichier = ouvrir_fichier_regulier(canonique);
    if (!fichier)
        return envoyer_reponse(fichier_introuvable(), requete, std::move(repondeur));

    // The app brings its own scripts, styles and map tiles from where it
    // likes: the dashboard's security policy would stop them, so none is
    // set here; the type is still never sniffed.
    const QByteArray etiquette = etiquette_fichier(*fichier);
    const QByteArray type = type_contenu(canonique);
    if (!etiquette.isEmpty() && etiquette_connue(requete, etiquette)) {
        QHttpServerResponse reponse(type, QByteArray(), StatusCode::NotModified);
        reponse.addHeader(QByteArrayLiteral("ETag"), etiquette);
        reponse.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
        reponse.addHeader(QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff"));
        return envoyer_reponse(reponse, requete, std::move(repondeur));
    }
    QList<std::pair<QByteArray, QByteArray>> entetes = {
        {QByteArrayLiteral("Content-Type"), type},
        {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")},
        {QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff")},
    };
    if (!etiquette.isEmpty())
        entetes.append({QByteArrayLiteral("ETag"), etiquette});
    envoyer_fichier(std::move(*fichier), entetes, requete, std::move(repondeur));
}
