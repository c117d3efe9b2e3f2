-- Run at each start of the demo (scripts/demo): nothing feeds the bus values
-- of the demo boat, so their update dates are brought back to a few seconds
-- ago, except those that were already stale, which stay an hour old.
SET time_zone = '+00:00';
SET @derniere = (SELECT MAX(Date_maj) FROM TB_Nmea2000);
UPDATE TB_Nmea2000
SET Date_maj = UTC_TIMESTAMP() - INTERVAL IF(Date_maj < @derniere - INTERVAL 30 MINUTE, 3600, MOD(Cle_primaire * 7, 20)) SECOND;
