#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <QList>

#include <algorithm>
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

// The value at `fraction` (0 to 1) of the sorted values, the nearest rank
// of linear interpolation; 0 without values.
inline double centile(QList<double> valeurs, double fraction)
{
    if (valeurs.isEmpty())
        return 0;
    std::sort(valeurs.begin(), valeurs.end());
    const auto rang = qsizetype(fraction * double(valeurs.size() - 1) + 0.5);
    return valeurs[std::min(rang, valeurs.size() - 1)];
}
