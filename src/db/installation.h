#pragma once

#include <QString>
#include <QVariant>
#include <optional>

// Reads shared by several views: installation settings and the unit of a
// measured variable.

// Installation settings (rows of TB_Configuration) that the views read.
inline constexpr const char *CONFIG_UNITE_VOLUME = "Unite_volume";
inline constexpr const char *CONFIG_UNITE_TEMPERATURE = "Unite_temperature";
inline constexpr const char *CONFIG_PERIODE_OBSOLESCENCE_NMEA = "Periode_obsolescence_capteur_nmea";
inline constexpr const char *CONFIG_FUSEAU_HORAIRE = "Fuseau_horaire";
inline constexpr const char *CONFIG_HEURE_ETE = "Heure_ete";

// Runs "SELECT Valeur FROM TB_Configuration WHERE Nom='<nom>'" (`nom` is one of
// the names above, never request text). When a row comes back, `valeur` is
// its Valeur; otherwise `valeur` is left as it is (an invalid QVariant reads
// as 0). Gives the SQL module's error text when the statement failed.
std::optional<QString> lire_configuration(const char *nom, QVariant &valeur);

// Unit of a measured variable (TB_Variables): its stored unit text and its
// unit kind (Conversion_unite, TYPE_UNITE_*). Empty and 0 when no row matches.
struct UniteVariable
{
    QString unite;
    int typeUnite = 0;
};

// Runs "SELECT Unite, Conversion_unite FROM TB_Variables WHERE Cle_primaire=:id".
// Gives the SQL module's error text when the statement failed.
std::optional<QString> lire_unite_variable(int idVariable, UniteVariable &unite);
