#pragma once

#include <QByteArray>
#include <QVariant>
#include <optional>
#include <QtGlobal>

// Columns "Date_nmea" and "Maintenant" of the sensor statements: for a
// sensor fed from the NMEA 2000 bus (Entrees "<Pgn>:<Field>"), when its bus
// value was last updated, in seconds since the epoch (NULL for other sensors
// and when no bus row matches), and the database's clock. The age is counted
// from them (age_nmea), and the row's date tells when time alone makes the
// value stale (instant_obsolescence), so that an answer kept in memory is
// brought up to the time without a statement. The statement binds :typeNmea
// to TYPE_ENTREES_NMEA.
inline constexpr const char *SQL_DATE_NMEA =
    "IF(Type_entrees=:typeNmea, (SELECT UNIX_TIMESTAMP(Date_maj) FROM TB_Nmea2000 "
    "WHERE Pgn=SUBSTRING_INDEX(Entrees, ':', 1) AND Field=SUBSTRING_INDEX(Entrees, ':', -1)), NULL) AS Date_nmea, "
    "UNIX_TIMESTAMP() AS Maintenant";

// The seconds since a sensor's bus value was updated at `maintenant` (seconds
// since the epoch): 0 without a date, as for a sensor off the bus.
inline qint64 age_nmea(const QVariant &dateNmea, qint64 maintenant)
{
    return dateNmea.isNull() ? 0 : maintenant - dateNmea.toLongLong();
}

// When a bus value dated `dateNmea` passes the staleness period: the first
// second at which its age exceeds it. None without a date.
inline std::optional<qint64> instant_obsolescence(const QVariant &dateNmea, int periodeObsolescence)
{
    if (dateNmea.isNull())
        return std::nullopt;
    return dateNmea.toLongLong() + periodeObsolescence + 1;
}

// An object of a list answer whose bytes change with time alone: from
// `instant` (seconds since the epoch) on, a read gives `octets` at `index`.
struct Bascule
{
    qsizetype index = 0;
    qint64 instant = 0;
    QByteArray octets;
};
