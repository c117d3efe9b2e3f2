#pragma once

#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponse>

// "/energie?type=batteries&id=<battery>&periode=<0..3>": energy drawn by the
// circuits a battery feeds over the last period of boat-local time, as stored
// (Wh). Answers "total_wh", "barres" (objects "debut", "fin" in ms since the
// epoch, "valeur_wh"), "comparatif" (objects "id", "energie_wh",
// "pourcentage", and "nom", "consigne" when the circuit row is found), and
// "debug_debut", "debug_fin", "debug_regroupement" (the window as queried).
// Refuses: 501 another type, 400 id/periode, 404 unknown battery, 500 no
// "Circ_energie" variable or a failed statement.
QHttpServerResponse rapport_energie(const QHttpServerRequest &requete);

// `dt` with its date kept and its time of day cut, on its own wall-clock
// fields, to the start of the period's step: 0 five minutes, 1 the hour,
// 2 six hours (00, 06, 12, 18 h), anything else midnight.
QDateTime tronquer_periode(const QDateTime &dt, int periode);
