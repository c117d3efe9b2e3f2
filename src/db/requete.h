#pragma once

#include <QDateTime>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include "resultat.h"

// One value bound to a statement: by name (":id"), or by position when the
// name is empty.
struct Liaison
{
    QString nom;
    QVariant valeur;
};

// Prepares `sql` on the shared connection, binds `liaisons` and executes it.
// Without liaisons the text is executed directly. Gives the executed,
// forward-only statement ready to read, or the SQL module's error text: a
// failure is never to be taken as "no rows".
Resultat<QSqlQuery> executer_requete(const QString &sql, const QList<Liaison> &liaisons = {});

// How a date-time is written into a DATETIME parameter.
inline const QString FORMAT_DATE_SQL = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// A DATETIME column as the driver hands it over (a local date-time) taken as
// the UTC date-time the database stores, whatever the host's zone.
QDateTime date_utc(const QVariant &dateSql);
