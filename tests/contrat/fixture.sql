-- A small boat for the contract check: one family of each kind, one element
-- of each, a few hours of history ending now, energy records, alarm events.
SET time_zone = '+00:00';

INSERT INTO TB_Configuration (Nom, Valeur) VALUES
    ('Unite_volume', '0'), ('Unite_temperature', '0'),
    ('Periode_obsolescence_capteur_nmea', '60'), ('Fuseau_horaire', '1'), ('Heure_ete', '1');

INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES
    (1, 'Éclairage', 1, 1), (2, 'Mesures', 2, 1), (3, 'Cuves', 3, 1), (4, 'Parc', 4, 1);

INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES
    (1, 'Circ_tension', 'V', 0), (2, 'Circ_tension_secteur', 'V', 0), (3, 'Circ_courant', 'A', 0),
    (4, 'Circ_frequence', 'Hz', 0), (5, 'Circ_consigne', '%', 0), (6, 'Circ_energie', 'Wh', 0),
    (7, 'Batt_soc', '%', 0), (8, 'Batt_tension', 'V', 0), (9, 'Res_niveau', 'L', 1),
    (10, 'Temp_eau', '°C', 2), (11, 'Position_lat', '', 3), (12, 'Pompe', '', 0);

INSERT INTO TB_Modules_config (Adresse_k_bus, Type, ID_Batterie) VALUES (10, 1, 1), (11, 3, 1);

INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_commande_carte,
                         Etat_systeme, Mode_commande, Consigne, Old_consigne, Mode_test, Tension, Intensite,
                         Frequence, No_circuit, Validation_cdes_events, Adresse_module) VALUES
    (1, 'Feux de pont', 1, 1, 0, 0, 0, 1, 80, 60, 0, 12.6, 1.25, 0, 3, 1, 10),
    (2, 'Prises 230 V', 1, 2, 0, 0, 0, 1, 100, 100, 0, 229.5, 2.5, 50, 1, 0, 11),
    -- Dimmable (Mode_commande 2), without module: Signal K's dimmingLevel.
    (4, 'Liseuses', 1, 3, 0, 0, 0, 2, 40, 40, 0, 12.5, 0.4, 0, 2, 0, NULL);

INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Type, Soc,
                          Tension, Tension_nominale) VALUES
    (1, 'Servitude', 4, 1, 0, 2, 87.5, 12.9, 12);

INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_systeme,
                         Type_entrees, Entrees, ID_Variable, Valeur, Precision_affichage_accueil,
                         Precision_affichage_mesures, Liste_valeurs_textes) VALUES
    (1, 'Eau de mer', 2, 1, 0, 0, 1, '', 10, 18.25, 1, 1, ''),
    (2, 'Latitude', 2, 2, 0, 0, 1, '', 11, 47.5, 0, 0, ''),
    (3, 'Pompe de cale', 2, 3, 0, 0, 1, '', 12, 1, 0, 0, '0/Arrêt;1/Marche');

INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Etat_entrees,
                           Niveau, Capacite, Logique) VALUES
    (1, 'Eau douce', 3, 1, 0, 0, 320, 400, 0);

INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type) VALUES
    (1, 1, UTC_TIMESTAMP() - INTERVAL 2 HOUR, 12.4, 0),
    (1, 1, UTC_TIMESTAMP() - INTERVAL 30 MINUTE, 12.5, 0),
    (1, 1, UTC_TIMESTAMP() - INTERVAL 10 MINUTE, 12.7, 0),
    (1, 6, UTC_TIMESTAMP() - INTERVAL 3 HOUR, 40, 2),
    (2, 6, UTC_TIMESTAMP() - INTERVAL 5 HOUR, 120, 2),
    (1, 6, UTC_TIMESTAMP() - INTERVAL 30 HOUR, 35, 2),
    (1, 6, UTC_TIMESTAMP() - INTERVAL 20 MINUTE, 3, 3),
    (3, 6, UTC_TIMESTAMP() - INTERVAL 4 HOUR, 10, 2);  -- a circuit that no longer exists

INSERT INTO TB_Mesures_batteries (ID, ID_Variable, Date, Valeur) VALUES
    (1, 7, UTC_TIMESTAMP() - INTERVAL 3 HOUR, 90),
    (1, 7, UTC_TIMESTAMP() - INTERVAL 1 HOUR, 88);

INSERT INTO TB_Mesures_capteurs (ID, ID_Variable, Date, Valeur) VALUES
    (1, 10, UTC_TIMESTAMP() - INTERVAL 40 MINUTE, 18.0),
    (1, 10, UTC_TIMESTAMP() - INTERVAL 5 MINUTE, 18.5);

INSERT INTO TB_Mesures_reservoirs (ID, ID_Variable, Date, Valeur) VALUES
    (1, 9, UTC_TIMESTAMP() - INTERVAL 20 HOUR, 350);

INSERT INTO TB_Events (Cle_primaire, Nom, Type_source, ID_Source, Validite, Visibilite, Alarme_source, Etat_test,
                       Action_circuits, Alarme_email, Alarme_sms, Texte_email, Texte_sms) VALUES
    (1, 'Batterie basse', 4, 1, 1, 1, 1, 1, '1/0', 1, 0, 'Tension batterie basse', ''),
    (2, 'Cale', 2, 3, 1, 1, 1, 0, '', 0, 1, '', 'Pompe de cale en marche');

INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) VALUES
    ('2026-01-02 03:04:05', 1, 6, 1),
    ('2026-01-02 04:00:00', 2, 6, 1),
    ('2026-01-03 10:00:00', 1, 6, 2);
