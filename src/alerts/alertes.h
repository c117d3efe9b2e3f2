#pragma once

#include <QHttpServerRequest>
#include <QHttpServerResponse>

// GET /alertes?depuis=AAAA-MM-JJ HH:MM:SS (UTC, the space sent as %20): the
// occurrences since `depuis` (inclusive), 1000 at most, earliest first, of
// the events notified by e-mail or SMS. Answers "status" "ok" with
// "evenements" (each "date", "type", "id_event", "nom", "alarme_email",
// "alarme_sms", "texte_email", "texte_sms"), or "status" "error" with
// "message": 400 for a bad `depuis`, 500 for a failed selection.

QHttpServerResponse lister_alertes(const QHttpServerRequest &requete);
