#include "archives/demande.h"

#include "db/connexion.h"
#include "db/requete.h"
#include "web/reponse.h"

#include <QSqlQuery>

QHttpServerResponse demander_sauvegarde(const QHttpServerRequest &)
{
    assurer_connexion_bdd();

    // The producer owns the row: it is never created here.
    QSqlQuery comptage;
    if (const auto erreur = executer_requete(
            comptage, QStringLiteral("SELECT COUNT(*) FROM TB_Systeme WHERE Nom='Demande_sauvegarde_bdd'")))
        // An outage is not a missing setting.
        return reponse_erreur(StatusCode::InternalServerError, MOT_ERROR, *erreur);
    if (!comptage.next() || comptage.value(0).toInt() == 0)
        return reponse_erreur(StatusCode::NotImplemented, MOT_ERROR,
                              QStringLiteral("paramètre TB_Systeme.Demande_sauvegarde_bdd introuvable"));

    QSqlQuery miseAJour;
    if (const auto erreur = executer_requete(
            miseAJour, QStringLiteral("UPDATE TB_Systeme SET Valeur='1' WHERE Nom='Demande_sauvegarde_bdd'")))
        return reponse_erreur(StatusCode::InternalServerError, MOT_ERROR, *erreur);
    return reponse_ok();
}
