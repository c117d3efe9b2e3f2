-- A generated boat for the energy statements' plans (bench/plan): only what
-- /energie and a circuit's /mesures read, 30 days of records ending now.
-- Load it into an empty database built from schema.sql, after setting:
--   @circuits            circuits on board
--   @batteries           batteries; battery 1 feeds the first @circuits_batterie1
--                        circuits, the others share the rest, 4 circuits a module
--   @circuits_batterie1
--   @pas_energie         seconds between two type-3 energy records of a circuit
--   @pas_courant         seconds between two current records of a circuit
-- Every fifth module is an ORVEL module (type 3), whose circuits are not in
-- their battery's energy report. Values are not binary fractions, so that
-- their sums depend on the order they are added in, as real records' do.
-- Deterministic: no RAND().

SET NAMES utf8mb4;
SET time_zone = '+00:00';
SET unique_checks = 0;

ALTER TABLE TB_Mesures_circuits DROP KEY ix_mesures_circuits, DROP KEY ix_mesures_circuits_energie;

SET @maintenant = UTC_TIMESTAMP();
SET @fin_energie = FROM_UNIXTIME(UNIX_TIMESTAMP(@maintenant) DIV @pas_energie * @pas_energie);
SET @fin_courant = FROM_UNIXTIME(UNIX_TIMESTAMP(@maintenant) DIV @pas_courant * @pas_courant);

INSERT INTO TB_Configuration (Nom, Valeur) VALUES ('Fuseau_horaire', '1'), ('Heure_ete', '0');
INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES
    (2, 'Circ_courant', 'A', 0), (6, 'Circ_energie', 'Wh', 0);

INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Type)
SELECT seq, CONCAT('Parc ', seq), 1, 1 FROM seq_1_to_1000 WHERE seq <= @batteries;

CREATE TEMPORARY TABLE bateau_circuits (id INT PRIMARY KEY, batterie INT, module INT);
INSERT INTO bateau_circuits
SELECT seq,
       IF(seq <= @circuits_batterie1, 1, 2 + (seq - @circuits_batterie1 - 1) DIV 4 MOD (@batteries - 1)),
       IF(seq <= @circuits_batterie1, 1000 + (seq - 1) DIV 4, 2000 + (seq - @circuits_batterie1 - 1) DIV 4)
FROM seq_1_to_10000 WHERE seq <= @circuits;

INSERT INTO TB_Modules_config (Adresse_k_bus, Type, ID_Batterie)
SELECT module, IF(module MOD 5 = 4, 3, ELT(1 + module MOD 3, 0, 1, 4)), MIN(batterie)
FROM bateau_circuits GROUP BY module;

INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Etat, Etat_commande_carte, Etat_systeme, Consigne, Adresse_module)
SELECT id, CONCAT('Circuit ', id), 1, 0, 0, 0, 100, module FROM bateau_circuits;

-- Energy: a record every @pas_energie seconds (type 3), stamped at the last
-- second of its step, and an hourly one (type 2) at HH:59:59.
INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type)
SELECT c.id, 6, @fin_energie - INTERVAL s.seq * @pas_energie SECOND - INTERVAL 1 SECOND,
       (MOD(s.seq * 37 + c.id * 11, 97) + 1) / 10, 3
FROM bateau_circuits c JOIN seq_0_to_259200 s
WHERE s.seq < 30 * 86400 DIV @pas_energie;

INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type)
SELECT c.id, 6, DATE_FORMAT(@maintenant - INTERVAL (s.seq + 1) HOUR, '%Y-%m-%d %H:59:59'),
       (MOD(s.seq * 53 + c.id * 7, 89) + 1) * 1.3, 2
FROM bateau_circuits c JOIN seq_0_to_719 s;

INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type)
SELECT c.id, 2, @fin_courant - INTERVAL s.seq * @pas_courant SECOND, MOD(s.seq * 29 + c.id, 41) / 4, 3
FROM bateau_circuits c JOIN seq_0_to_259200 s
WHERE s.seq < 30 * 86400 DIV @pas_courant;

ALTER TABLE TB_Mesures_circuits ADD KEY ix_mesures_circuits (ID, ID_Variable, Date, Valeur),
                                ADD KEY ix_mesures_circuits_energie (ID_Variable, Type, Date, ID, Valeur);
ANALYZE TABLE TB_Mesures_circuits, TB_Circuits, TB_Modules_config;

SET unique_checks = 1;
