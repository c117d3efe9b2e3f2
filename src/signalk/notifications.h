#pragma once

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>

// The Signal K v2 notifications API over the installation's alarm events
// (TB_Events with Alarme_source > 0 and Validite = 1, raised when
// Etat_test = 1), and the features list that announces it. An alarm is
// acknowledged or silenced in this service's memory only: the installation's
// tables are never written, and a restart forgets it. An alarm seen back to
// normal forgets it too, so that its next occurrence asks for a new
// acknowledgement; so does a row of the event in TB_Historique (Type_source
// 6, an occurrence) later than the last one when the user acted, for an
// alarm that cleared and came back between two reads.

// The value of the alarm event `cle` named `nom` at its notification path,
// on the stream, in the model and in the API: "state" ("alarm" or
// "normal"), "method" (visual and sound while raised, less what was silenced
// or acknowledged), "message", "id" (a version 4 UUID fixed for the event
// and the vessel) and "status" ("silenced", "acknowledged",
// "acknowledgedAt" once acknowledged, "canSilence", "canAcknowledge",
// "canClear": false, the installation clears its alarms itself). Records
// that an alarm seen normal, or raised anew, is no longer acknowledged nor
// silenced; runs a statement for a raised alarm acted upon.
QJsonObject valeur_notification(int cle, const QString &nom, bool levee);

// The notification id of the alarm event `cle`.
QString id_notification(int cle);

// GET /signalk/v2/features[?enabled=1|0|true|false]: {"apis": the v2 APIs
// served, "plugins": []}; "apis" is empty with enabled=0 or false.
QHttpServerResponse fonctions_signalk(const QHttpServerRequest &requete);

// GET /signalk/v2/api/notifications: {"<id>": {"context", "path", "value"}}
// for every alarm event, raised or not.
QHttpServerResponse lister_notifications(const QHttpServerRequest &requete);

// GET /signalk/v2/api/notifications/<id>: the one notification; 400 for an
// id that is not a UUID, 404 for an unknown one, as {"state": "FAILED",
// "statusCode", "message"}.
QHttpServerResponse lire_notification(const QString &id, const QHttpServerRequest &requete);

// POST .../<id>/acknowledge and .../<id>/silence: {"state": "COMPLETED",
// "statusCode": 200, "message": "OK"}; 400 for a bad id, an alarm not
// raised, or already acknowledged (or silenced, for a silence); 404 for an
// unknown id.
QHttpServerResponse acquitter_notification(const QString &id, const QHttpServerRequest &requete);
QHttpServerResponse faire_taire_notification(const QString &id, const QHttpServerRequest &requete);

// POST .../acknowledgeAll and .../silenceAll: every raised alarm not yet
// acknowledged (silenced) is; 200 as above.
QHttpServerResponse acquitter_notifications(const QHttpServerRequest &requete);
QHttpServerResponse faire_taire_notifications(const QHttpServerRequest &requete);

// Runs `suite` on the event loop after each acknowledgement or silence
// taken, for as long as `gardien` lives: the alarms' values read before it
// no longer hold.
void suivre_actions_alarmes(QObject *gardien, std::function<void()> suite);

// The v2 APIs' request state: {"state": "COMPLETED" for 200, else "FAILED",
// "statusCode", "message"}, with that status.
QHttpServerResponse reponse_etat_signalk(QHttpServerResponse::StatusCode code, const QString &message);

// A JSON document of the v2 APIs, compact, with status `code`.
QHttpServerResponse reponse_json_signalk(const QJsonDocument &document,
                                         QHttpServerResponse::StatusCode code = QHttpServerResponse::StatusCode::Ok);
