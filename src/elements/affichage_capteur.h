#pragma once

#include "db/installation.h"
#include "elements/unites.h"

#include <QString>

// How a sensor's value is shown in the element list: a label from its list
// of texts, a coordinate, or a number converted to the display unit and
// written with the sensor's decimals. Pure functions: no statement, no failure.

// What the shown value depends on, from the sensor's row.
struct MesureCapteur
{
    int typeEntrees = 0;        // TB_Capteurs.Type_entrees (TYPE_ENTREES_*)
    double valeurBrute = 0;     // Valeur as stored
    int precision = 0;          // Precision_affichage_accueil
    QString listeValeursTextes; // Liste_valeurs_textes ("0/Off;1/On")
};

// A formatted number with its unit, or a text (label or coordinate).
struct ValeurAffichee
{
    QString valeur;
    bool valeurTexte = false;
    QString unite;
};

ValeurAffichee valeur_affichee(const MesureCapteur &mesure, const UniteVariable &uniteVariable,
                               const UnitesAffichage &unites);

// Label that a sensor's Liste_valeurs_textes ("0/Off;1/On") gives `valeur`:
// the label of the first "<number>/<label>" piece whose number equals it
// exactly. Pieces without exactly one "/" are skipped; a number that does not
// read reads as 0. Empty when no piece matches or the matching label is empty.
QString texte_liste_valeurs(const QString &listeValeursTextes, double valeur);

// `valeur` in fixed notation with `precision` decimals (C locale); a negative
// precision gives no decimals, and beyond 1074 decimals (where a double has
// only zeros left) the text stops at 1074.
QString valeur_formatee(double valeur, int precision);
