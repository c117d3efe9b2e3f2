#pragma once

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QString>

// /elements/familles?type=<circuits|batteries|capteurs|reservoirs>
// Answers {"status": "ok", "familles": [{"id", "nom", "etat"}]}: the families
// of the kind in display order. "etat" is 0 (nothing to report), 1 (needs
// attention: an active alarm on any element of the family, a command-card
// problem or an abnormal circuit state, a stale bus value) or 2 (a fault on
// an element shown on the home screen).
// 501 for another type word; 500 with the SQL text when a statement fails.
QHttpServerResponse familles(const QHttpServerRequest &requete);
