#pragma once

#include <QHttpServerResponse>

class QHttpServerRequest;

// POST "/archives/demande": raises the backup request flag
// (TB_Systeme "Demande_sauvegarde_bdd" set to '1') for the backup producer.
// The query and body are ignored. Answers {"status": "ok"}; 501 when the row
// is missing; 500 with the SQL module's text when a statement fails.
QHttpServerResponse demander_sauvegarde(const QHttpServerRequest &requete);
