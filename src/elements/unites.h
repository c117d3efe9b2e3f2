#pragma once

#include <QString>

// Display-unit conversions and texts shared by the element and measurement
// views. Pure functions: no state, no failure.

// Litres to the display volume unit (UNITE_VOLUME_*); unknown codes keep litres.
double conversion_volume(double val, int unite);
// Degrees Celsius to the display temperature unit; unknown codes keep Celsius.
double conversion_temperature(double val, int unite);

QString symbole_unite_volume(int unite);
QString symbole_unite_temperature(int unite);

// Decimal degrees as "43°30.000' N": the sign is carried by the letter alone.
QString chaine_latitude(double lat);
QString chaine_longitude(double lon);
