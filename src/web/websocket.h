#pragma once

#include <QByteArrayView>
#include <QHttpServerRequest>

// Whether a request asks to become a WebSocket connection, decided exactly as
// the HTTP library decides to hand its socket over to its WebSocket server:
// its Connection header holds "upgrade" and its Upgrade header is "websocket"
// (any case; a repeated field's values joined by ", ", as the library reads
// them). The socket layer, the route table and the live feed all ask this.
bool est_mise_a_niveau_websocket(QByteArrayView connexion, QByteArrayView upgrade);
bool est_mise_a_niveau_websocket(const QHttpServerRequest &requete);
