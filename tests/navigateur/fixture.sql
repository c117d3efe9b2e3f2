-- A small boat for the browser tests: families in each of the three states,
-- a dimmer, a dimmer that events also command, switches, a sensor with a
-- label, a stale bus value, a tank, a battery, a few hours of history,
-- energy records and alarm occurrences, all relative to now.
SET time_zone = '+00:00';

INSERT INTO TB_Configuration (Nom, Valeur) VALUES
    ('Unite_volume', '0'), ('Unite_temperature', '0'),
    ('Periode_obsolescence_capteur_nmea', '60'), ('Fuseau_horaire', '1'), ('Heure_ete', '0');

-- States on the home page: Éclairage, Eau and Parc normal; Confort (an
-- active alarm) and Environnement (a stale bus value) attention; Cuisine (a
-- tripped circuit) fault.
INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES
    (1, 'Éclairage', 1, 1), (2, 'Cuisine', 1, 2), (6, 'Confort', 1, 3),
    (3, 'Environnement', 2, 1), (4, 'Eau', 3, 1), (5, 'Parc', 4, 1);

INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES
    (1, 'Circ_tension', 'V', 0), (2, 'Circ_tension_secteur', 'V', 0), (3, 'Circ_courant', 'A', 0),
    (4, 'Circ_frequence', 'Hz', 0), (5, 'Circ_consigne', '%', 0), (6, 'Circ_energie', 'Wh', 0),
    (7, 'Batt_soc', '%', 0), (8, 'Batt_tension', 'V', 0), (9, 'Res_niveau', '%', 0),
    (10, 'Temp_carre', '°C', 2), (11, 'Pompe', '', 0), (12, 'Vitesse_vent', 'nd', 0);

INSERT INTO TB_Modules_config (Adresse_k_bus, Type, ID_Batterie) VALUES (10, 1, 1);

-- Mode_commande 2: a dimmer; 1: on or off.
INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_commande_carte,
                         Etat_systeme, Mode_commande, Consigne, Old_consigne, New_consigne, Mode_test, Tension,
                         Intensite, Frequence, No_circuit, Validation_cdes_events, Adresse_module) VALUES
    (1, 'Éclairage carré', 1, 1, 0, 0, 0, 2, 40, 40, 40, 0, 12.6, 1.25, 0, 1, 0, 10),
    (2, 'Feux de pont', 1, 2, 0, 0, 0, 1, 100, 100, 100, 0, 12.5, 3.1, 0, 2, 0, 10),
    (3, 'Liseuse', 1, 3, 0, 0, 0, 2, 30, 30, 30, 0, 12.6, 0.4, 0, 3, 1, 10),
    (4, 'Four', 2, 1, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 10),
    (5, 'Ventilation', 6, 1, 0, 0, 0, 1, 100, 100, 100, 0, 12.4, 1.8, 0, 5, 0, 10);

INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Type, Soc,
                          Tension, Tension_nominale) VALUES
    (1, 'Services', 5, 1, 0, 4, 87.5, 12.9, 12);

-- Type_entrees 1: auxiliary input (its label list applies); 7: bus value.
INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_systeme,
                         Type_entrees, Entrees, ID_Variable, Valeur, Precision_affichage_accueil,
                         Precision_affichage_mesures, Liste_valeurs_textes) VALUES
    (1, 'Température carré', 3, 1, 0, 0, 1, '', 10, 21.5, 1, 1, ''),
    (2, 'Pompe de cale', 3, 2, 0, 0, 1, '', 11, 1, 0, 0, '0/Arrêt;1/Marche'),
    (3, 'Vent', 3, 3, 0, 0, 7, '130306:Speed', 12, 14.2, 1, 1, '');

INSERT INTO TB_Nmea2000 (Pgn, Field, Date_maj) VALUES ('130306', 'Speed', UTC_TIMESTAMP() - INTERVAL 1 HOUR);

INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Etat_entrees,
                           Niveau, Capacite, Logique) VALUES
    (1, 'Eau douce', 4, 1, 0, 0, 62, 400, 0);

-- Events: an active alarm of the ventilation and of the cabin temperature,
-- one that acts on the reading light (so its commands ask for confirmation),
-- and two notified by e-mail or SMS whose occurrences fill the alarm feed.
INSERT INTO TB_Events (Cle_primaire, Nom, Type_source, ID_Source, Validite, Visibilite, Alarme_source, Etat_test,
                       Action_circuits, Alarme_email, Alarme_sms, Texte_email, Texte_sms) VALUES
    (1, 'Ventilation bloquée', 1, 5, 1, 1, 1, 1, '', 0, 0, '', ''),
    (2, 'Carré trop chaud', 2, 1, 1, 1, 1, 1, '', 0, 0, '', ''),
    (3, 'Extinction de nuit', 2, 2, 1, 1, 0, 0, '3/0', 0, 0, '', ''),
    (4, 'Batterie basse', 4, 1, 1, 1, 1, 0, '', 1, 0, 'Tension batterie basse', ''),
    (5, 'Cale', 2, 2, 1, 1, 1, 0, '', 0, 1, '', 'Pompe de cale en marche');

INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) VALUES
    (UTC_TIMESTAMP() - INTERVAL 5 HOUR, 1, 6, 4),
    (UTC_TIMESTAMP() - INTERVAL 4 HOUR, 2, 6, 4),
    (UTC_TIMESTAMP() - INTERVAL 2 HOUR, 1, 6, 5),
    (UTC_TIMESTAMP() - INTERVAL 3 DAY, 1, 6, 5);

-- History of the cabin temperature and the battery's charge.
INSERT INTO TB_Mesures_capteurs (ID, ID_Variable, Date, Valeur)
SELECT 1, 10, UTC_TIMESTAMP() - INTERVAL seq * 10 MINUTE, 19 + MOD(seq * 7, 5) * 0.5 FROM seq_1_to_140;

INSERT INTO TB_Mesures_batteries (ID, ID_Variable, Date, Valeur)
SELECT 1, 7, UTC_TIMESTAMP() - INTERVAL seq * 15 MINUTE, 95 - MOD(seq, 20) FROM seq_1_to_100;

-- Energy: hourly records (type 2) of three circuits over the last day, and
-- 5-minute ones (type 3) over the last hour.
INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type)
SELECT c.id, 6, UTC_TIMESTAMP() - INTERVAL h.seq HOUR, c.id * 10 + h.seq, 2
FROM (SELECT 1 AS id UNION ALL SELECT 2 UNION ALL SELECT 5) c JOIN seq_1_to_20 h;
INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type)
SELECT 1, 6, UTC_TIMESTAMP() - INTERVAL m.seq * 5 MINUTE, 1.5, 3 FROM seq_1_to_11 m;
INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type)
SELECT 1, 1, UTC_TIMESTAMP() - INTERVAL m.seq * 5 MINUTE, 12.4 + MOD(m.seq, 3) / 10, 3 FROM seq_1_to_11 m;

-- The boat at a glance (ids 700-799): a second battery that discharges, with
-- its temperature and time to go, and an active alarm; a fuel tank and a
-- black-water tank (signalk.map names their fluids); circuits that draw more
-- than the others (one a dimmer for the pending commands), on a module of
-- their own so that the battery's energy report keeps its three circuits.
INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES
    (770, 'Pont', 1, 4), (771, 'Moteur', 4, 2), (772, 'Cuves', 3, 2);

INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_commande_carte,
                         Etat_systeme, Mode_commande, Consigne, Old_consigne, New_consigne, Mode_test, Tension,
                         Intensite, Frequence, No_circuit, Validation_cdes_events, Adresse_module) VALUES
    (701, 'Réfrigérateur', 770, 1, 0, 0, 0, 1, 100, 100, 100, 0, 12.8, 4.5, 0, 1, 0, 70),
    (702, 'Spots salon', 770, 2, 0, 0, 0, 2, 50, 50, 50, 0, 12.7, 2.0, 0, 2, 0, 70),
    (703, 'Chauffe-eau', 770, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 70);

INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Type, Soc,
                          Tension, Tension_nominale, Temperature, Courant_differentiel, Autonomie) VALUES
    (701, 'Démarrage', 771, 1, 0, 4, 64.2, 12.4, 12, 31.5, -8.5, 6.75),
    -- Charging, without a temperature probe: no time to go, no temperature.
    (702, 'Propulsion', 771, 2, 0, 4, 91, 13.4, 12, NULL, 12.0, 40);

INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Etat_entrees,
                           Niveau, Capacite, Logique) VALUES
    (701, 'Gasoil', 772, 1, 0, 0, 35, 200, 0),
    (702, 'Eaux noires', 772, 2, 0, 0, 25, 80, 0);

INSERT INTO TB_Events (Cle_primaire, Nom, Type_source, ID_Source, Validite, Visibilite, Alarme_source, Etat_test,
                       Action_circuits, Alarme_email, Alarme_sms, Texte_email, Texte_sms) VALUES
    (701, 'Batterie de démarrage chaude', 4, 701, 1, 1, 1, 1, '', 0, 0, '', ''),
    (702, 'Gasoil bas', 3, 701, 1, 1, 1, 0, '', 0, 0, '', '');

INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) VALUES
    (UTC_TIMESTAMP() - INTERVAL 30 MINUTE, 1, 6, 701);

-- French formatting, units and tank colours: a boat speed a hair below zero
-- (written 0,0 nd, never -0,0) with a history around zero, and tanks whose
-- fluid (named by signalk.map) makes their level a warning or not:
-- fresh water nearly empty, black water nearly full, grey water half full.
INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES
    (800, 'Navigation', 2, 2), (801, 'Cuves avant', 3, 3);

INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES (800, 'Vitesse_surface', 'nd', 0);

INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_systeme,
                         Type_entrees, Entrees, ID_Variable, Valeur, Precision_affichage_accueil,
                         Precision_affichage_mesures, Liste_valeurs_textes) VALUES
    (800, 'Vitesse surface', 800, 1, 0, 0, 1, '', 800, -0.04, 1, 1, '');

INSERT INTO TB_Mesures_capteurs (ID, ID_Variable, Date, Valeur)
SELECT 800, 800, UTC_TIMESTAMP() - INTERVAL seq * 5 MINUTE, -0.02 * MOD(seq, 3) FROM seq_1_to_11;

INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Etat_entrees,
                           Niveau, Capacite, Logique) VALUES
    (800, 'Eau douce avant', 801, 1, 0, 0, 7, 200, 0),
    (801, 'Eaux noires avant', 801, 2, 0, 0, 85, 80, 0),
    (802, 'Eaux grises', 801, 3, 0, 0, 30, 60, 0);
