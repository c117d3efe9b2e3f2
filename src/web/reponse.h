#pragma once

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include "resultat.h"
#include "web/json.h"

#include <QList>
#include <QString>
#include <string_view>

// The one way a handler answers: a JSON object serialised indented (keys in
// ascending order, final line feed) or raw bytes, always passed through
// withCors last.

#include <initializer_list>

using StatusCode = QHttpServerResponse::StatusCode;

// Status words of the error bodies: most handlers say "erreur", the alert
// feed and the backup request say "error".
inline const QString MOT_ERREUR = QStringLiteral("erreur");
inline const QString MOT_ERROR = QStringLiteral("error");

// Appends "Cache-Control: no-store" and "X-Content-Type-Options: nosniff"
// (a browser takes the body for what its type says, never for a page or a
// script), and nothing else.
QHttpServerResponse withCors(QHttpServerResponse &&reponse);

// The headers of an answer made by withCors, for those written field by
// field (the socket layer's refusals, files sent in chunks).
inline const std::initializer_list<QByteArray> ENTETES_REPONSE_ERREUR = {
    QByteArrayLiteral("Content-Type"), QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("X-Content-Type-Options")};

// Answers the object written in `json` with `code`, through withCors.
QHttpServerResponse reponse_json(EcrivainJson &&json, StatusCode code = StatusCode::Ok);

// Success envelope: the members written in `donnees` plus "status": "ok".
QHttpServerResponse reponse_ok(EcrivainJson &&donnees = EcrivainJson());

// Error body of exactly two members, "status" (the handler's word) and "message".
QHttpServerResponse reponse_erreur(StatusCode code, const QString &motStatut, const QString &message);

// A statement that failed to execute: 500 with the SQL module's text, never
// an empty success or a "not found".
QHttpServerResponse reponse_echec_requete(const QString &texteSql, const QString &motStatut = MOT_ERREUR);

// The answer of a list route from what its builder gave: {"<cle>": [the
// objects, in order], "status": "ok"}, or the failed statement's 500 in
// `motStatut`. The live feed sends the same body as a snapshot.
QHttpServerResponse reponse_liste(std::string_view cle, const Resultat<QList<ObjetJson>> &objets,
                                  const QString &motStatut = MOT_ERREUR);

// Raw bytes with their content type (the Signal K answers).
QHttpServerResponse reponse_octets(const QByteArray &typeContenu, QByteArray &&octets,
                                   StatusCode code = StatusCode::Ok);

// Sends `reponse` on `repondeur`. To a HEAD request the socket layer sends
// the same status line and headers, Content-Length included, and no body
// (src/web/connexion_http.h).
void envoyer_reponse(const QHttpServerResponse &reponse, const QHttpServerRequest &requete,
                     QHttpServerResponder &&repondeur);
