-- A small boat for the Signal K check: an on/off and a dimmable circuit, a
-- fully measured battery and one with unmeasured columns, a tank the mapping
-- names and one it does not, sensors whose units become SI (Celsius, hPa from
-- the bus with its own date) and one without a unit, and alarm events raised,
-- back to normal, not an alarm and no longer valid.
SET time_zone = '+00:00';

INSERT INTO TB_Configuration (Nom, Valeur) VALUES
    ('Unite_volume', '0'), ('Unite_temperature', '0'),
    ('Periode_obsolescence_capteur_nmea', '60'), ('Fuseau_horaire', '1'), ('Heure_ete', '1');

INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES
    (1, 'Éclairage', 1, 1), (2, 'Mesures', 2, 1), (3, 'Cuves', 3, 1), (4, 'Parc', 4, 1);

INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES
    (1, 'Temp_eau', '°C', 2), (2, 'Pression_atm', 'hPa', 0), (3, 'Pompe', '', 0);

INSERT INTO TB_Modules_config (Adresse_k_bus, Type, ID_Batterie) VALUES (10, 3, 1);

INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_commande_carte,
                         Etat_systeme, Mode_commande, Consigne, Old_consigne, New_consigne, Mode_test, Tension,
                         Intensite, Frequence, No_circuit, Validation_cdes_events, Adresse_module) VALUES
    (1, 'Feux de pont', 1, 1, 0, 0, 0, 1, 0, 0, NULL, 0, 12.6, 0, 0, 1, 0, 10),
    (2, 'Plafonnier carré', 1, 2, 0, 0, 0, 2, 60, 60, NULL, 0, 12.5, 1.25, 0, 2, 0, 10);

INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Type, Soc,
                          Tension, Tension_nominale, Temperature, Courant_differentiel, Soh, Autonomie) VALUES
    (1, 'Servitude', 4, 1, 0, 2, 87.5, 12.9, 12, 25, -3.5, 95, 10.5),
    (2, 'Moteur', 4, 2, 0, 1, 100, 12.7, 12, NULL, NULL, NULL, NULL);

INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Etat_entrees,
                           Niveau, Capacite, Logique) VALUES
    (1, 'Eau douce', 3, 1, 0, 0, 80, 400, 0),
    (2, 'Eaux grises', 3, 2, 0, 0, 25, 60, 0);

INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_systeme,
                         Type_entrees, Entrees, ID_Variable, Valeur, Precision_affichage_accueil,
                         Precision_affichage_mesures, Liste_valeurs_textes) VALUES
    (1, 'Eau de mer', 2, 1, 0, 0, 1, '', 1, 18.25, 1, 1, ''),
    (2, 'Pression', 2, 2, 0, 0, 7, '130314:Pressure', 2, 1013.5, 0, 0, ''),
    (3, 'Pompe de cale', 2, 3, 0, 0, 1, '', 3, 1, 0, 0, '0/Arrêt;1/Marche');

INSERT INTO TB_Nmea2000 (Pgn, Field, Date_maj) VALUES ('130314', 'Pressure', '2026-01-02 03:04:05');

INSERT INTO TB_Events (Cle_primaire, Nom, Type_source, ID_Source, Validite, Visibilite, Alarme_source, Etat_test,
                       Action_circuits, Alarme_email, Alarme_sms, Texte_email, Texte_sms) VALUES
    (1, 'Batterie basse', 4, 1, 1, 1, 1, 1, '', 0, 0, '', ''),
    (2, 'Cale', 2, 3, 1, 1, 1, 0, '', 0, 0, '', ''),
    (3, 'Feux allumés', 1, 1, 1, 1, 0, 1, '', 0, 0, '', ''),
    (4, 'Ancienne alarme', 3, 1, 0, 1, 1, 1, '', 0, 0, '', '');
