#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <utility>

class QHttpServerRequest;
class QHttpServerResponder;

// A regular file open for reading, and its size when it was opened. Closes
// it when it goes.
struct FichierRegulier
{
    int descripteur = -1;
    qint64 taille = 0;

    FichierRegulier() = default;
    FichierRegulier(FichierRegulier &&autre) noexcept;
    FichierRegulier &operator=(FichierRegulier &&autre) noexcept;
    FichierRegulier(const FichierRegulier &) = delete;
    FichierRegulier &operator=(const FichierRegulier &) = delete;
    ~FichierRegulier();
};

// Opens `chemin` (links followed) when it is a regular file, without ever
// waiting: a FIFO, a device, a socket or a directory is never opened, and
// one put in a file's place meanwhile is not waited on either. Nothing when
// it is not a regular file or cannot be opened.
std::optional<FichierRegulier> ouvrir_fichier_regulier(const QString &chemin);

// Answers 200 with the file's bytes as `typeContenu`, "Cache-Control:
// no-store" and the file's size as Content-Length, read and written a chunk
// at a time as the client takes them, while the event loop serves everyone
// else; to HEAD, the same headers without the body. A file that shrinks or
// cannot be read meanwhile ends the connection: the client sees a body
// shorter than announced, never one padded to the length.
void envoyer_fichier(FichierRegulier &&fichier, const QByteArray &typeContenu, const QHttpServerRequest &requete,
                     QHttpServerResponder &&repondeur);

// The same with the header fields `entetes` (type, cache rule, tag...) in
// place of the type and withCors's fields; Content-Length is added.
void envoyer_fichier(FichierRegulier &&fichier, const QList<std::pair<QByteArray, QByteArray>> &entetes,
                     const QHttpServerRequest &requete, QHttpServerResponder &&repondeur);
