#pragma once

#include <QDateTime>
#include <QHash>
#include <QHttpServerResponse>
#include <QString>
#include <optional>
#include <variant>

class QHttpServerRequest;

// TB_Modules_config.Type of the ORVEL circuit module, whose circuits record
// their mains voltage under a variable of their own.
inline constexpr int TYPE_MODULE_ORVEL = 3;

// Battery quantities of the history, by `variable` key: TB_Variables code and
// display precision. Both have the same eight keys; keys are case-sensitive.
extern const QHash<QString, QString> CODES_BATTERIE;
extern const QHash<QString, int> PRECISIONS_BATTERIE;

// Where the history of one quantity of one element lives, and how it is shown.
struct SourceMesure
{
    QString type;            // "capteurs", "reservoirs", "circuits" or "batteries"
    int id = 0;              // Cle_primaire of the element
    int periode = 0;         // index into DUREES_PERIODE
    QDateTime dateFin;       // request instant, UTC: end of the window
    QString variableCircuit; // circuit or battery key ("soc" by default); empty otherwise
    QString nomTable;        // TB_Mesures_* table of the kind
    int idVariable = 0;      // TB_Variables.Cle_primaire of the quantity
    int precision = 1;       // decimals the client should show
    QString symboleUnite;    // unit text sent back (may be empty)
    int typeUnite = 0;       // Conversion_unite of the variable (TYPE_UNITE_*)
    int uniteVolume = 0;     // configured display units (UNITE_*)
    int uniteTemperature = 0;
};

// The `variable` of "/mesures" for `typeSource`: for circuits one of
// "consigne", "tension", "intensite", "frequence"; for batteries a key of
// CODES_BATTERIE, "soc" when absent or empty; other kinds take none and get
// an empty text. Nothing when the variable is refused.
std::optional<QString> lire_variable_mesure(int typeSource, const QString &variable);

// Reads and checks the query of "/mesures" (type, id, periode, variable) and
// resolves the measurement table, variable, precision and unit. Gives the
// finished error answer at the first refusal, or at a failed statement
// (500 with the SQL module's text).
std::variant<SourceMesure, QHttpServerResponse> resoudre_source_mesure(const QHttpServerRequest &requete);
