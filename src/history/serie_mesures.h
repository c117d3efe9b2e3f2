#pragma once

#include <QHttpServerResponse>

class QHttpServerRequest;
struct SourceMesure;

// The averaged series of a resolved source over its period: the value in force
// at the window start, one point per bucket of rows grouped by the database,
// a closing point at the request instant, the current value, and min, max and
// mean when there is at least one point. 500 with the SQL module's text when a
// statement fails.
QHttpServerResponse construire_serie_mesures(const SourceMesure &source);

// "/mesures": type, id, periode and, for circuits and batteries, variable.
// Answers "status", "points" [{"t", "v"}], "unite", "precision",
// "valeur_actuelle", and "min", "max" ({"t", "v"}) and "moyenne" when the
// series has points.
QHttpServerResponse repondre_mesures(const QHttpServerRequest &requete);
