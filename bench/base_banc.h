#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <cstdio>

// The benchmark programs' connection to the demo database: root, through
// MYSQL_UNIX_PORT, database tidewell. False, with the reason on standard
// error, when it cannot open.
inline bool ouvrir_base_banc()
{
    QSqlDatabase base = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"));
    base.setHostName(QStringLiteral("localhost"));
    base.setUserName(QStringLiteral("root"));
    base.setDatabaseName(QStringLiteral("tidewell"));
    if (!base.open()) {
        std::fprintf(stderr, "database: %s\n", qPrintable(base.lastError().text()));
        return false;
    }
    return true;
}
