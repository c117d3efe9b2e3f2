#include "db/requete.h"

#include "db/fil_bdd.h"

#include <QSqlDatabase>
#include <QSqlError>

namespace {

QString texte_erreur(const QSqlQuery &requete)
{
    QString texte = requete.lastError().text().trimmed();
    if (texte.isEmpty()) {
        // A statement on a connection that could not be re-opened fails
        // without a text of its own: the connection's says why.
        texte = QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false)
                    .lastError().text().trimmed();
    }
    if (texte.isEmpty())
        texte = QStringLiteral("connexion MariaDB indisponible");
    return texte;
}

} // namespace

Resultat<QSqlQuery> executer_requete(const QString &sql, const QList<Liaison> &liaisons)
{
    // Behind a stall this job has waited for long enough: it fails as the
    // job before it did.
    if (const std::optional<QString> echec = echec_a_reprendre())
        return Echec{*echec};
    QSqlQuery requete;
    requete.setForwardOnly(true);
    bool ok = false;
    if (liaisons.isEmpty()) {
        ok = requete.exec(sql);
    } else if (requete.prepare(sql)) {
        for (const Liaison &liaison : liaisons) {
            if (liaison.nom.isEmpty())
                requete.addBindValue(liaison.valeur);
            else
                requete.bindValue(liaison.nom, liaison.valeur);
        }
        ok = requete.exec();
    }
    if (!ok) {
        noter_echec_bdd(requete.lastError().nativeErrorCode(), texte_erreur(requete));
        return Echec{texte_erreur(requete)};
    }
    return requete;
}

QDateTime date_utc(const QVariant &dateSql)
{
    // Rebuilt from its fields: in a host's daylight-saving gap the driver's
    // date-time is invalid but keeps them.
    const QDateTime lue = dateSql.toDateTime();
    return QDateTime(lue.date(), lue.time(), Qt::UTC);
}
