// The `depuis` check of the alert feed: it accepts exactly the texts
// "yyyy-MM-dd HH:mm:ss" in ASCII digits that name a real date and time.
#include "web/parametres.h"
#include "exiger.h"

#include <QDateTime>

namespace {

int nombre(const QString &texte, qsizetype debut, qsizetype longueur)
{
    int valeur = 0;
    for (qsizetype i = debut; i < debut + longueur; ++i)
        valeur = valeur * 10 + (texte[i].unicode() - '0');
    return valeur;
}

int jours_du_mois(int annee, int mois)
{
    static constexpr int JOURS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bissextile = (annee % 4 == 0 && annee % 100 != 0) || annee % 400 == 0;
    return mois == 2 && bissextile ? 29 : JOURS[mois - 1];
}

bool date_reelle(const QString &texte)
{
    if (texte.size() != 19)
        return false;
    for (qsizetype i = 0; i < 19; ++i) {
        const QChar c = texte[i];
        const bool bon = i == 4 || i == 7 ? c == QLatin1Char('-')
                       : i == 10          ? c == QLatin1Char(' ')
                       : i == 13 || i == 16 ? c == QLatin1Char(':')
                                            : chiffre_ascii(c);
        if (!bon)
            return false;
    }
    const int annee = nombre(texte, 0, 4);
    const int mois = nombre(texte, 5, 2);
    const int jour = nombre(texte, 8, 2);
    return mois >= 1 && mois <= 12 && jour >= 1 && jour <= jours_du_mois(annee, mois) && nombre(texte, 11, 2) < 24
        && nombre(texte, 14, 2) < 60 && nombre(texte, 17, 2) < 60;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    const QString depuis = texte_entree(donnees, taille);
    const bool valide = depuis_est_valide(depuis);
    EXIGER(valide == date_reelle(depuis));
    // Qt's calendar has no year 0; every other accepted text is a date-time it reads.
    if (valide && !depuis.startsWith(QLatin1String("0000")))
        EXIGER(QDateTime::fromString(depuis, QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid());
    return 0;
}
