#pragma once

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <functional>
#include <optional>

class Changements;
class Moteur;
class QHttpServer;

// The GET routes whose answer is a feed subject's, or is written from
// subjects: "/elements/familles", "/elements", "/elements/bord" and the
// Signal K model ("/signalk/v1/api/..."). While the change follower runs,
// they answer from the engine's last read of their subjects as long as no
// change to the tables a subject reads was told since that read started
// (Moteur::releve_exact): the same bytes as a read would give then. A
// subject nobody follows is read by the GET on the database thread and kept
// for the next ones (Moteur::garder). While the follower is not running,
// every GET reads the database, as without this.

// Connects `moteur` (the feed's engine of `serveur`) and the routes of
// `serveur` to `changements`, for as long as they live.
void brancher_changements(QHttpServer &serveur, Moteur &moteur, Changements &changements);

// What the route table does with a request of `serveur` that passed its
// access check: answer `reponse` at once, or run `lecture` on the database
// thread in place of the route's handler (it reads the subjects, keeps them
// and answers as the route does); neither: the route as usual.
struct ReponseMemoire
{
    std::optional<QHttpServerResponse> reponse;
    std::function<QHttpServerResponse(const QHttpServerRequest &)> lecture;
};
ReponseMemoire servir_de_memoire(const QHttpServer &serveur, const QHttpServerRequest &requete);
