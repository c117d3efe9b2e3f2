#include "db/installation.h"

#include "db/requete.h"

std::optional<QString> lire_configuration(const char *nom, QVariant &valeur)
{
    QSqlQuery requete;
    const QString sql = QStringLiteral("SELECT Valeur FROM TB_Configuration WHERE Nom='%1'")
                            .arg(QLatin1StringView(nom));
    if (std::optional<QString> erreur = executer_requete(requete, sql))
        return erreur;
    if (requete.next())
        valeur = requete.value(0);
    return std::nullopt;
}

std::optional<QString> lire_unite_variable(int idVariable, UniteVariable &unite)
{
    QSqlQuery requete;
    if (std::optional<QString> erreur = executer_requete(
            requete, QStringLiteral("SELECT Unite, Conversion_unite FROM TB_Variables WHERE Cle_primaire=:id"),
            {{QStringLiteral(":id"), idVariable}}))
        return erreur;
    unite = {};
    if (requete.next()) {
        unite.unite = requete.value(0).toString();
        unite.typeUnite = requete.value(1).toInt();
    }
    return std::nullopt;
}
