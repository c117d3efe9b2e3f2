/*
 * Reads the occurrences of alerting events since a date and writes each row as a JSON object, for
 * the route and the live feed alike. The session is set to UTC, one parameterised SELECT joins the
 * history with the events, each row becomes an object with no id, and reponse_liste wraps the list
 * or the failure under "evenements".
 */
#include "alerts/alertes.h"

#include "db/connexion.h"
#include "db/requete.h"
#include "web/parametres.h"
#include "web/reponse.h"

#include <QSqlQuery>
#include <QUrlQuery>

Resultat<QList<ObjetJson>> lire_alertes(const QString &depuis)
{
    // Dates are compared and formatted in UTC. Its outcome is not examined:
    // a failure here shows in the selection's own.
    (void)executer_requete(SQL_SESSION_UTC);

    // Only rows of the fixed source type and the two listed types whose event has an e-mail or SMS
    // alarm above zero. `depuis` is bound to "?", and ">=" makes it inclusive. arg() replaces only
    // %1: the DATE_FORMAT codes are letters. Sorting before LIMIT keeps the earliest 1000.
    Resultat<QSqlQuery> selection = executer_requete(
            QStringLiteral("SELECT DATE_FORMAT(H.Date, '%Y-%m-%d %H:%i:%s'), H.Type, H.ID_Source, E.Nom,       "
                           "E.Alarme_email, E.Alarme_sms, E.Texte_email, E.Texte_sms FROM TB_Historique H "
                           "JOIN TB_Events E ON E.Cle_primaire = H.ID_Source WHERE H.Type_source = 6 "
                           "AND H.Type IN (1, 2)   AND (E.Alarme_email > 0 OR E.Alarme_sms > 0)   "
                           "AND H.Date >= ? ORDER BY H.Date LIMIT %1").arg(OCCURRENCES_MAX),
            {{QString(), depuis}});
    if (!selection)
        return Echec{selection.echec()};

    QList<ObjetJson> evenements;
    while (selection->next()) {
        // A NULL column reads as 0 or as an empty text. Members in key order
        // spare the writer a reordering per row.
        EcrivainJson json;
        json.membre("alarme_email", selection->value(4).toInt())
            .membre("alarme_sms", selection->value(5).toInt())
            .membre("date", selection->value(0).toString())
            .membre("id_event", selection->value(2).toInt())
            .membre("nom", selection->value(3).toString())
            .membre("texte_email", selection->value(6).toString())
            .membre("texte_sms", selection->value(7).toString())
            .membre("type", selection->value(1).toInt());
        // Id 0 for every object: an occurrence has no key of its own.
        evenements.append({0, json.terminer()});
    }
    return evenements;
}

QHttpServerResponse reponse_alertes(const Resultat<QList<ObjetJson>> &evenements)
{
    return reponse_liste(CLE_EVENEMENTS, evenements, MOT_ERROR);
}

QHttpServerResponse lister_alertes(const QHttpServerRequest &requete)
{
    // Run before any query, as in every database handler.
    assurer_connexion_bdd();

    // A missing or malformed parameter answers 400 without touching the database.
    const std::optional<QString> depuis = lire_depuis(requete.query());
    if (!depuis)
        return reponse_erreur(StatusCode::BadRequest, MOT_ERROR,
                              QStringLiteral("paramètre depuis attendu au format AAAA-MM-JJ HH:MM:SS (UTC)"));
    return reponse_alertes(lire_alertes(*depuis));
}
