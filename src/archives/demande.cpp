/*
 * Asks the backup producer for a backup by setting the TB_Systeme row Demande_sauvegarde_bdd to
 * '1'. A count first tells a missing row, answered 501, from a failed query, answered through
 * reponse_echec_requete.
 */
#include "archives/demande.h"

#include "db/connexion.h"
#include "db/requete.h"
#include "web/reponse.h"


QHttpServerResponse demander_sauvegarde(const QHttpServerRequest &)
{
    assurer_connexion_bdd();

    // The producer owns the row: it is never created here.
    Resultat<QSqlQuery> comptage =
        executer_requete(QStringLiteral("SELECT COUNT(*) FROM TB_Systeme WHERE Nom='Demande_sauvegarde_bdd'"));
    // An outage is not a missing setting.
    if (!comptage)
        return reponse_echec_requete(comptage.echec(), MOT_ERROR);
    // No row returned is treated like a count of zero.
    if (!comptage->next() || comptage->value(0).toInt() == 0)
        return reponse_erreur(StatusCode::NotImplemented, MOT_ERROR,
                              QStringLiteral("paramètre TB_Systeme.Demande_sauvegarde_bdd introuvable"));

    // Affected rows are not checked: a repeated request sets '1' again and answers ok.
    if (const Resultat<QSqlQuery> miseAJour =
            executer_requete(QStringLiteral("UPDATE TB_Systeme SET Valeur='1' WHERE Nom='Demande_sauvegarde_bdd'"));
        !miseAJour)
        return reponse_echec_requete(miseAJour.echec(), MOT_ERROR);
    return reponse_ok();
}
