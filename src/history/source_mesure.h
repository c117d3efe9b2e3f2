#pragma once

#include "elements/unites.h"
#include "resultat.h"

#include <QDateTime>
#include <QHttpServerResponse>
#include <QString>

class QHttpServerRequest;

// Where the history of one quantity of one element lives, and how it is shown.
struct SourceMesure
{
    QString type;            // "capteurs", "reservoirs", "circuits" or "batteries"
    int id = 0;              // Cle_primaire of the element
    int periode = 0;         // index into DUREES_PERIODE
    QDateTime dateFin;       // request instant, UTC: end of the window
    QString nomTable;        // TB_Mesures_* table of the kind
    QString tableElement;    // element table holding the live value
    QString colonneActuelle; // its column for the quantity
    int idVariable = 0;      // TB_Variables.Cle_primaire of the quantity
    int precision = 1;       // decimals the client should show
    QString symboleUnite;    // unit text sent back (may be empty)
    int typeUnite = 0;       // Conversion_unite of the variable (TYPE_UNITE_*)
    QString uniteStockee;    // TB_Variables.Unite, as stored
    UnitesAffichage unites;  // the installation's display units
};

// Reads and checks the query of "/mesures" (type, id, periode, variable) and
// resolves the measurement table, variable, precision and unit. Gives the
// finished error answer at the first refusal, or at a failed statement
// (500 with the SQL module's text).
Resultat<SourceMesure, QHttpServerResponse> resoudre_source_mesure(const QHttpServerRequest &requete);

// The same resolution for element `source.id` of kind `typeSource`
// (TYPE_SOURCE_*) and the quantity `variable` (a word of "/mesures"), for
// another route that names its source otherwise (the Signal K history).
Resultat<Rien, QHttpServerResponse> resoudre_element_mesure(SourceMesure &source, int typeSource,
                                                           const QString &variable);
