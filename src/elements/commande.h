#pragma once

#include <QByteArray>
#include <QObject>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QString>
#include <functional>
#include <optional>

#include "resultat.h"

// PATCH /elements/circuit/<cle>: changes a circuit's set-point and its
// command-validation setting, then raises the synchronisation request.
// Body keys: "consigne" (limited to 0..100), "old_consigne" (with "consigne"
// only, written as is), "validation_cdes_events" (non-zero gives 1).
// Answers "status" alone: "ok", or "erreur" with "message" (400 bad body,
// 404 unknown circuit, 500 failed statement, every write undone).

// What a valid body asks for.
struct CommandeCircuit
{
    std::optional<int> consigne;          // already limited to 0..100
    std::optional<int> ancienneConsigne;  // only set together with consigne
    std::optional<int> mode;              // 0 or 1
};

// Reads a request body. Gives the command, or the message of the 400 answer:
// a body that is not a JSON object, no recognised key, or a value that is not
// a whole JSON number within the signed 32-bit range (the first bad key in
// the order consigne, old_consigne, validation_cdes_events). No side effect.
Resultat<CommandeCircuit> lire_commande_circuit(const QByteArray &corps);

// The circuit key as the path gives it (an optionally signed run of digits):
// a key beyond the 32-bit range names no circuit, so it is taken as text and
// converted here rather than by the router, which would wrap it.
QHttpServerResponse commander_circuit(const QString &cleCircuit, const QHttpServerRequest &requete);

// What a command gave: 200, or the code of the route's refusal or failure
// (404 unknown circuit, 500 failed statement with the SQL module's text).
struct IssueCommande
{
    QHttpServerResponse::StatusCode code = QHttpServerResponse::StatusCode::Ok;
    QString message;
};

// Checks the circuit and writes `commande` as the route does, for every way
// a circuit is switched (the route, the Signal K server). The connection is
// already checked.
IssueCommande executer_commande_circuit(const QString &cleCircuit, const CommandeCircuit &commande);

// Runs `suite` with the circuit's key after every command that took effect,
// for as long as `gardien` lives: the live feed reads again what shows the
// circuit, so the writer sees the change without waiting for a period.
void suivre_commandes(QObject *gardien, std::function<void(int idCircuit)> suite);
