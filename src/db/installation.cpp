/*
 * Reads installation settings and a variable's unit through executer_requete, passing any
 * statement failure on as an Echec rather than as an empty value.
 */
#include "db/installation.h"

#include "db/requete.h"

Resultat<QVariant> lire_configuration(const char *nom)
{
    Resultat<QSqlQuery> requete = executer_requete(
        QStringLiteral("SELECT Valeur FROM TB_Configuration WHERE Nom='%1'").arg(QLatin1StringView(nom)));
    if (!requete)
        return Echec{requete.echec()};
    // A missing row is not a failure: it gives an invalid QVariant, which callers' toInt reads as
    // 0.
    return requete->next() ? requete->value(0) : QVariant();
}

Resultat<UniteVariable> lire_unite_variable(int idVariable)
{
    Resultat<QSqlQuery> requete =
        executer_requete(QStringLiteral("SELECT Unite, Conversion_unite FROM TB_Variables WHERE Cle_primaire=:id"),
                         {{QStringLiteral(":id"), idVariable}});
    if (!requete)
        return Echec{requete.echec()};
    UniteVariable unite;
    // With no matching row the defaults stay, so the unit is empty and its kind is 0.
    if (requete->next()) {
        unite.unite = requete->value(0).toString();
        unite.typeUnite = requete->value(1).toInt();
    }
    return unite;
}

Resultat<UnitesAffichage> lire_unites_affichage()
{
    const Resultat<QVariant> volume = lire_configuration(CONFIG_UNITE_VOLUME);
    if (!volume)
        return Echec{volume.echec()};
    // Read only once the volume read succeeded, so the first failure is the one returned.
    const Resultat<QVariant> temperature = lire_configuration(CONFIG_UNITE_TEMPERATURE);
    if (!temperature)
        return Echec{temperature.echec()};
    return UnitesAffichage{volume->toInt(), temperature->toInt()};
}
