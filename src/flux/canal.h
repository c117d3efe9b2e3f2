#pragma once

#include "flux/flux.h"

#include <QString>
#include <QTimer>
#include <QWebSocketProtocol>
#include <functional>

class QWebSocket;

// What every room of the feed does with its WebSocket connections, whatever
// its protocol: the size of a client's messages, the client that sends
// nothing, and the closing handshake.

// "Try again later": the feed has all the connections it takes.
constexpr auto CODE_REESSAYER = QWebSocketProtocol::CloseCode(1013);

struct Canal
{
    QWebSocket *socket = nullptr;
    // Also the context of every connection to the socket's signals, so that
    // none outlives the room's state of the connection.
    QTimer silence;
};

// Bounds the client's frames and messages and starts the silence timer,
// which any frame or pong restarts; `muet` runs when it runs out.
void ouvrir_canal(Canal &canal, const ReglagesFlux &reglages, std::function<void()> muet);

// Closes the connection once the library is done with the socket (the
// handshake, a frame being read); a client that does not end it within a
// few seconds is cut, as one that reads nothing would keep it forever.
void fermer_websocket(QWebSocket *socket, QWebSocketProtocol::CloseCode code, const QString &raison);
