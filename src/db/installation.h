#pragma once

#include "elements/unites.h"
#include "resultat.h"

#include <QString>
#include <QVariant>

// Reads shared by several views: installation settings and the unit of a
// measured variable. Each gives the SQL module's error text when its
// statement failed.

// Installation settings (rows of TB_Configuration) that the views read.
inline constexpr const char *CONFIG_UNITE_VOLUME = "Unite_volume";
inline constexpr const char *CONFIG_UNITE_TEMPERATURE = "Unite_temperature";
inline constexpr const char *CONFIG_PERIODE_OBSOLESCENCE_NMEA = "Periode_obsolescence_capteur_nmea";
inline constexpr const char *CONFIG_FUSEAU_HORAIRE = "Fuseau_horaire";
inline constexpr const char *CONFIG_HEURE_ETE = "Heure_ete";

// Runs "SELECT Valeur FROM TB_Configuration WHERE Nom='<nom>'" (`nom` is one of
// the names above, never request text). Gives the row's Valeur, or an invalid
// QVariant (which reads as 0) when the installation has no such row.
Resultat<QVariant> lire_configuration(const char *nom);

// Unit of a measured variable (TB_Variables): its stored unit text and its
// unit kind (Conversion_unite, TYPE_UNITE_*). Empty and 0 when no row matches.
struct UniteVariable
{
    QString unite;
    int typeUnite = 0;
};

// The 500 message of a history route when the installation lacks the
// TB_Variables row of `code`.
inline QString message_variable_introuvable(const QString &code)
{
    return QStringLiteral("configuration serveur incomplète (variable '") + code + QStringLiteral("' introuvable)");
}

// Runs "SELECT Unite, Conversion_unite FROM TB_Variables WHERE Cle_primaire=:id".
Resultat<UniteVariable> lire_unite_variable(int idVariable);

// The installation's display units (CONFIG_UNITE_VOLUME, then
// CONFIG_UNITE_TEMPERATURE); a missing row reads as code 0.
Resultat<UnitesAffichage> lire_unites_affichage();
