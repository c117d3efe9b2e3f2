#pragma once

#include <QString>
#include <QUrlQuery>
#include <optional>

// Readers of what a request names in its query or path: pure functions, each
// giving the value or nothing, so that the handler answers the refusal. The
// first occurrence of a parameter is the one read.

// `texte` read as a base-10 32-bit integer by QString::toInt (optional sign,
// white space around it), or nothing. toInt stops at a NUL character and
// would read "2\0abc" as 2: a text holding one is refused.
std::optional<int> entier_decimal(const QString &texte);

// `famille` of "/elements": a base-10 32-bit integer.
std::optional<int> lire_id_famille(const QUrlQuery &parametres);

// `id` (any base-10 32-bit integer) and `periode` (an index into
// DUREES_PERIODE) of the history routes; nothing when either is missing or
// invalid.
struct IdPeriode
{
    int id = 0;
    int periode = 0;
};
std::optional<IdPeriode> lire_id_periode(const QUrlQuery &parametres);

inline const QString MESSAGE_ID_PERIODE_INVALIDES =
    QStringLiteral("paramètres 'id'/'periode' manquants ou invalides (periode: 0=1h, 1=24h, 2=7j, 3=30j)");

// The `variable` of "/mesures" for `typeSource` (TYPE_SOURCE_*): for circuits
// a word of VARIABLES_CIRCUIT; for batteries a word of VARIABLES_BATTERIE, the
// first row's when absent or empty; other kinds take none and get an empty
// text. Nothing when the variable is refused.
std::optional<QString> lire_variable_mesure(int typeSource, const QString &variable);

// True when `depuis` has the shape "yyyy-MM-dd HH:mm:ss" (ASCII digits) and
// names a real date-time: month 1 to 12, a day of that month, hour 0 to 23,
// minute and second 0 to 59.
bool depuis_est_valide(const QString &depuis);

// `depuis` of "/alertes", fully decoded so that %20 gives the space while a
// "+" stays a "+"; nothing when it is not valid.
std::optional<QString> lire_depuis(const QUrlQuery &parametres);

// The circuit key of "/elements/circuit/<cle>" as a number: nothing when it is
// not a base-10 32-bit integer, so that no other circuit is named.
std::optional<int> lire_cle_circuit(const QString &cleCircuit);
