#pragma once

#include "elements/codes.h"

#include <QString>

// Display-unit conversions and texts shared by the element and measurement
// views. Pure functions: no state, no failure.

// Litres to the display volume unit (UNITE_VOLUME_*); unknown codes keep litres.
double conversion_volume(double val, int unite);
// Degrees Celsius to the display temperature unit; unknown codes keep Celsius.
double conversion_temperature(double val, int unite);

QString symbole_unite_volume(int unite);
QString symbole_unite_temperature(int unite);

// Display units chosen for the installation.
struct UnitesAffichage
{
    int volume = UNITE_VOLUME_LITRES;
    int temperature = UNITE_TEMPERATURE_CELSIUS;
};

// A stored value of unit kind `typeUnite` (TYPE_UNITE_*) in the display unit,
// and the unit text shown beside it; other kinds keep the value and the
// variable's stored unit text.
double valeur_affichee_unite(double brut, int typeUnite, const UnitesAffichage &unites);
QString symbole_affiche_unite(int typeUnite, const QString &uniteStockee, const UnitesAffichage &unites);

// Decimal degrees as "43°30.000' N": the sign is carried by the letter alone.
QString chaine_latitude(double lat);
QString chaine_longitude(double lon);
