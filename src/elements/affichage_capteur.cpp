#include "elements/affichage_capteur.h"

#include "elements/codes.h"

#include <QStringList>
#include <algorithm>

ValeurAffichee valeur_affichee(const MesureCapteur &mesure, const UniteVariable &uniteVariable,
                               const UnitesAffichage &unites)
{
    if (uniteVariable.typeUnite == TYPE_UNITE_LATITUDE)
        return {chaine_latitude(mesure.valeurBrute), true, QString()};
    if (uniteVariable.typeUnite == TYPE_UNITE_LONGITUDE)
        return {chaine_longitude(mesure.valeurBrute), true, QString()};
    if (mesure.typeEntrees == TYPE_ENTREES_AUX || mesure.typeEntrees == TYPE_ENTREES_CALCULEE_BOOLEEN) {
        const QString texteListe = texte_liste_valeurs(mesure.listeValeursTextes, mesure.valeurBrute);
        if (!texteListe.isEmpty())
            return {texteListe, true, QString()};
    }
    return {valeur_formatee(valeur_affichee_unite(mesure.valeurBrute, uniteVariable.typeUnite, unites), mesure.precision),
            false, symbole_affiche_unite(uniteVariable.typeUnite, uniteVariable.unite, unites)};
}

QString texte_liste_valeurs(const QString &listeValeursTextes, double valeur)
{
    const QStringList paires = listeValeursTextes.split(QLatin1Char(';'));
    for (const QString &paire : paires) {
        const QStringList champs = paire.split(QLatin1Char('/'));
        if (champs.size() != 2)
            continue;
        // QString::toDouble reads the C locale, ignores surrounding white
        // space and gives 0 for a text that is not a number.
        if (champs[0].toDouble() == valeur)
            return champs[1];
    }
    return {};
}

QString valeur_formatee(double valeur, int precision)
{
    // Every double is a multiple of 2^-1074, so no decimal past the 1074th
    // is ever non-zero; a larger precision from the database (up to INT_MAX)
    // would only ask the formatter for gigabytes of zeros, and aborts it.
    constexpr int DECIMALES_MAX = 1074;
    QString texte = QString::number(valeur, 'f', std::clamp(precision, 0, DECIMALES_MAX));
    // A small negative value rounds to "-0.0": zero has no sign on a display.
    const auto nonNul = [](QChar c) { return c >= QLatin1Char('1') && c <= QLatin1Char('9'); };
    if (texte.startsWith(QLatin1Char('-')) && std::none_of(texte.cbegin(), texte.cend(), nonNul))
        texte.remove(0, 1);
    return texte;
}
