#pragma once

#include "base_test.h"
#include "db/connexion.h"

#include <QSqlDatabase>

#include <QSqlQuery>
#include <QString>

// Helpers for the element views' tests, which need the service session's
// clock held still and statements that fail on demand.
namespace session_test {

// 2026-01-01 00:00:00 UTC: the instant the tests freeze the service session at.
inline constexpr qint64 INSTANT_FIGE = 1767225600;
inline const QString DATE_FIGEE = QStringLiteral("2026-01-01 00:00:00");

// Holds UNIX_TIMESTAMP() of the service's own session (the default
// connection) at INSTANT_FIGE + `decalage` seconds, so bus-value ages are
// exact; a negative `decalage` lets the clock run again.
inline bool figer_horloge(qint64 decalage)
{
    QSqlQuery requete;
    return requete.exec(decalage < 0 ? QStringLiteral("SET timestamp = DEFAULT")
                                     : QStringLiteral("SET timestamp = %1").arg(INSTANT_FIGE + decalage));
}

// Renames `table` away while it lives, so the statements that read it fail,
// and puts it back at the end of the scope, failed test or not.
class TableAbsente
{
public:
    explicit TableAbsente(const QString &table) : table_(table)
    {
        erreur_ = base_test::executer(QStringLiteral("RENAME TABLE %1 TO %1_absente").arg(table_));
    }
    ~TableAbsente()
    {
        if (erreur_.isEmpty())
            base_test::executer(QStringLiteral("RENAME TABLE %1_absente TO %1").arg(table_));
    }
    TableAbsente(const TableAbsente &) = delete;
    TableAbsente &operator=(const TableAbsente &) = delete;
    const QString &erreur() const { return erreur_; }

private:
    QString table_;
    QString erreur_;
};

// Closes the service's connection and gives it a wrong password while it
// lives, so the connection check cannot re-open it (as with the server down);
// puts the right password back and re-opens it at the end of the scope.
class ConnexionCoupee
{
public:
    ConnexionCoupee()
    {
        QSqlDatabase db = service();
        db.close();
        db.setPassword(QStringLiteral("pas-le-bon"));
    }
    ~ConnexionCoupee()
    {
        QSqlDatabase db = service();
        db.setPassword(base_test::MOT_DE_PASSE);
        ouvrir_connexion_bdd(db);
    }
    ConnexionCoupee(const ConnexionCoupee &) = delete;
    ConnexionCoupee &operator=(const ConnexionCoupee &) = delete;

private:
    static QSqlDatabase service()
    {
        return QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false);
    }
};

} // namespace session_test
