#pragma once

#include "elements/commande.h"
#include "signalk/modele.h"

#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The Signal K server's HTTP side: discovery, the model read whole or in
// part, and the switching of circuits. The stream is the live feed's
// (flux/flux.h).

// GET /signalk (and /signalk/): the endpoints document, its URLs built from
// the request's Host; "server": {"id", "version" (semver)}.
QHttpServerResponse decouverte_signalk(const QHttpServerRequest &requete);

// GET /skServer/loginStatus, as Signal K servers answer it: {"status":
// "loggedIn" when the request carries a valid token, else "notLoggedIn";
// "readOnlyAccess": false, "authenticationRequired": whether tokens are
// required; "allowNewUserRegistration" and "allowDeviceAccessRequests":
// false; "securityWasEnabled": false; "userLevel" ("readonly", "readwrite"
// or "admin") when logged in}.
QHttpServerResponse etat_connexion_signalk(const QHttpServerRequest &requete);

// GET /signalk/v1/unitpreferences/active: the display units preset, the
// standard's metric one for the units this server sends: {"version",
// "date", "name", "description", "categories": {<category>: {"baseUnit",
// "targetUnit", "displayFormat", "formula", "inverseFormula", "symbol"}}}.
QHttpServerResponse preferences_unites_signalk(const QHttpServerRequest &requete);

// GET /plugins: [] (no Signal K server plugins here).
QHttpServerResponse extensions_signalk(const QHttpServerRequest &requete);

// GET /signalk/v2/api/resources: {} (no resource type provided here: no
// routes, waypoints or charts kept by this service).
QHttpServerResponse ressources_signalk(const QHttpServerRequest &requete);

// GET /signalk/v1/api/<chemin>: the full model for an empty path, else the
// part of it the path names ("vessels/self/electrical"...; ".../voltage/
// meta" is a leaf's meta, a name's or a notification's too, which the model
// does not hold), 404 when it names nothing.
QHttpServerResponse lire_api_signalk(const QString &chemin, const QHttpServerRequest &requete);
// Its answer for `feuilles`, the leaves of every kind in BRANCHES_SK's order,
// read at `lecture`.
QHttpServerResponse reponse_api_signalk(const QString &chemin, const QList<FeuilleSk> &feuilles,
                                        const QDateTime &lecture);
// The full model's bytes, which that route answers for an empty path, and
// that answer for them.
QByteArray octets_modele_signalk(const QList<FeuilleSk> &feuilles, const QDateTime &lecture);
QHttpServerResponse reponse_modele_signalk(QByteArray octets);

// PUT /signalk/v1/api/<chemin>: for "vessels/self/electrical/switches/<key>/
// state" or ".../dimmingLevel" with {"value": ...}, the circuit command;
// answers the request state: {"state": "COMPLETED", "statusCode", "message"
// on a refusal}, with statusCode as the HTTP status; a 405 names the methods
// the path takes ("Allow: GET, HEAD").
QHttpServerResponse ecrire_api_signalk(const QString &chemin, const QHttpServerRequest &requete);

// A PUT on a path under the vessel, dot-separated ("electrical.switches.
// 12.state"), as the route and the stream's "put" messages both ask it: 405
// for a path that cannot be set, then 400 for a value the path does not take
// (undefined: no readable body), else what the circuit command gave.
IssueCommande ecrire_signalk(const QString &chemin, const QJsonValue &valeur);

// The request state of a PUT's outcome: {"state": "COMPLETED", "statusCode",
// "requestId" (unless empty: a message too malformed to carry one), and
// "message" unless it succeeded}.
QJsonObject etat_requete_signalk(const IssueCommande &issue, const QString &idRequete);
