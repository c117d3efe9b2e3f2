#pragma once

#include "web/reglages_reseau.h"

#include <QtGlobal>

class QHttpServer;

// Listens on `reglages.adresse` and `reglages.port` (0: a free port) and hands
// `serveur` every connection through the service's own socket layer
// (src/web/connexion_http.h): request limits, idle and header deadlines, at
// most `reglages.connexionsMax` connections at once, a connection beyond them
// being closed as soon as it is accepted. Used by main and by the tests, so
// both serve through exactly the same layer. Gives the port listened on, 0
// when listening fails.
quint16 ecouter_http(QHttpServer &serveur, const ReglagesReseau &reglages);
