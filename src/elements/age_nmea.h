#pragma once

// Column "Age" of the sensor statements: for a sensor fed from the NMEA 2000
// bus (Entrees "<Pgn>:<Field>"), the seconds since its bus value was last
// updated; 0 for other sensors; NULL when no bus row matches. The statement
// binds :typeNmea to TYPE_ENTREES_NMEA.
inline constexpr const char *SQL_AGE_NMEA =
    "IF(Type_entrees=:typeNmea, (SELECT (UNIX_TIMESTAMP() - UNIX_TIMESTAMP(Date_maj)) FROM TB_Nmea2000 "
    "WHERE Pgn=SUBSTRING_INDEX(Entrees, ':', 1) AND Field=SUBSTRING_INDEX(Entrees, ':', -1)), 0) AS Age";
