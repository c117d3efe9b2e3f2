#pragma once

#include "resultat.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <array>
#include <optional>

// The installation as a Signal K vessel: each live quantity a leaf at its
// Signal K path, in SI units whatever the display settings. Batteries,
// circuits and active alarms have a place of their own in the standard; a
// tank's fluid and a sensor's quantity are not in the database, so the
// mapping file names them, and what it does not name goes under the vessel's
// "tidewell" branch.

// The Signal K version this server speaks.
inline const QString VERSION_SIGNALK = QStringLiteral("1.7.0");
// The "$source" of every value, described under "sources".
inline const QString SOURCE_SIGNALK = QStringLiteral("tidewell_api");

// What TIDEWELL_SIGNALK_MAP names: tank fluids and sensor paths by key.
struct CarteSignalK
{
    QHash<int, QString> fluides; // tank key -> "freshWater", "fuel", ...
    QHash<int, QString> chemins; // sensor key -> "environment.inside.temperature", ...
};

// Reads a mapping file: one entry per line, "reservoir <key> <fluid>" (a
// Signal K tank fluid: freshWater, wasteWater, blackWater, fuel,
// lubrication, liveWell, baitWell, gas, ballast) or "capteur <key> <path>"
// (dot-separated words of letters and digits, outside "tidewell" and
// "notifications", each path once); "#" starts a comment. The reason of a
// refusal names the file and the line.
Resultat<CarteSignalK> lire_carte_signalk(const QString &chemin);

struct ReglagesSignalK
{
    CarteSignalK carte;
    QString uuid; // "urn:mrn:signalk:uuid:<version 4 UUID>"
};

// Sets what the Signal K routes and stream serve: the mapping file of
// TIDEWELL_SIGNALK_MAP (none when unset or empty) and the vessel's identity,
// TIDEWELL_SIGNALK_UUID (a version 4 UUID, with or without its
// "urn:mrn:signalk:uuid:" prefix) or, without it, one derived from the
// machine's id so that it stays the same across restarts. Gives the reason
// a setting is refused: the service must not start then.
Resultat<> configurer_signalk();
const ReglagesSignalK &reglages_signalk();
// Tests set their own.
void definir_reglages_signalk(ReglagesSignalK reglages);

// "vessels.<uuid>": the context of every delta and the model's "self".
QString contexte_signalk();

// The kinds of rows read, each with statements of its own: the live feed
// reads each as one subject.
enum class BrancheSk { Circuits, Batteries, Capteurs, Reservoirs, Alarmes };
inline constexpr std::array<BrancheSk, 5> BRANCHES_SK = {BrancheSk::Circuits, BrancheSk::Batteries,
                                                         BrancheSk::Capteurs, BrancheSk::Reservoirs,
                                                         BrancheSk::Alarmes};

struct FeuilleSk
{
    QString chemin; // under the vessel: "electrical.batteries.1.voltage"
    QJsonValue valeur;
    // When the value was measured, where the database keeps it (bus
    // sensors); otherwise invalid, and the time of the read stands.
    QDateTime date;
    // A plain member of the model ("name"), not a value with its
    // timestamp and source; deltas carry it like any value.
    bool identite = false;
    // What the standard calls the path's meta: "units" (SI, absent for a
    // boolean or a text), "description" (the schema's words where it
    // describes the path, else ours) and "displayName" (the quantity and the
    // element's name; an alarm's own name). Every leaf has one; the full
    // model holds it only where the schema leaves room for it, neither on a
    // name nor on a notification.
    QJsonObject meta;
};

// Runs the statements of one kind (the connection is already checked). Gives
// its leaves in a fixed order, or the SQL module's error text.
Resultat<QList<FeuilleSk>> relever_branche(BrancheSk branche);

// The full Signal K model of `feuilles` read at `lecture`: "version",
// "self", "vessels" with this vessel only, and "sources"; each value leaf
// but a notification with its "meta".
QJsonObject modele_complet(const QList<FeuilleSk> &feuilles, const QDateTime &lecture);

// "2026-12-17T02:30:00.000Z".
QString horodatage_signalk(const QDateTime &date);

// How a stored value of unit `unite` (kind `typeUnite`, TYPE_UNITE_*) becomes
// SI, as the model converts it: value * facteur / diviseur + decalage.
// Nothing when the unit has no known conversion.
struct FacteursSi
{
    double facteur = 1;
    double diviseur = 1;
    double decalage = 0;
};
std::optional<FacteursSi> facteurs_si(const QString &unite, int typeUnite);

// `valeur` in SI, rounded to the nanounit as every value of the model.
double valeur_si(double valeur, const FacteursSi &facteurs);
