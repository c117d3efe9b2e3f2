#pragma once

#include "elements/age_nmea.h"
#include "resultat.h"
#include "web/json.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QList>
#include <QString>
#include <string_view>

// /elements?type=<circuits|batteries|capteurs|reservoirs>&famille=<id>
// Answers {"status": "ok", "elements": [...]}, one object per element of the
// family:
//   circuits (shown on the home screen): id, nom, etat, etat_systeme,
//     etat_commande_carte, mode_commande, consigne, old_consigne, mode_test,
//     tension, intensite, frequence, type_circuit, no_circuit,
//     validation_cdes_events (-1 when no event acts on the circuit),
//     etat_events (count of active alarms);
//   batteries (all): id, nom, etat_systeme, type_batterie, niveau, tension,
//     tension_nominale, etat (count of active alarms);
//   capteurs (shown on the home screen): id, nom, etat, etat_systeme,
//     etat_events, valeur (text), valeur_texte, unite, obsolete;
//   reservoirs (all): id, nom, etat_systeme, niveau, capacite, logique,
//     etat_events, etat_entrees, etat (0, 1 or 2).
// 501 for another type word, 400 when `famille` is not a 32-bit integer,
// 500 with the SQL text when a statement fails.
QHttpServerResponse liste_elements(const QHttpServerRequest &requete);

// The array key of the answer.
inline constexpr std::string_view CLE_ELEMENTS = "elements";

// The builder of the answer, which the route and the live feed both call:
// the elements of the family `idFamille` of the kind `typeSource`
// (TYPE_SOURCE_*), each object written on its own, in the answer's order, or
// the SQL text of the first statement that failed. With `bascules`, adds
// there the elements whose bytes time alone will change (a sensor's bus
// value growing stale).
Resultat<QList<ObjetJson>> lire_elements(int typeSource, int idFamille, QList<Bascule> *bascules = nullptr);

// The route's answer for what lire_elements gave.
QHttpServerResponse reponse_elements(const Resultat<QList<ObjetJson>> &elements);
