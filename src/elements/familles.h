#pragma once

#include "elements/age_nmea.h"
#include "resultat.h"
#include "web/json.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QList>
#include <QString>
#include <string_view>

// /elements/familles?type=<circuits|batteries|capteurs|reservoirs>
// Answers {"status": "ok", "familles": [{"id", "nom", "etat"}]}: the families
// of the kind in display order. "etat" is 0 (nothing to report), 1 (needs
// attention: an active alarm on any element of the family, a command-card
// problem or an abnormal circuit state, a stale bus value) or 2 (a fault on
// an element shown on the home screen).
// 501 for another type word; 500 with the SQL text when a statement fails.
QHttpServerResponse familles(const QHttpServerRequest &requete);

// The array key of the answer.
inline constexpr std::string_view CLE_FAMILLES = "familles";

// The values of "etat".
inline constexpr int ETAT_FAMILLE_NORMAL = 0;
inline constexpr int ETAT_FAMILLE_ATTENTION = 1;
inline constexpr int ETAT_FAMILLE_DEFAUT = 2;

// What a battery or a tank shown on the home screen gives its family from
// its own columns (an active alarm on it gives at least
// ETAT_FAMILLE_ATTENTION besides).
int niveau_batterie(int etatSysteme);
int niveau_reservoir(int etatEntrees, int etatSysteme);

// The builder of the answer, which the route and the live feed both call:
// the families of the kind `typeSource` (TYPE_SOURCE_*) in display order,
// each {"etat", "id", "nom"} written on its own, or the SQL text of the first
// statement that failed. With `bascules`, adds there the families whose
// "etat" time alone will change (a bus value growing stale).
Resultat<QList<ObjetJson>> lire_familles(int typeSource, QList<Bascule> *bascules = nullptr);

// The route's answer for what lire_familles gave.
QHttpServerResponse reponse_familles(const Resultat<QList<ObjetJson>> &familles);
