/*
 * Converts stored litres and degrees Celsius into the installation's display units and gives the
 * unit text shown beside them, while other unit kinds keep their value and stored text.
 * valeur_affichee_unite and symbole_affiche_unite branch on the same unit kind, so a value and its
 * symbol always follow one choice. Coordinates are written as whole degrees, decimal minutes and a
 * hemisphere letter.
 */
#include "elements/unites.h"

#include <cmath>

double conversion_volume(double val, int unite)
{
    // Divided by the litres per gallon, not multiplied by a rounded
    // reciprocal, so that one gallon of litres gives exactly 1.
    switch (unite) {
    case UNITE_VOLUME_US_GALLONS:
        return val / 3.785411784;
    case UNITE_VOLUME_IMP_GALLONS:
        return val / 4.54609;
    default:
        return val;
    }
}

double conversion_temperature(double val, int unite)
{
    // For example, 100 °C gives 100 * 1.8 + 32 = 212 °F.
    return unite == UNITE_TEMPERATURE_FAHRENHEIT ? val * 1.8 + 32 : val;
}

QString symbole_unite_volume(int unite)
{
    switch (unite) {
    case UNITE_VOLUME_US_GALLONS:
        return QStringLiteral("US Ga");
    case UNITE_VOLUME_IMP_GALLONS:
        return QStringLiteral("Imp. Ga");
    default:
        return QStringLiteral("lit.");
    }
}

QString symbole_unite_temperature(int unite)
{
    return unite == UNITE_TEMPERATURE_FAHRENHEIT ? QStringLiteral("\u00B0F") : QStringLiteral("\u00B0C");
}

double valeur_affichee_unite(double brut, int typeUnite, const UnitesAffichage &unites)
{
    if (typeUnite == TYPE_UNITE_VOLUME)
        return conversion_volume(brut, unites.volume);
    if (typeUnite == TYPE_UNITE_TEMPERATURE)
        return conversion_temperature(brut, unites.temperature);
    return brut;
}

QString symbole_affiche_unite(int typeUnite, const QString &uniteStockee, const UnitesAffichage &unites)
{
    if (typeUnite == TYPE_UNITE_VOLUME)
        return symbole_unite_volume(unites.volume);
    if (typeUnite == TYPE_UNITE_TEMPERATURE)
        return symbole_unite_temperature(unites.temperature);
    return uniteStockee;
}

namespace {

QString chaine_coordonnee(double valeur, QChar positif, QChar negatif)
{
    const double absolue = std::fabs(valeur);
    const auto degres = static_cast<long long>(std::trunc(absolue));
    // Degrees are taken from the absolute value, so -43.5 gives 43 degrees and (43.5 - 43) * 60 =
    // 30.000 minutes, shown as "43°30.000' S".
    const double minutes = (absolue - static_cast<double>(degres)) * 60;
    return QStringLiteral("%1\u00B0%2' %3")
        .arg(degres)
        .arg(minutes, 0, 'f', 3)
        .arg(valeur >= 0 ? positif : negatif);
}

} // namespace

QString chaine_latitude(double lat)
{
    return chaine_coordonnee(lat, QLatin1Char('N'), QLatin1Char('S'));
}

QString chaine_longitude(double lon)
{
    return chaine_coordonnee(lon, QLatin1Char('E'), QLatin1Char('W'));
}
