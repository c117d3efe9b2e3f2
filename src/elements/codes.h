#pragma once

#include <QString>
#include <optional>

// Integer codes written by the acquisition software into the database.
// Their values are the database's: never renumber them.

// Kind of element a row or an event refers to (Type_source columns).
inline constexpr int TYPE_SOURCE_CIRCUIT = 1;
inline constexpr int TYPE_SOURCE_CAPTEUR = 2;
inline constexpr int TYPE_SOURCE_RESERVOIR = 3;
inline constexpr int TYPE_SOURCE_BATTERIE = 4;

// TB_Historique rows: Type_source of an event's occurrence (ID_Source is the
// event's key), and the Type of the row that says it appeared and of the one
// that says it ended (its acknowledgement comes after).
inline constexpr int TYPE_SOURCE_OCCURRENCE_EVENEMENT = 6;
inline constexpr int TYPE_HISTORIQUE_APPARITION = 1;
inline constexpr int TYPE_HISTORIQUE_FIN = 2;

// Circuit states (TB_Circuits.Etat). Any other non-zero value is abnormal
// without being a fault.
inline constexpr int ETAT_CIRCUIT_OK = 0;
inline constexpr int ETAT_CIRCUIT_LIMITATION = 1;
inline constexpr int ETAT_CIRCUIT_PROTECTION = 2;
inline constexpr int ETAT_CIRCUIT_DISJONCTE = 3;
inline constexpr int ETAT_CIRCUIT_ABSENCE_TERRE = 8;
inline constexpr int ETAT_CIRCUIT_ABSENCE_MASSE = 9;

// TB_Circuits.Etat_commande_carte: anything else is a command-card problem.
inline constexpr int ETAT_COMMANDE_CARTE_OK = 0;

// TB_Circuits.Mode_commande of a dimmable circuit: its set-point is a level
// from 0 to 100 rather than off or on.
inline constexpr int MODE_COMMANDE_VARIATION = 2;

// Sensor input types (TB_Capteurs.Type_entrees).
inline constexpr int TYPE_ENTREES_AUX = 1;
inline constexpr int TYPE_ENTREES_NMEA = 7;
inline constexpr int TYPE_ENTREES_CALCULEE_BOOLEEN = 20;

// Unit kinds (TB_Variables.Conversion_unite); any other value is a plain number.
inline constexpr int TYPE_UNITE_VOLUME = 1;
inline constexpr int TYPE_UNITE_TEMPERATURE = 2;
inline constexpr int TYPE_UNITE_LATITUDE = 3;
inline constexpr int TYPE_UNITE_LONGITUDE = 4;

// Display units chosen for the installation (TB_Configuration rows
// "Unite_volume" and "Unite_temperature").
inline constexpr int UNITE_VOLUME_LITRES = 0;
inline constexpr int UNITE_VOLUME_US_GALLONS = 1;
inline constexpr int UNITE_VOLUME_IMP_GALLONS = 2;
inline constexpr int UNITE_TEMPERATURE_CELSIUS = 0;
inline constexpr int UNITE_TEMPERATURE_FAHRENHEIT = 1;

// Refusal of a `type` word that is not one of the four kinds, shared by the
// element routes.
inline const QString MESSAGE_TYPE_NON_SUPPORTE = QStringLiteral("type non supporté (circuit, batterie, capteur, reservoir)");

// The `type` query word of the element routes, compared exactly: "circuits",
// "capteurs", "reservoirs" or "batteries". Anything else gives nothing.
inline std::optional<int> type_source_du_mot(const QString &mot)
{
    if (mot == QLatin1StringView("circuits"))
        return TYPE_SOURCE_CIRCUIT;
    if (mot == QLatin1StringView("capteurs"))
        return TYPE_SOURCE_CAPTEUR;
    if (mot == QLatin1StringView("reservoirs"))
        return TYPE_SOURCE_RESERVOIR;
    if (mot == QLatin1StringView("batteries"))
        return TYPE_SOURCE_BATTERIE;
    return std::nullopt;
}

// The word of type_source_du_mot for one of the four kinds ("batteries" for
// any other value: callers pass only the four).
inline QLatin1StringView mot_du_type_source(int typeSource)
{
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        return QLatin1StringView("circuits");
    case TYPE_SOURCE_CAPTEUR:
        return QLatin1StringView("capteurs");
    case TYPE_SOURCE_RESERVOIR:
        return QLatin1StringView("reservoirs");
    default:
        return QLatin1StringView("batteries");
    }
}
