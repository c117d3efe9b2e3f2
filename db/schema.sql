-- Reference schema of the installation database, as far as tidewell_api
-- reads and writes it. The acquisition software owns the real database; this
-- file builds an equivalent one for development, tests and the demo.
-- Dates are UTC, stored without a zone.

SET NAMES utf8mb4;

-- Display families of each element kind.
CREATE TABLE TB_Familles (
    Cle_primaire        INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Nom                 VARCHAR(100),
    Type_source         INT NOT NULL,          -- 1 circuits, 2 sensors, 3 tanks, 4 batteries
    Priorite_affichage  INT NOT NULL DEFAULT 0,
    KEY ix_familles_type (Type_source, Priorite_affichage)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Switched power circuits.
CREATE TABLE TB_Circuits (
    Cle_primaire                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Nom                         VARCHAR(100),
    ID_Famille                  INT,
    Priorite_affichage_accueil  INT NOT NULL DEFAULT 0,   -- > 0: shown on the home screen
    Etat                        INT,
    Etat_commande_carte         INT,
    Etat_systeme                INT,
    Mode_commande               INT,
    Consigne                    INT,
    Old_consigne                INT,
    New_consigne                INT,
    Mode_test                   INT,
    Tension                     DOUBLE,
    Intensite                   DOUBLE,
    Frequence                   DOUBLE,
    No_circuit                  INT,
    Validation_cdes_events      INT,
    Adresse_module              INT,
    KEY ix_circuits_famille (ID_Famille, Priorite_affichage_accueil),
    KEY ix_circuits_module (Adresse_module)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE TB_Batteries (
    Cle_primaire                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Nom                         VARCHAR(100),
    ID_Famille                  INT,
    Priorite_affichage_accueil  INT NOT NULL DEFAULT 0,
    Etat_systeme                INT,
    Type                        INT,
    Soc                         DOUBLE,
    Tension                     DOUBLE,
    Tension_nominale            DOUBLE,
    Temperature                 DOUBLE,
    Courant_differentiel        DOUBLE,
    Courant_charge              DOUBLE,
    Courant_decharge            DOUBLE,
    Soh                         DOUBLE,
    Autonomie                   DOUBLE,
    KEY ix_batteries_famille (ID_Famille, Priorite_affichage_accueil)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE TB_Capteurs (
    Cle_primaire                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Nom                         VARCHAR(100),
    ID_Famille                  INT,
    Priorite_affichage_accueil  INT NOT NULL DEFAULT 0,
    Etat                        INT,
    Etat_systeme                INT,
    Type_entrees                INT,           -- 1 auxiliary, 7 NMEA 2000 bus, 20 computed boolean
    Entrees                     VARCHAR(100),  -- bus-fed: "<Pgn>:<Field>"
    ID_Variable                 INT,
    Valeur                      DOUBLE,
    Precision_affichage_accueil INT,
    Precision_affichage_mesures INT,
    Liste_valeurs_textes        VARCHAR(1000), -- "0/Off;1/On"
    KEY ix_capteurs_famille (ID_Famille, Priorite_affichage_accueil)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE TB_Reservoirs (
    Cle_primaire                INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Nom                         VARCHAR(100),
    ID_Famille                  INT,
    Priorite_affichage_accueil  INT NOT NULL DEFAULT 0,
    Etat_systeme                INT,
    Etat_entrees                INT,
    Niveau                      DOUBLE,
    Capacite                    DOUBLE,
    Logique                     INT,
    KEY ix_reservoirs_famille (ID_Famille, Priorite_affichage_accueil)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Measured quantities.
CREATE TABLE TB_Variables (
    Cle_primaire        INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Code                VARCHAR(64) NOT NULL,
    Unite               VARCHAR(32),
    Conversion_unite    INT,                   -- 1 volume, 2 temperature, 3 latitude, 4 longitude
    KEY ix_variables_code (Code)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Measurement histories. The (ID, ID_Variable, Date, Valeur) keys cover the
-- history windows, so the averaged series never touches the rows themselves.
CREATE TABLE TB_Mesures_circuits (
    Cle_primaire    BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    ID              INT NOT NULL,
    ID_Variable     INT NOT NULL,
    Date            DATETIME NOT NULL,
    Valeur          DOUBLE,
    Type            INT NOT NULL DEFAULT 0,    -- 3: 5-minute, 2: hourly energy record
    KEY ix_mesures_circuits (ID, ID_Variable, Date, Valeur),
    -- Energy statements select circuits with "ID IN (sub-select)": this key
    -- keeps their date range usable.
    KEY ix_mesures_circuits_energie (ID_Variable, Type, Date, ID, Valeur)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE TB_Mesures_capteurs (
    Cle_primaire    BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    ID              INT NOT NULL,
    ID_Variable     INT NOT NULL,
    Date            DATETIME NOT NULL,
    Valeur          DOUBLE,
    KEY ix_mesures_capteurs (ID, ID_Variable, Date, Valeur)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE TB_Mesures_reservoirs (
    Cle_primaire    BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    ID              INT NOT NULL,
    ID_Variable     INT NOT NULL,
    Date            DATETIME NOT NULL,
    Valeur          DOUBLE,
    KEY ix_mesures_reservoirs (ID, ID_Variable, Date, Valeur)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE TB_Mesures_batteries (
    Cle_primaire    BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    ID              INT NOT NULL,
    ID_Variable     INT NOT NULL,
    Date            DATETIME NOT NULL,
    Valeur          DOUBLE,
    KEY ix_mesures_batteries (ID, ID_Variable, Date, Valeur)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Circuit modules on the bus: their type and the battery that feeds them.
CREATE TABLE TB_Modules_config (
    Cle_primaire    INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Adresse_k_bus   INT NOT NULL,
    Type            INT,                       -- 3: ORVEL module
    ID_Batterie     INT,
    UNIQUE KEY ux_modules_adresse (Adresse_k_bus),
    KEY ix_modules_batterie (ID_Batterie, Type, Adresse_k_bus)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Events: alarms of elements, circuit actions, notifications.
CREATE TABLE TB_Events (
    Cle_primaire    INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Nom             VARCHAR(100),
    Type_source     INT,
    ID_Source       INT,
    Validite        INT,
    Visibilite      INT,
    Alarme_source   INT,
    Etat_test       INT,
    Action_circuits VARCHAR(1000),             -- "12/1;5/0": circuit key, "/", action
    Alarme_email    INT,
    Alarme_sms      INT,
    Texte_email     TEXT,
    Texte_sms       VARCHAR(500),
    KEY ix_events_source (Type_source, ID_Source)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- History of the installation; Type_source 6: an occurrence of the event ID_Source.
CREATE TABLE TB_Historique (
    Cle_primaire    BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Date            DATETIME NOT NULL,
    Type            INT,
    Type_source     INT,
    ID_Source       INT,
    KEY ix_historique_source (Type_source, Date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Last update of each value read from the NMEA 2000 bus.
CREATE TABLE TB_Nmea2000 (
    Cle_primaire    INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Pgn             VARCHAR(16) NOT NULL,
    Field           VARCHAR(32) NOT NULL,
    Date_maj        DATETIME,
    KEY ix_nmea_valeur (Pgn, Field)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Installation settings: Periode_obsolescence_capteur_nmea, Unite_volume,
-- Unite_temperature, Fuseau_horaire, Heure_ete.
CREATE TABLE TB_Configuration (
    Cle_primaire    INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Nom             VARCHAR(64) NOT NULL,
    Valeur          VARCHAR(255),
    UNIQUE KEY ux_configuration_nom (Nom)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Requests between the service and the installation's other programs.
CREATE TABLE TB_Systeme (
    Cle_primaire    INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    Nom             VARCHAR(64) NOT NULL,
    Valeur          VARCHAR(255),
    UNIQUE KEY ux_systeme_nom (Nom)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO TB_Systeme (Nom, Valeur) VALUES
    ('Synchro', '0'),                  -- raised after a circuit command
    ('Demande_sauvegarde_bdd', '0');   -- raised by a backup request
