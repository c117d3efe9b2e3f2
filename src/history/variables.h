#pragma once

#include <QLatin1StringView>
#include <QString>
#include <array>

// The quantities of the history that a client names with `variable`: one row
// each, so that adding a quantity touches one row. Words are compared exactly
// (case-sensitive); the rows' order is the order the refusals list them in.

// TB_Modules_config.Type of the ORVEL circuit module, whose circuits record
// some quantities under codes of their own and with other precisions.
inline constexpr int TYPE_MODULE_ORVEL = 3;

struct VariableCircuit
{
    QLatin1StringView mot;       // `variable` of "/mesures?type=circuits"
    QLatin1StringView code;      // TB_Variables.Code of the history rows
    QLatin1StringView codeOrvel; // the same on an ORVEL module
    int precision;               // decimals the client should show
    int precisionOrvel;          // the same on an ORVEL module
    QLatin1StringView colonne;   // live column of TB_Circuits, whatever the module
};

inline constexpr std::array<VariableCircuit, 4> VARIABLES_CIRCUIT{{
    {QLatin1StringView("consigne"), QLatin1StringView("Circ_consigne"), QLatin1StringView("Circ_consigne"), 0, 0,
     QLatin1StringView("Consigne")},
    {QLatin1StringView("tension"), QLatin1StringView("Circ_tension"), QLatin1StringView("Circ_tension_secteur"), 2, 0,
     QLatin1StringView("Tension")},
    {QLatin1StringView("intensite"), QLatin1StringView("Circ_courant"), QLatin1StringView("Circ_courant"), 2, 1,
     QLatin1StringView("Intensite")},
    {QLatin1StringView("frequence"), QLatin1StringView("Circ_frequence"), QLatin1StringView("Circ_frequence"), 1, 1,
     QLatin1StringView("Frequence")},
}};

struct VariableBatterie
{
    QLatin1StringView mot;     // `variable` of "/mesures?type=batteries"
    QLatin1StringView code;    // TB_Variables.Code of the history rows
    int precision;             // decimals the client should show
    QLatin1StringView colonne; // live column of TB_Batteries
};

// The first row is the battery quantity taken when `variable` is absent.
inline constexpr std::array<VariableBatterie, 8> VARIABLES_BATTERIE{{
    {QLatin1StringView("soc"), QLatin1StringView("Batt_soc"), 1, QLatin1StringView("Soc")},
    {QLatin1StringView("tension"), QLatin1StringView("Batt_tension"), 2, QLatin1StringView("Tension")},
    {QLatin1StringView("temperature"), QLatin1StringView("Batt_temperature"), 1, QLatin1StringView("Temperature")},
    {QLatin1StringView("courant_differentiel"), QLatin1StringView("Batt_courant_differentiel"), 2,
     QLatin1StringView("Courant_differentiel")},
    {QLatin1StringView("courant_charge"), QLatin1StringView("Batt_courant_charge"), 2,
     QLatin1StringView("Courant_charge")},
    {QLatin1StringView("courant_decharge"), QLatin1StringView("Batt_courant_decharge"), 2,
     QLatin1StringView("Courant_decharge")},
    {QLatin1StringView("soh"), QLatin1StringView("Batt_soh"), 1, QLatin1StringView("Soh")},
    {QLatin1StringView("autonomie"), QLatin1StringView("Batt_autonomie"), 1, QLatin1StringView("Autonomie")},
}};

// The row of `mot`, or null when no row has that word.
const VariableCircuit *variable_circuit(const QString &mot);
const VariableBatterie *variable_batterie(const QString &mot);

// The words of a table joined by ", ", for the refusal that lists them.
QString mots_variables_circuit();
QString mots_variables_batterie();
