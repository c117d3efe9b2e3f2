#pragma once

#include <QDateTime>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <optional>

// One value bound to a statement: by name (":id"), or by position when the
// name is empty.
struct Liaison
{
    QString nom;
    QVariant valeur;
};

// Prepares `sql` on the shared connection, binds `liaisons` and executes it.
// Without liaisons the text is executed directly. Gives the SQL module's error
// text when the statement failed, nothing when it ran; a failure is never to
// be taken as "no rows".
std::optional<QString> executer_requete(QSqlQuery &requete, const QString &sql,
                                        const QList<Liaison> &liaisons = {});

// A DATETIME column as the driver hands it over (a local date-time) taken as
// the UTC date-time the database stores, whatever the host's zone.
QDateTime date_utc(const QVariant &dateSql);
