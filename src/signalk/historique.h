#pragma once

#include <QHttpServerRequest>
#include <QHttpServerResponse>

// The Signal K v2 history API over the installation's own measurement
// history, at the model's paths and in SI units: battery voltage, current,
// temperature, state of charge and health, time remaining; circuit voltage
// and current; tank levels; sensor readings. Each series is cut into the
// buckets of "/mesures" (the period a range fits in gives the bucket size,
// unless `resolution` sets it) and aggregated by the database.
//
// The time range, for every route: `from`, `to` (ISO 8601 with a zone) and
// `duration` (whole seconds or an ISO 8601 duration in weeks, days, hours,
// minutes and seconds), from or duration at least, not all three; `to`
// defaults to now. Refusals answer {"state": "FAILED", "statusCode",
// "message"}: 400 for a bad range, one longer than the history's 30 days, a
// bad path expression or resolution, 404 for a path or context this vessel
// has no history for.

// GET /signalk/v2/api/history/values: `paths` (comma-separated,
// "<path>[:average|min|max|first|last]", average by default), `context`
// (this vessel, "vessels.self" by default), `resolution` (seconds, or
// "<n>s|m|h|d"). Answers {"context", "range": {"from", "to"}, "values":
// [{"path", "method"}], "data": [[ISO time of the bucket, a value or null
// per entry of "values"], ...]}, one row per bucket with a value.
QHttpServerResponse historique_valeurs(const QHttpServerRequest &requete);

// GET /signalk/v2/api/history/paths: the paths with history in the range.
QHttpServerResponse historique_chemins(const QHttpServerRequest &requete);

// GET /signalk/v2/api/history/contexts: this vessel's context when it has
// history in the range, else an empty list.
QHttpServerResponse historique_contextes(const QHttpServerRequest &requete);
