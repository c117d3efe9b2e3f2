// The sensor label lookup and the fixed-decimal formatting of the element
// list, fed with what the database can hold. Input: 8 bytes of a double, 4 of
// a precision, then the Liste_valeurs_textes text.
#include "elements/affichage_capteur.h"
#include "exiger.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

void verifier_libelle(const QString &liste, double valeur)
{
    const QString libelle = texte_liste_valeurs(liste, valeur);
    if (libelle.isEmpty())
        return;
    // A label is the second half of one "<number>/<label>" piece whose number is the value.
    EXIGER(!libelle.contains(QLatin1Char(';')) && !libelle.contains(QLatin1Char('/')));
    bool trouve = false;
    for (const QString &piece : liste.split(QLatin1Char(';'))) {
        const QStringList champs = piece.split(QLatin1Char('/'));
        if (champs.size() == 2 && champs[1] == libelle && champs[0].toDouble() == valeur)
            trouve = true;
    }
    EXIGER(trouve);
}

void verifier_format(double valeur, int precision)
{
    const QString texte = valeur_formatee(valeur, precision);
    const int decimales = std::clamp(precision, 0, 1074);
    if (!std::isfinite(valeur)) {
        EXIGER(texte.size() <= 4);
        return;
    }
    static const QRegularExpression FORME(QStringLiteral("^-?[0-9]+(\\.[0-9]+)?$"));
    EXIGER(FORME.match(texte).hasMatch());
    const qsizetype point = texte.indexOf(QLatin1Char('.'));
    EXIGER(decimales == 0 ? point < 0 : texte.size() - point - 1 == decimales);
    bool lu = false;
    const double relu = texte.toDouble(&lu);
    EXIGER(lu);
    // Rounded to the last decimal shown, give or take the double's own rounding.
    const double ecart = std::fabs(relu - valeur);
    EXIGER(ecart <= 0.5 * std::pow(10.0, -decimales) + std::fabs(valeur) * 4 * std::numeric_limits<double>::epsilon());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    if (taille < 12)
        return 0;
    double valeur = 0;
    int precision = 0;
    std::memcpy(&valeur, donnees, 8);
    std::memcpy(&precision, donnees + 8, 4);
    const QString liste = texte_entree(donnees + 12, taille - 12);

    verifier_format(valeur, precision);
    verifier_libelle(liste, valeur);
    // Also with the number of the first piece, so that the matching path runs.
    verifier_libelle(liste, liste.section(QLatin1Char('/'), 0, 0).toDouble());
    return 0;
}
