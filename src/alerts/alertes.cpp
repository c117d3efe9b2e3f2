#include "alerts/alertes.h"

#include "db/connexion.h"
#include "db/requete.h"
#include "web/reponse.h"

#include <QRegularExpression>
#include <QSqlQuery>
#include <QUrlQuery>
#include <chrono>

bool depuis_est_valide(const QString &depuis)
{
    // Anchored at the very end: "$" alone also matches before a final line
    // feed, and "<date>\n" would reach the database.
    static const QRegularExpression format_date(
        QRegularExpression::anchoredPattern(QStringLiteral("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}")));
    if (!format_date.match(depuis).hasMatch())
        return false;
    auto champ = [&depuis](qsizetype debut, qsizetype longueur) { return depuis.mid(debut, longueur).toInt(); };
    // The database would compare an impossible date without complaint and
    // give a meaningless selection.
    const std::chrono::year_month_day jour{std::chrono::year(champ(0, 4)),
                                           std::chrono::month(static_cast<unsigned>(champ(5, 2))),
                                           std::chrono::day(static_cast<unsigned>(champ(8, 2)))};
    return jour.ok() && champ(11, 2) < 24 && champ(14, 2) < 60 && champ(17, 2) < 60;
}

std::optional<QString> lire_depuis(const QUrlQuery &parametres)
{
    QString depuis = parametres.queryItemValue(QStringLiteral("depuis"), QUrl::FullyDecoded);
    if (!depuis_est_valide(depuis))
        return std::nullopt;
    return depuis;
}

QHttpServerResponse lister_alertes(const QHttpServerRequest &requete)
{
    assurer_connexion_bdd();

    const std::optional<QString> depuis = lire_depuis(requete.query());
    if (!depuis)
        return reponse_erreur(StatusCode::BadRequest, MOT_ERROR,
                              QStringLiteral("paramètre depuis attendu au format AAAA-MM-JJ HH:MM:SS (UTC)"));

    // Dates are compared and formatted in UTC. Its outcome is not examined:
    // a failure here shows in the selection's own.
    QSqlQuery fuseau;
    executer_requete(fuseau, SQL_SESSION_UTC);

    QSqlQuery selection;
    if (std::optional<QString> erreur = executer_requete(
            selection,
            QStringLiteral("SELECT DATE_FORMAT(H.Date, '%Y-%m-%d %H:%i:%s'), H.Type, H.ID_Source, E.Nom,       "
                           "E.Alarme_email, E.Alarme_sms, E.Texte_email, E.Texte_sms FROM TB_Historique H "
                           "JOIN TB_Events E ON E.Cle_primaire = H.ID_Source WHERE H.Type_source = 6 "
                           "AND H.Type IN (1, 2)   AND (E.Alarme_email > 0 OR E.Alarme_sms > 0)   "
                           "AND H.Date >= ? ORDER BY H.Date LIMIT 1000"),
            {{QString(), *depuis}}))
        return reponse_erreur(StatusCode::InternalServerError, MOT_ERROR, *erreur);

    EcrivainJson json;
    json.cle("evenements").ouvrir_tableau();
    while (selection.next()) {
        // A NULL column reads as 0 or as an empty text. Members in key order
        // spare the writer a reordering per row.
        json.ouvrir_objet();
        json.membre("alarme_email", selection.value(4).toInt())
            .membre("alarme_sms", selection.value(5).toInt())
            .membre("date", selection.value(0).toString())
            .membre("id_event", selection.value(2).toInt())
            .membre("nom", selection.value(3).toString())
            .membre("texte_email", selection.value(6).toString())
            .membre("texte_sms", selection.value(7).toString())
            .membre("type", selection.value(1).toInt());
        json.fermer_objet();
    }
    json.fermer_tableau();
    return reponse_ok(std::move(json));
}
