/*
 * File helpers for the tests of the archive directory. Paths are built under REPERTOIRE_ARCHIVES,
 * and inventaire gives a snapshot of its contents, sorted by name, that can be compared as text.
 */
#include "archives_test.h"

#include "archives/repertoire.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace archives_test {

QString chemin(const QString &nom)
{
    return REPERTOIRE_ARCHIVES + QLatin1Char('/') + nom;
}

bool ecrire(const QString &cheminFichier, const QByteArray &contenu)
{
    QFile fichier(cheminFichier);
    // A write shorter than the content counts as a failure, just like an open that fails.
    return fichier.open(QIODevice::WriteOnly) && fichier.write(contenu) == contenu.size();
}

QByteArray lire(const QString &cheminFichier)
{
    QFile fichier(cheminFichier);
    return fichier.open(QIODevice::ReadOnly) ? fichier.readAll() : QByteArray();
}

QStringList inventaire()
{
    QStringList entrees;
    const QFileInfoList infos = QDir(REPERTOIRE_ARCHIVES).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : infos)
        entrees << info.fileName() + QLatin1Char(' ') + QString::number(info.isDir() ? -1 : info.size());
    return entrees;
}

bool vider_repertoire()
{
    QDir repertoire(REPERTOIRE_ARCHIVES);
    // The directory itself is removed and then recreated, which leaves it empty. mkpath(".")
    // creates the path this QDir holds, even when nothing was there to remove.
    return repertoire.removeRecursively() && repertoire.mkpath(QStringLiteral("."));
}

} // namespace archives_test
