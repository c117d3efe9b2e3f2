#pragma once

#include "resultat.h"

#include <QByteArray>
#include <QHostAddress>
#include <QHttpServerResponse>
#include <QList>
#include <QString>
#include <optional>

class QHttpServerRequest;

// Access tokens: who may read the boat, switch its circuits, or handle its
// backups. Off unless TIDEWELL_TOKENS_FILE names a file; then every route but
// "/ping", the dashboard's files and the Signal K discovery needs
// "Authorization: Bearer <token>" with a token of a sufficient scope. Tokens
// are never logged or shown; a write is logged with the token's label instead.

// What a route needs, in increasing order: each scope opens what the lower
// ones open.
enum class Portee { Libre, Lecture, Commande, Admin };

struct Jeton
{
    Portee portee = Portee::Lecture;
    QByteArray empreinte; // SHA-256 of the token: compared in constant time
    QString libelle;      // as written in the file, or "ligne N" without one
};

// Reads a tokens file: one token per line, "<scope> <token> [label]" with
// scope "lecture", "commande" or "admin" and a token of at least 32 visible
// ASCII characters; "#" starts a comment, blank lines are skipped. Refuses a
// file that its group or others may read or write, or any malformed line; the reason
// names the file and the line, never a token.
Resultat<QList<Jeton>> lire_fichier_jetons(const QString &chemin);

// Sets the access in force at start: open when TIDEWELL_TOKENS_FILE is unset
// or empty (logs one warning line), else the file's tokens. Gives the reason
// the file was refused; the service must not start then.
Resultat<> configurer_acces();

// Reads the file again (on SIGHUP). A refused file keeps the tokens in force
// and logs why.
void recharger_acces();

// Installs the SIGHUP handler that calls recharger_acces from the event loop.
void recharger_acces_sur_sighup();

// Checks `requete` against what its route needs, the cross-site rule
// (acces/origine.h) first. Nothing when it may go on; otherwise the finished
// 403 (another site's page, or scope too low) or 401 (no or unknown token,
// with "WWW-Authenticate: Bearer") in the route's status word.
std::optional<QHttpServerResponse> refus_acces(const QHttpServerRequest &requete, Portee requise,
                                               const QString &motStatut);

// The token of an "Authorization" header's value "Bearer <token>" (the
// scheme's name case-insensitive), or nothing.
std::optional<QByteArray> jeton_bearer(const QByteArray &authorization);

// True when no tokens file is in force: everything is served without a token.
bool acces_ouvert();

// Whether `jeton`, presented otherwise than in a request's header (the live
// feed's first message), opens what needs `requise`: the same lookup as
// refus_acces. Always true with access open.
bool jeton_permet(QByteArrayView jeton, Portee requise);

// Who made `requete`, for the log of a write: the token's label, or the
// peer's address when access is open.
QString auteur_requete(const QHttpServerRequest &requete);

// The same for a token presented otherwise (a WebSocket's), from `pair`.
QString auteur_jeton(QByteArrayView jeton, const QHostAddress &pair);
