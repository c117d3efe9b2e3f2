#pragma once

#include "resultat.h"
#include "web/json.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QList>

// /elements/bord: the boat at a glance, for the dashboard's home. Answers
// {"alarmes", "batteries", "consommation", "reservoirs", "status": "ok"}
// (the query string is ignored):
//   alarmes: the alarms active now (valid alarm events under test), newest
//     first by "depuis" (the date of the event's last row in TB_Historique,
//     null without one), then by "id": id, nom, depuis, and when the event's
//     source names an existing element, its "type" word ("circuits",
//     "capteurs", "reservoirs", "batteries"), "source" (its key), "nom_source"
//     and "famille" (all four null otherwise);
//   batteries: every battery, by its family's display order then its own:
//     id, nom, famille, soc (%), tension (V), courant (A, positive while
//     charging), puissance (W, tension × courant), autonomie (hours),
//     temperature (°C), etat (what it gives its family: 0, 1 or 2);
//   consommation: "puissance", the sum of every circuit's V × A, and
//     "circuits", the five circuits drawing most (more than 0 W), largest
//     first: id, nom, famille, puissance;
//   reservoirs: every tank in the same order: id, nom, famille, niveau (%),
//     capacite (L), litres (capacite × niveau / 100), fluide (the Signal K
//     map's fluid for the tank, null when it names none), etat (0, 1 or 2).
// A NULL column is null, and so is a value computed from one. Computed
// values are rounded to the nanounit (no 45.540000000000006 W) and never
// -0. 500 with the SQL text when a statement fails.
QHttpServerResponse bord(const QHttpServerRequest &requete);

// The builder of the answer, which the route and the live feed both call:
// one object, the whole answer written with its "status", or the SQL text
// of the first statement that failed. The feed compares it byte for byte.
Resultat<QList<ObjetJson>> lire_bord();

// The route's answer for what lire_bord gave.
QHttpServerResponse reponse_bord(const Resultat<QList<ObjetJson>> &bord);
