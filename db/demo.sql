-- Demo installation: a 14 m cruising sailboat at anchor, with 30 days of
-- history ending now. Load it into an empty database built from schema.sql:
--   mariadb tidewell < db/demo.sql
-- Deterministic: no RAND(); the "noise" is a fixed function of the row's
-- position, so two loads at the same instant give the same rows. Dates are
-- relative to the moment it runs, so the demo always looks live.
-- Boat time is UTC+1 (Fuseau_horaire 1, no summer time): daily patterns
-- (solar charge, evening lights, meals) follow it.

SET NAMES utf8mb4;
SET time_zone = '+00:00';
SET unique_checks = 0;

-- Millions of history rows load several times faster when their secondary
-- keys are built once at the end (by sorting) than row by row: drop them
-- here and add them back, as schema.sql defines them, at the end.
ALTER TABLE TB_Mesures_circuits DROP KEY ix_mesures_circuits, DROP KEY ix_mesures_circuits_energie;
ALTER TABLE TB_Mesures_capteurs DROP KEY ix_mesures_capteurs;
ALTER TABLE TB_Mesures_reservoirs DROP KEY ix_mesures_reservoirs;
ALTER TABLE TB_Mesures_batteries DROP KEY ix_mesures_batteries;

-- Now, to the second; the 1-minute and 5-minute grids end on the last full step.
SET @maintenant = UTC_TIMESTAMP();
SET @t1 = FROM_UNIXTIME(UNIX_TIMESTAMP(@maintenant) DIV 60 * 60);
SET @t5 = FROM_UNIXTIME(UNIX_TIMESTAMP(@maintenant) DIV 300 * 300);

-- ---------------------------------------------------------------- settings
INSERT INTO TB_Configuration (Nom, Valeur) VALUES
    ('Periode_obsolescence_capteur_nmea', '300'),
    ('Unite_volume', '0'),
    ('Unite_temperature', '0'),
    ('Fuseau_horaire', '1'),
    ('Heure_ete', '0');

-- ---------------------------------------------------------------- families
INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES
    (1, 'Éclairage', 1, 1),
    (2, 'Navigation', 1, 2),
    (3, 'Cuisine', 1, 3),
    (4, 'Confort', 1, 4),
    (5, 'Pont et sécurité', 1, 5),
    (6, 'Moteurs', 2, 1),
    (7, 'Environnement', 2, 2),
    (8, 'Navigation', 2, 3),
    (9, 'Alarmes', 2, 4),
    (10, 'Eau', 3, 1),
    (11, 'Carburant et eaux usées', 3, 2),
    (12, 'Parc batteries', 4, 1);

-- ---------------------------------------------------------------- variables
INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES
    (1, 'Circ_consigne', '%', 0),
    (2, 'Circ_courant', 'A', 0),
    (3, 'Circ_frequence', 'Hz', 0),
    (4, 'Circ_tension', 'V', 0),
    (5, 'Circ_tension_secteur', 'V', 0),
    (6, 'Circ_energie', 'Wh', 0),
    (11, 'Batt_soc', '%', 0),
    (12, 'Batt_tension', 'V', 0),
    (13, 'Batt_temperature', '°C', 2),
    (14, 'Batt_courant_differentiel', 'A', 0),
    (15, 'Batt_courant_charge', 'A', 0),
    (16, 'Batt_courant_decharge', 'A', 0),
    (17, 'Batt_soh', '%', 0),
    (18, 'Batt_autonomie', 'h', 0),
    (20, 'Res_niveau', '%', 0),
    (30, 'Temp_eau_moteur_babord', '°C', 2),
    (31, 'Temp_eau_moteur_tribord', '°C', 2),
    (32, 'Pression_huile_babord', 'bar', 0),
    (33, 'Pression_huile_tribord', 'bar', 0),
    (34, 'Regime_moteur_babord', 'tr/min', 0),
    (35, 'Regime_moteur_tribord', 'tr/min', 0),
    (36, 'Temp_carre', '°C', 2),
    (37, 'Temp_exterieure', '°C', 2),
    (38, 'Temp_eau_mer', '°C', 2),
    (39, 'Temp_refrigerateur', '°C', 2),
    (40, 'Temp_congelateur', '°C', 2),
    (41, 'Hygrometrie', '%', 0),
    (42, 'Pression_atmospherique', 'hPa', 0),
    (43, 'Vitesse_vent', 'nd', 0),
    (44, 'Direction_vent', '°', 0),
    (45, 'Profondeur', 'm', 0),
    (46, 'Vitesse_surface', 'nd', 0),
    (47, 'Latitude', '', 3),
    (48, 'Longitude', '', 4),
    (49, 'Volume_eaux_grises', 'L', 1),
    (50, 'Volume_eaux_noires', 'L', 1),
    (51, 'Tension_quai', 'V', 0),
    (52, 'Courant_quai', 'A', 0),
    (53, 'Niveau_cale', '', 0),
    (54, 'Descente', '', 0),
    (55, 'Detecteur_fumee', '', 0),
    (56, 'Detecteur_gaz', '', 0),
    (57, 'Quai_connecte', '', 0),
    (58, 'Groupe_en_marche', '', 0),
    (59, 'Alarme_mouillage', '', 0);

-- ---------------------------------------------------------------- batteries
-- Type: 1 lead-acid, 2 AGM, 3 gel, 4 lithium.
INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Type,
                          Soc, Tension, Tension_nominale, Temperature, Courant_differentiel, Courant_charge,
                          Courant_decharge, Soh, Autonomie) VALUES
    (1, 'Parc services', 12, 1, 0, 4, 0, 0, 12, 0, 0, 0, 0, 0, 0),
    (2, 'Parc propulsion', 12, 2, 0, 2, 0, 0, 24, 0, 0, 0, 0, 0, 0),
    (3, 'Batterie moteur', 12, 3, 0, 1, 0, 0, 12, 0, 0, 0, 0, 0, 0),
    (4, 'Batterie guindeau', 12, 0, 0, 3, 0, 0, 12, 0, 0, 0, 0, 0, 0);

-- ---------------------------------------------------------------- modules
-- Type 3 is the ORVEL mains module (230 V circuits, not fed by a battery
-- bank, hence outside the energy reports).
INSERT INTO TB_Modules_config (Adresse_k_bus, Type, ID_Batterie) VALUES
    (1, 0, 1), (2, 1, 1), (3, 3, 1), (4, 4, 2), (5, 0, 2), (6, 1, 3), (7, 3, 2), (8, 4, 4);

-- ---------------------------------------------------------------- circuits
-- Profile (demo only): courant nominal current (A), profil of use:
-- 0 always on, 1 evening lights, 2 daytime, 3 intermittent, 4 meals, 5 off.
CREATE TEMPORARY TABLE demo_circuits (
    id INT PRIMARY KEY, nom VARCHAR(100), famille INT, priorite INT, module INT, no_circuit INT,
    etat INT, carte INT, consigne INT, courant DOUBLE, profil INT
);
INSERT INTO demo_circuits VALUES
    (1,  'Éclairage carré',          1, 1, 1, 1, 0, 0, 80,  3.2, 1),
    (2,  'Éclairage cabine avant',   1, 2, 1, 2, 0, 0, 60,  1.5, 1),
    (3,  'Éclairage cabine arrière', 1, 3, 1, 3, 0, 0, 60,  1.5, 1),
    (4,  'Éclairage cockpit',        1, 4, 1, 4, 0, 0, 40,  1.0, 1),
    (5,  'Éclairage de pont',        1, 5, 1, 5, 1, 0, 100, 4.5, 5),
    (6,  'Feux de navigation',       2, 1, 2, 1, 0, 0, 100, 2.1, 1),
    (7,  'Feu de mouillage',         2, 2, 2, 2, 0, 0, 100, 0.4, 1),
    (8,  'Électronique',             2, 3, 2, 3, 0, 0, 100, 2.8, 0),
    (9,  'Pilote automatique',       2, 4, 2, 4, 0, 0, 100, 0.3, 0),
    (10, 'VHF',                      2, 5, 2, 5, 0, 0, 100, 0.5, 0),
    (11, 'Four',                     3, 1, 3, 1, 0, 0, 100, 8.5, 4),
    (12, 'Plaque induction',         3, 2, 3, 2, 0, 0, 100, 9.0, 4),
    (13, 'Micro-ondes',              3, 3, 3, 3, 0, 0, 100, 4.0, 4),
    (14, 'Prises 230 V cuisine',     3, 4, 3, 4, 0, 0, 100, 1.2, 3),
    (15, 'Chauffe-eau',              4, 1, 3, 5, 0, 0, 100, 6.5, 2),
    (16, 'Réfrigérateur',            3, 5, 4, 1, 0, 0, 100, 4.2, 3),
    (17, 'Congélateur',              3, 6, 4, 2, 0, 0, 100, 3.8, 3),
    (18, 'Pompe eau douce',          4, 2, 4, 3, 0, 0, 100, 6.0, 3),
    (19, 'Dessalinisateur',          4, 3, 4, 4, 0, 2, 100, 12.0, 2),
    (20, 'Ventilation',              4, 4, 4, 5, 0, 0, 70,  1.8, 2),
    (21, 'Pompe de cale',            5, 1, 5, 1, 0, 0, 100, 5.0, 5),
    (22, 'Guindeau',                 5, 2, 8, 1, 3, 0, 100, 80.0, 5),
    (23, 'Propulseur d''étrave',     5, 3, 8, 2, 0, 0, 100, 0.0, 5),
    (24, 'Winch électrique',         5, 4, 5, 2, 0, 0, 100, 0.0, 5),
    (25, 'Climatisation',            4, 5, 7, 1, 0, 0, 60,  9.5, 2),
    (26, 'Prises 230 V carré',       4, 6, 7, 2, 0, 0, 100, 0.8, 3),
    (27, 'Chargeur ordinateurs',     4, 7, 7, 3, 0, 0, 100, 0.6, 2),
    (28, 'Machine à café',           3, 7, 7, 4, 0, 0, 100, 5.5, 4),
    (29, 'Lave-linge',               4, 8, 7, 5, 1, 0, 100, 7.0, 5),
    (30, 'Éclairage sous-marin',     1, 6, 5, 3, 0, 0, 100, 2.5, 5),
    (31, 'Pompe eaux grises',        4, 9, 5, 4, 0, 0, 100, 4.5, 3),
    (32, 'WC électrique',            4, 10, 5, 5, 0, 0, 100, 15.0, 3),
    (33, 'Radar',                    2, 6, 6, 1, 0, 0, 100, 3.5, 5),
    (34, 'Traceur',                  2, 7, 6, 2, 0, 0, 100, 1.6, 0),
    (35, 'Sondeur',                  2, 8, 6, 3, 0, 0, 100, 0.4, 0),
    (36, 'Chargeur USB',             4, 11, 6, 4, 0, 0, 100, 0.7, 2),
    (37, 'Hi-fi',                    4, 12, 6, 5, 0, 1, 50,  1.2, 1),
    (38, 'Feux de pont',             1, 0, 1, 6, 0, 0, 100, 3.0, 5),
    (39, 'Pompe de douche',          4, 0, 4, 6, 0, 0, 100, 3.0, 3),
    (40, 'Projecteur',               5, 5, 2, 6, 2, 0, 100, 8.0, 5);

-- Helper grids: minutes and 5-minute steps back from the end of the grid.
CREATE TEMPORARY TABLE demo_minutes (n INT PRIMARY KEY, d DATETIME, h DOUBLE, bruit DOUBLE);
INSERT INTO demo_minutes
SELECT seq, @t1 - INTERVAL seq MINUTE,
       MOD(HOUR(@t1 - INTERVAL seq MINUTE) + 1, 24) + MINUTE(@t1 - INTERVAL seq MINUTE) / 60,
       MOD(seq * 761 + 353, 1000) / 1000
FROM seq_0_to_43199;

CREATE TEMPORARY TABLE demo_pas5 (n INT PRIMARY KEY, d DATETIME, h DOUBLE);
INSERT INTO demo_pas5
SELECT seq, @t5 - INTERVAL seq * 5 MINUTE,
       MOD(HOUR(@t5 - INTERVAL seq * 5 MINUTE) + 1, 24) + MINUTE(@t5 - INTERVAL seq * 5 MINUTE) / 60
FROM seq_0_to_8639;

-- Share of its nominal current a circuit draws at boat hour h (step n).
CREATE TEMPORARY TABLE demo_charge (id INT, n INT, facteur DOUBLE, PRIMARY KEY (id, n));
INSERT INTO demo_charge
SELECT c.id, p.n,
       CASE c.profil
           WHEN 0 THEN 1
           WHEN 1 THEN IF(p.h >= 19 OR p.h < 0.5, 1, IF(p.h >= 6.5 AND p.h < 7.5, 0.6, 0))
           WHEN 2 THEN IF(p.h >= 9 AND p.h < 18, 1, 0.05)
           WHEN 3 THEN IF(MOD(p.n + c.id, 6) < 2, 1, 0.02)
           WHEN 4 THEN IF((p.h >= 7.5 AND p.h < 8) OR (p.h >= 12.5 AND p.h < 13.5) OR (p.h >= 19.5 AND p.h < 20.5), 1, 0)
           ELSE 0
       END * (0.9 + 0.2 * MOD(p.n * 761 + c.id * 353, 1000) / 1000)
FROM demo_circuits c JOIN demo_pas5 p;

INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_commande_carte,
                         Etat_systeme, Mode_commande, Consigne, Old_consigne, New_consigne, Mode_test,
                         Tension, Intensite, Frequence, No_circuit, Validation_cdes_events, Adresse_module)
SELECT c.id, c.nom, c.famille, c.priorite, c.etat, c.carte, 0, IF(c.consigne < 100, 2, 1), c.consigne, c.consigne,
       c.consigne, 0,
       IF(m.Type = 3, 230.4, IF(m.ID_Batterie = 2, 25.9, 13.2)),
       ROUND(c.courant * k.facteur, 2), IF(m.Type = 3, 50.0, 0), c.no_circuit, IF(MOD(c.id, 3) = 0, 1, 0), c.module
FROM demo_circuits c
JOIN TB_Modules_config m ON m.Adresse_k_bus = c.module
JOIN demo_charge k ON k.id = c.id AND k.n = 0;

-- Circuit measurements every 5 minutes: set-point, current, voltage
-- (mains voltage on ORVEL modules), frequency. The galley sockets (14) lost
-- 3 hours of records 9 days ago.
INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type)
SELECT c.id, IF(v.var = 4 AND m.Type = 3, 5, v.var), p.d,
       CASE v.var
           WHEN 1 THEN c.consigne
           WHEN 2 THEN ROUND(c.courant * k.facteur, 2)
           WHEN 3 THEN IF(m.Type = 3, 50 + (MOD(p.n * 37 + c.id, 21) - 10) / 100, 0)
           ELSE IF(m.Type = 3, 230 + (MOD(p.n * 53 + c.id, 81) - 40) / 10,
                   IF(m.ID_Batterie = 2, 25.6, 12.8) + 0.6 * (1 - k.facteur) + MOD(p.n * 29 + c.id, 11) / 50)
       END,
       3
FROM demo_circuits c
JOIN TB_Modules_config m ON m.Adresse_k_bus = c.module
JOIN (SELECT 1 AS var UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4) v
JOIN demo_pas5 p
JOIN demo_charge k ON k.id = c.id AND k.n = p.n
WHERE NOT (c.id = 14 AND p.n BETWEEN 2592 AND 2627);

-- Energy: a 5-minute record (type 3) stamped at the last second of its step,
-- and an hourly record (type 2) that sums them, stamped at HH:59:59.
INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type)
SELECT c.id, 6, p.d - INTERVAL 1 SECOND,
       ROUND(c.courant * k.facteur * IF(m.Type = 3, 230, IF(m.ID_Batterie = 2, 25.6, 12.8)) * 5 / 60, 3),
       3
FROM demo_circuits c
JOIN TB_Modules_config m ON m.Adresse_k_bus = c.module
JOIN demo_pas5 p
JOIN demo_charge k ON k.id = c.id AND k.n = p.n
WHERE p.n < 8639;

INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type)
SELECT ID, 6, DATE_FORMAT(Date, '%Y-%m-%d %H:59:59'), ROUND(SUM(Valeur), 3), 2
FROM TB_Mesures_circuits
WHERE ID_Variable = 6 AND Type = 3 AND Date < DATE_FORMAT(@t5, '%Y-%m-%d %H:00:00')
GROUP BY ID, DATE_FORMAT(Date, '%Y-%m-%d %H:59:59');

-- ---------------------------------------------------------------- batteries history
-- Every minute: solar charge by day, house loads at night. The engine
-- battery (3) lost an hour of records 4 days ago.
CREATE TEMPORARY TABLE demo_batteries (id INT PRIMARY KEY, capacite DOUBLE, nominale DOUBLE, solaire DOUBLE,
                                       conso DOUBLE, soh DOUBLE);
INSERT INTO demo_batteries VALUES
    (1, 600, 12, 45, 9, 98.5), (2, 400, 24, 20, 4, 95.0), (3, 110, 12, 4, 0.2, 88.0), (4, 140, 12, 2, 0.1, 91.5);

CREATE TEMPORARY TABLE demo_etat_batteries (id INT, n INT, d DATETIME, charge DOUBLE, decharge DOUBLE, soc DOUBLE,
                                            PRIMARY KEY (id, n));
INSERT INTO demo_etat_batteries
SELECT b.id, t.n, t.d,
       IF(t.h >= 7 AND t.h < 19, b.solaire * SIN(PI() * (t.h - 7) / 12) * (0.8 + 0.4 * t.bruit), 0),
       b.conso * (IF(t.h >= 18 OR t.h < 1, 1.6, 0.8) + 0.3 * t.bruit),
       LEAST(100, GREATEST(20, 72 + 18 * SIN(2 * PI() * (t.h - 10) / 24) - b.id * 3 + 4 * t.bruit))
FROM demo_batteries b JOIN demo_minutes t;

INSERT INTO TB_Mesures_batteries (ID, ID_Variable, Date, Valeur)
SELECT e.id, v.var, e.d,
       ROUND(CASE v.var
           WHEN 11 THEN e.soc
           WHEN 12 THEN b.nominale * (1.04 + 0.06 * (e.soc - 50) / 50) + (e.charge - e.decharge) / 200
           WHEN 13 THEN 19 + 5 * SIN(2 * PI() * (MOD(e.n, 1440) / 1440.0)) + e.charge / 20
           WHEN 14 THEN e.charge - e.decharge
           WHEN 15 THEN e.charge
           WHEN 16 THEN e.decharge
           WHEN 17 THEN b.soh
           ELSE b.capacite * e.soc / 100 / GREATEST(e.decharge, 0.1)
       END, 3)
FROM demo_etat_batteries e
JOIN demo_batteries b ON b.id = e.id
JOIN (SELECT 11 AS var UNION ALL SELECT 12 UNION ALL SELECT 13 UNION ALL SELECT 14 UNION ALL
      SELECT 15 UNION ALL SELECT 16 UNION ALL SELECT 17 UNION ALL SELECT 18) v
WHERE NOT (e.id = 3 AND e.n BETWEEN 5760 AND 5819);

UPDATE TB_Batteries b
JOIN demo_etat_batteries e ON e.id = b.Cle_primaire AND e.n = 0
JOIN demo_batteries d ON d.id = b.Cle_primaire
SET b.Soc = ROUND(e.soc, 1),
    b.Tension = ROUND(d.nominale * (1.04 + 0.06 * (e.soc - 50) / 50), 2),
    b.Temperature = 21.5,
    b.Courant_charge = ROUND(e.charge, 2),
    b.Courant_decharge = ROUND(e.decharge, 2),
    b.Courant_differentiel = ROUND(e.charge - e.decharge, 2),
    b.Soh = d.soh,
    b.Autonomie = ROUND(d.capacite * e.soc / 100 / GREATEST(e.decharge, 0.1), 1);

-- ---------------------------------------------------------------- sensors
-- Type_entrees: 7 NMEA 2000 bus (Entrees "PGN:field"), 1 auxiliary input,
-- 20 computed boolean, 2 analog input.
-- Profile (demo only): value = base + amplitude * sin(daily, peak at `pic`
-- boat hour) + bruit * noise; booleans are 1 during `pic`..`pic`+0.2 h.
CREATE TEMPORARY TABLE demo_capteurs (
    id INT PRIMARY KEY, nom VARCHAR(100), famille INT, priorite INT, type_entrees INT, entrees VARCHAR(32),
    precision_accueil INT, precision_mesures INT, liste VARCHAR(200), etat INT,
    base DOUBLE, amplitude DOUBLE, pic DOUBLE, bruit DOUBLE, booleen INT
);
INSERT INTO demo_capteurs VALUES
    (1,  'Température eau moteur bâbord', 6, 1, 7, '127489:2', 0, 1, NULL, 0, 22, 3, 15, 0.5, 0),
    (2,  'Température eau moteur tribord', 6, 2, 7, '127489:3', 0, 1, NULL, 0, 21, 3, 15, 0.5, 0),
    (3,  'Pression huile bâbord',        6, 3, 7, '127489:4', 1, 2, NULL, 0, 0, 0, 0, 0, 0),
    (4,  'Pression huile tribord',       6, 4, 7, '127489:5', 1, 2, NULL, 0, 0, 0, 0, 0, 0),
    (5,  'Régime moteur bâbord',         6, 5, 7, '127488:1', 0, 0, NULL, 0, 0, 0, 0, 0, 0),
    (6,  'Régime moteur tribord',        6, 6, 7, '127488:2', 0, 0, NULL, 0, 0, 0, 0, 0, 0),
    (7,  'Température carré',            7, 1, 2, 'AN1', 1, 1, NULL, 0, 21, 3, 16, 0.4, 0),
    (8,  'Température extérieure',       7, 2, 7, '130312:1', 1, 1, NULL, 0, 16, 5, 15, 0.6, 0),
    (9,  'Température eau de mer',       7, 3, 7, '130312:2', 1, 1, NULL, 0, 15.5, 0.6, 17, 0.1, 0),
    (10, 'Réfrigérateur',                7, 4, 2, 'AN2', 1, 1, NULL, 0, 4.5, 0.8, 14, 0.8, 0),
    (11, 'Congélateur',                  7, 5, 2, 'AN3', 0, 1, NULL, 1, -16, 1, 14, 1, 0),
    (12, 'Hygrométrie',                  7, 6, 7, '130313:1', 0, 0, NULL, 0, 70, -12, 15, 3, 0),
    (13, 'Pression atmosphérique',       7, 7, 7, '130314:1', 0, 1, NULL, 0, 1016, 2, 10, 0.5, 0),
    (14, 'Vitesse du vent',              8, 1, 7, '130306:1', 1, 1, NULL, 0, 11, 6, 15, 2, 0),
    (15, 'Direction du vent',            8, 2, 7, '130306:2', 0, 0, NULL, 0, 240, 30, 14, 10, 0),
    (16, 'Profondeur',                   8, 3, 7, '128267:1', 1, 1, NULL, 0, 8.2, 0.9, 12, 0.05, 0),
    (17, 'Vitesse surface',              8, 4, 7, '128259:1', 1, 1, NULL, 0, 0, 0, 0, 0.05, 0),
    (18, 'Latitude',                     8, 5, 7, '129025:1', 0, 4, NULL, 0, 43.2965, 0.0004, 12, 0.0001, 0),
    (19, 'Longitude',                    8, 6, 7, '129025:2', 0, 4, NULL, 0, 5.3698, 0.0004, 18, 0.0001, 0),
    (20, 'Eaux grises',                  7, 8, 2, 'AN4', 0, 0, NULL, 0, 35, 15, 21, 2, 0),
    (21, 'Eaux noires',                  7, 9, 2, 'AN5', 0, 0, NULL, 0, 18, 6, 9, 1, 0),
    (22, 'Tension quai',                 7, 10, 2, 'AN6', 0, 1, NULL, 0, 0, 0, 0, 0, 0),
    (23, 'Courant quai',                 7, 0, 2, 'AN7', 1, 1, NULL, 0, 0, 0, 0, 0, 0),
    (24, 'Niveau de cale',               9, 1, 1, 'AUX1', 0, 0, '0/Normal;1/Niveau haut', 0, 0, 0, 3.2, 0, 1),
    (25, 'Descente',                     9, 2, 1, 'AUX2', 0, 0, '0/Fermée;1/Ouverte', 0, 0, 0, 9, 0, 1),
    (26, 'Détecteur de fumée',           9, 3, 1, 'AUX3', 0, 0, '0/OK;1/Alarme', 0, 0, 0, -1, 0, 1),
    (27, 'Détecteur de gaz',             9, 4, 1, 'AUX4', 0, 0, '0/OK;1/Alarme', 0, 0, 0, 19.6, 0, 1),
    (28, 'Quai connecté',                9, 5, 20, 'CALC1', 0, 0, '0/Non;1/Oui', 0, 0, 0, -1, 0, 1),
    (29, 'Groupe en marche',             9, 6, 20, 'CALC2', 0, 0, '0/Arrêté;1/En marche', 0, 0, 0, 18, 0, 1),
    (30, 'Alarme de mouillage',          9, 7, 20, 'CALC3', 0, 0, '0/Inactive;1/Déclenchée', 0, 0, 0, -1, 0, 1);

CREATE TEMPORARY TABLE demo_valeurs_capteurs (id INT, n INT, d DATETIME, v DOUBLE, PRIMARY KEY (id, n));
INSERT INTO demo_valeurs_capteurs
SELECT c.id, t.n, t.d,
       IF(c.booleen = 1,
          IF(c.pic >= 0 AND t.h >= c.pic AND t.h < c.pic + 0.2, 1, 0),
          ROUND(c.base + c.amplitude * COS(2 * PI() * (t.h - c.pic) / 24) + c.bruit * (t.bruit - 0.5) * 2, 5))
FROM demo_capteurs c JOIN demo_minutes t
-- The wind instrument was switched off for two hours three days ago.
WHERE NOT (c.id = 14 AND t.n BETWEEN 4320 AND 4439);

INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_systeme, Type_entrees,
                         Entrees, ID_Variable, Valeur, Precision_affichage_accueil, Precision_affichage_mesures,
                         Liste_valeurs_textes)
SELECT c.id, c.nom, c.famille, c.priorite, c.etat, 0, c.type_entrees, c.entrees, 29 + c.id, v.v,
       c.precision_accueil, c.precision_mesures, c.liste
FROM demo_capteurs c JOIN demo_valeurs_capteurs v ON v.id = c.id AND v.n = 0;

INSERT INTO TB_Mesures_capteurs (ID, ID_Variable, Date, Valeur)
SELECT id, 29 + id, d, v FROM demo_valeurs_capteurs;

-- Bus values: the starboard engine and the boat-speed log went silent an
-- hour ago (stale); the others are brought up to date by demo-actualiser.sql.
INSERT INTO TB_Nmea2000 (Pgn, Field, Date_maj)
SELECT SUBSTRING_INDEX(entrees, ':', 1), SUBSTRING_INDEX(entrees, ':', -1),
       IF(id IN (2, 4, 6, 17), @maintenant - INTERVAL 1 HOUR, @maintenant)
FROM demo_capteurs WHERE type_entrees = 7;

-- ---------------------------------------------------------------- tanks
-- Logique 0: level measured from the bottom; 1: from the top (demo only).
INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Etat_entrees,
                           Niveau, Capacite, Logique) VALUES
    (1, 'Eau douce bâbord', 10, 1, 0, 0, 0, 400, 0),
    (2, 'Eau douce tribord', 10, 2, 0, 0, 0, 400, 0),
    (3, 'Gasoil bâbord', 11, 1, 0, 0, 0, 350, 0),
    (4, 'Gasoil tribord', 11, 2, 0, 1, 0, 350, 0),
    (5, 'Eaux noires', 11, 3, 0, 0, 0, 80, 1),
    (6, 'Nourrice groupe', 11, 0, 0, 0, 0, 40, 0);

-- Every minute: water drawn down and refilled weekly, fuel slowly used,
-- black water filling up and emptied every 4 days.
INSERT INTO TB_Mesures_reservoirs (ID, ID_Variable, Date, Valeur)
SELECT r.Cle_primaire, 20, t.d,
       ROUND(CASE r.Cle_primaire
           WHEN 1 THEN 25 + 70 * MOD(t.n, 10080) / 10080
           WHEN 2 THEN 40 + 55 * MOD(t.n + 3000, 10080) / 10080
           WHEN 3 THEN 55 + 30 * t.n / 43200
           WHEN 4 THEN 48 + 35 * t.n / 43200
           WHEN 5 THEN 70 - 60 * MOD(t.n, 5760) / 5760
           ELSE 80 + 10 * MOD(t.n, 20160) / 20160
       END + (t.bruit - 0.5) * 0.4, 2)
FROM TB_Reservoirs r JOIN demo_minutes t;

-- ---------------------------------------------------------------- events
-- Alarms of elements (Type_source/ID_Source, active while Etat_test = 1),
-- circuit actions (Action_circuits "key/action;..."), notifications.
INSERT INTO TB_Events (Cle_primaire, Nom, Type_source, ID_Source, Validite, Visibilite, Alarme_source, Etat_test,
                       Action_circuits, Alarme_email, Alarme_sms, Texte_email, Texte_sms) VALUES
    (1, 'Guindeau disjoncté', 1, 22, 1, 1, 1, 1, NULL, 1, 1,
        'Le circuit du guindeau a disjoncté. Vérifier le moteur et la chaîne.', 'Guindeau disjoncté'),
    (2, 'Éclairage de pont en limitation', 1, 5, 1, 1, 1, 0, NULL, 0, 0, NULL, NULL),
    (3, 'Batterie moteur faible', 4, 3, 1, 1, 1, 1, NULL, 1, 0,
        'La batterie moteur est sous 12,2 V.', NULL),
    (4, 'Parc services déchargé', 4, 1, 1, 1, 1, 0, NULL, 1, 1,
        'Le parc services est sous 30 % de charge.', 'Parc services < 30 %'),
    (5, 'Congélateur trop chaud', 2, 11, 1, 1, 2, 1, NULL, 1, 1,
        'La température du congélateur dépasse -12 °C.', 'Congélateur trop chaud'),
    (6, 'Niveau de cale haut', 2, 24, 1, 1, 2, 0, '21/1', 2, 2,
        'Niveau d''eau haut dans la cale : la pompe de cale a été mise en marche.', 'Cale : niveau haut'),
    (7, 'Fumée détectée', 2, 26, 1, 1, 2, 0, '20/0;25/0', 2, 2,
        'Le détecteur de fumée est en alarme.', 'FUMÉE À BORD'),
    (8, 'Gaz détecté', 2, 27, 1, 1, 2, 0, '12/0;11/0', 2, 2,
        'Le détecteur de gaz est en alarme : plaque et four coupés.', 'GAZ À BORD'),
    (9, 'Gasoil tribord : capteur en défaut', 3, 4, 1, 1, 1, 1, NULL, 1, 0,
        'Le capteur de niveau du réservoir gasoil tribord ne répond plus.', NULL),
    (10, 'Eau douce bâbord basse', 3, 1, 1, 1, 1, 0, NULL, 1, 0,
        'Le réservoir d''eau douce bâbord est sous 20 %.', NULL),
    (11, 'Alarme de mouillage', 2, 30, 1, 1, 2, 0, '7/1;6/0', 2, 2,
        'Le bateau est sorti du cercle d''évitage.', 'DÉRAPAGE AU MOUILLAGE'),
    (12, 'Arrivée au port : quai', 2, 28, 1, 1, 0, 0, '14/1;26/1;15/1', 0, 0, NULL, NULL),
    (13, 'Nuit : feux de mouillage', 0, 0, 1, 1, 0, 0, '7/1;4/0', 0, 0, NULL, NULL),
    (14, 'Départ : électronique', 0, 0, 1, 1, 0, 0, '8/1;9/1;34/1;35/1', 0, 0, NULL, NULL),
    (15, 'Économie d''énergie', 0, 0, 1, 0, 0, 0, '37/0;20/0', 0, 0, NULL, NULL),
    (16, 'Ancienne règle', 0, 0, 0, 1, 0, 0, '3/0', 0, 0, NULL, NULL),
    (17, 'Réfrigérateur en défaut', 1, 16, 1, 1, 1, 0, NULL, 0, 1, NULL, 'Réfrigérateur en défaut'),
    (18, 'Dessalinisateur : carte de commande', 1, 19, 1, 1, 1, 1, NULL, 1, 0,
        'La carte de commande du dessalinisateur signale un défaut.', NULL);

-- Occurrences of the events over 30 days: appearance (type 1), end (type 2)
-- and acknowledgement (type 3), about every 19 to 60 hours per event; plus
-- history rows of other kinds that the alert feed never returns.
INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source)
SELECT @maintenant - INTERVAL (s.seq * (1100 + e.Cle_primaire * 130) + e.Cle_primaire * 97) MINUTE
           + INTERVAL t.type * 7 MINUTE,
       t.type, 6, e.Cle_primaire
FROM TB_Events e
JOIN seq_0_to_40 s
JOIN (SELECT 1 AS type UNION ALL SELECT 2 UNION ALL SELECT 3) t
WHERE s.seq * (1100 + e.Cle_primaire * 130) + e.Cle_primaire * 97 < 43200;

INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source)
SELECT @maintenant - INTERVAL s.seq * 47 MINUTE, 1, 1, 1 + MOD(s.seq, 40)
FROM seq_0_to_900 s;

ALTER TABLE TB_Mesures_circuits ADD KEY ix_mesures_circuits (ID, ID_Variable, Date, Valeur),
                                ADD KEY ix_mesures_circuits_energie (ID_Variable, Type, Date, ID, Valeur);
ALTER TABLE TB_Mesures_capteurs ADD KEY ix_mesures_capteurs (ID, ID_Variable, Date, Valeur);
ALTER TABLE TB_Mesures_reservoirs ADD KEY ix_mesures_reservoirs (ID, ID_Variable, Date, Valeur);
ALTER TABLE TB_Mesures_batteries ADD KEY ix_mesures_batteries (ID, ID_Variable, Date, Valeur);
-- Live tank levels: the latest record of each.
UPDATE TB_Reservoirs r
SET r.Niveau = (SELECT m.Valeur FROM TB_Mesures_reservoirs m
                WHERE m.ID = r.Cle_primaire AND m.ID_Variable = 20 ORDER BY m.Date DESC LIMIT 1);

ANALYZE TABLE TB_Mesures_circuits, TB_Mesures_capteurs, TB_Mesures_reservoirs, TB_Mesures_batteries, TB_Historique;

SET unique_checks = 1;
