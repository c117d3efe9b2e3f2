#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The archive directory (REPERTOIRE_ARCHIVES) as the tests fill and read it.
// It is shared by the programs that use it: CTest runs them one at a time
// (RESOURCE_LOCK repertoire_archives).
namespace archives_test {

// Valid names; the first two differ only in the case of their hex digits.
inline const QString NOM_MAJUSCULE = QStringLiteral("0123456789AB_240101_120000_0123456789ABCDEF.sql.gz.enc");
inline const QString NOM_MINUSCULE = QStringLiteral("0123456789ab_240101_120000_0123456789abcdef.sql.gz.enc");
inline const QString NOM_LIEN = QStringLiteral("abcdef012345_251231_235959_fedcba9876543210.sql.gz.enc");
inline const QString NOM_AUTRE = QStringLiteral("ffffffffffff_000000_000000_0000000000000000.sql.gz.enc");

// `nom` in the archive directory.
QString chemin(const QString &nom);

// Whether `contenu` was written whole to the file `cheminFichier`.
bool ecrire(const QString &cheminFichier, const QByteArray &contenu);

// The bytes of `cheminFichier`, empty when it cannot be read.
QByteArray lire(const QString &cheminFichier);

// Every entry of the directory, hidden ones included, with its size (-1 for
// a directory), by name.
QStringList inventaire();

// Empties the directory, creating it when it is missing.
bool vider_repertoire();

} // namespace archives_test
