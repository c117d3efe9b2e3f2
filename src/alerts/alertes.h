#pragma once

#include "resultat.h"
#include "web/json.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QList>
#include <QString>
#include <string_view>

// GET /alertes?depuis=AAAA-MM-JJ HH:MM:SS (UTC, the space sent as %20): the
// occurrences since `depuis` (inclusive), 1000 at most, earliest first, of
// the events notified by e-mail or SMS. Answers "status" "ok" with
// "evenements" (each "date", "type", "id_event", "nom", "alarme_email",
// "alarme_sms", "texte_email", "texte_sms"), or "status" "error" with
// "message": 400 for a bad `depuis`, 500 for a failed selection.

QHttpServerResponse lister_alertes(const QHttpServerRequest &requete);

// The array key of the answer.
inline constexpr std::string_view CLE_EVENEMENTS = "evenements";

// The builder of the answer, which the route and the live feed both call:
// the occurrences since `depuis` ("yyyy-MM-dd HH:mm:ss", UTC, already
// checked), earliest first, each written on its own (no "id": an occurrence
// has none), or the SQL text of the failed selection.
Resultat<QList<ObjetJson>> lire_alertes(const QString &depuis);

// The most occurrences one answer holds.
inline constexpr int OCCURRENCES_MAX = 1000;

// The route's answer for what lire_alertes gave.
QHttpServerResponse reponse_alertes(const Resultat<QList<ObjetJson>> &evenements);
