#pragma once

#include <QHttpServerResponse>
#include <QString>

class QHttpServerRequest;
class QHttpServerResponder;

// Archives written by the backup producer into REPERTOIRE_ARCHIVES. None of
// these handlers uses the database.

// True when `nom` is a bare archive file name: 12 hex digits, two groups of
// 6 decimal digits, 16 hex digits, each joined by "_", then ".sql.gz.enc" in
// lower case. It is the only gate between a client's text and the file
// system, so every handler that takes a name checks it first.
bool nom_archive_est_valide(const QString &nom);

// "/archives": {"status": "ok", "archives": [{"nom", "taille"}, ...]}, the
// regular files (or links to them) with a valid name, sorted by character
// codes. A missing or unreadable directory gives an empty list.
QHttpServerResponse lister_archives(const QHttpServerRequest &requete);

// GET and HEAD "/archives/<nom>": the file's bytes as
// "application/octet-stream", sent as the client takes them. Only a regular
// file (or a link to one) is an archive. 400 "nom d'archive invalide", 404
// "archive introuvable".
void telecharger_archive(const QString &nom, const QHttpServerRequest &requete, QHttpServerResponder &&repondeur);

// DELETE "/archives/<nom>": {"status": "ok"}, also when nothing had that name.
// 400 "nom d'archive invalide", 500 "suppression impossible".
QHttpServerResponse supprimer_archive(const QString &nom, const QHttpServerRequest &requete);
