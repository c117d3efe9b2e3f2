#pragma once

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QString>
#include <QUrlQuery>
#include <optional>

// GET /alertes?depuis=AAAA-MM-JJ HH:MM:SS (UTC, the space sent as %20): the
// occurrences since `depuis` (inclusive), 1000 at most, earliest first, of
// the events notified by e-mail or SMS. Answers "status" "ok" with
// "evenements" (each "date", "type", "id_event", "nom", "alarme_email",
// "alarme_sms", "texte_email", "texte_sms"), or "status" "error" with
// "message": 400 for a bad `depuis`, 500 for a failed selection.

// True when `depuis` has the shape "yyyy-MM-dd HH:mm:ss" (ASCII digits) and
// names a real date-time: month 1 to 12, a day of that month, hour 0 to 23,
// minute and second 0 to 59. No side effect.
bool depuis_est_valide(const QString &depuis);

// `depuis` of the query (first occurrence), fully decoded so that %20 gives
// the space while a "+" stays a "+"; nothing when it is not valid.
std::optional<QString> lire_depuis(const QUrlQuery &parametres);

QHttpServerResponse lister_alertes(const QHttpServerRequest &requete);
