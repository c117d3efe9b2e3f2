#include "archives/archives.h"

#include "archives/repertoire.h"
#include "web/envoi_fichier.h"
#include "web/reponse.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>

namespace {

QString chemin_archive(const QString &nom)
{
    return REPERTOIRE_ARCHIVES + QLatin1Char('/') + nom;
}

QHttpServerResponse refuser_nom()
{
    return reponse_erreur(StatusCode::BadRequest, MOT_ERREUR, QStringLiteral("nom d'archive invalide"));
}

QHttpServerResponse archive_introuvable()
{
    return reponse_erreur(StatusCode::NotFound, MOT_ERREUR, QStringLiteral("archive introuvable"));
}

} // namespace

bool nom_archive_est_valide(const QString &nom)
{
    // Compiled on first use and kept: every request that names an archive
    // goes through it.
    static const QRegularExpression MOTIF_NOM_ARCHIVE(
        QStringLiteral("^[0-9A-Fa-f]{12}_\\d{6}_\\d{6}_[0-9A-Fa-f]{16}\\.sql\\.gz\\.enc$"));
    const QRegularExpressionMatch correspondance = MOTIF_NOM_ARCHIVE.match(nom);
    // "$" also matches before a final line feed: the match must cover the
    // whole name, or "<name>\n" would reach the file system.
    return correspondance.hasMatch() && correspondance.capturedLength() == nom.size();
}

QHttpServerResponse lister_archives(const QHttpServerRequest &)
{
    // QDir::Files keeps regular files and links to them; hidden entries and
    // directories are left out unless asked for.
    QStringList noms = QDir(REPERTOIRE_ARCHIVES).entryList(QDir::Files, QDir::NoSort);
    // Character codes, not the locale: digits, then upper case, then lower case.
    std::sort(noms.begin(), noms.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseSensitive) < 0; });

    EcrivainJson json;
    json.cle("archives").ouvrir_tableau();
    for (const QString &nom : noms) {
        if (!nom_archive_est_valide(nom))
            continue;
        json.ouvrir_objet();
        json.membre("nom", nom).membre("taille", QFileInfo(chemin_archive(nom)).size());
        json.fermer_objet();
    }
    json.fermer_tableau();
    return reponse_ok(std::move(json));
}

void telecharger_archive(const QString &nom, const QHttpServerRequest &requete, QHttpServerResponder &&repondeur)
{
    if (!nom_archive_est_valide(nom))
        return envoyer_reponse(refuser_nom(), requete, std::move(repondeur));

    // An archive can be larger than the memory of the boat's computer: it
    // goes out in chunks, straight from the file.
    std::optional<FichierRegulier> fichier = ouvrir_fichier_regulier(chemin_archive(nom));
    if (!fichier)
        return envoyer_reponse(archive_introuvable(), requete, std::move(repondeur));
    envoyer_fichier(std::move(*fichier), QByteArrayLiteral("application/octet-stream"), requete, std::move(repondeur));
}

QHttpServerResponse supprimer_archive(const QString &nom, const QHttpServerRequest &)
{
    if (!nom_archive_est_valide(nom))
        return refuser_nom();

    const QString chemin = chemin_archive(nom);
    // exists() follows links: a dangling link is still an entry to remove.
    const QFileInfo entree(chemin);
    if ((entree.exists() || entree.isSymLink()) && !QFile::remove(chemin))
        return reponse_erreur(StatusCode::InternalServerError, MOT_ERREUR,
                              QStringLiteral("suppression impossible"));
    return reponse_ok();
}
