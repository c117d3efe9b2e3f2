/*
 * Applies the feed's per-connection rules to a WebSocket: caps on the size of incoming frames and
 * messages, a single-shot silence timer that any message or pong rearms, and a close in two steps
 * that leaves the client a grace period before the connection is aborted.
 */
#include "flux/canal.h"

#include <QWebSocket>

namespace {

// After its close frame, the time a client has to end the connection before
// it is cut.
constexpr std::chrono::milliseconds DELAI_FERMETURE{5000};

} // namespace

void ouvrir_canal(Canal &canal, const ReglagesFlux &reglages, std::function<void()> muet)
{
    QWebSocket *socket = canal.socket;
    socket->setMaxAllowedIncomingFrameSize(quint64(reglages.tailleMessageClient));
    socket->setMaxAllowedIncomingMessageSize(quint64(reglages.tailleMessageClient));
    QTimer *silence = &canal.silence;
    silence->setSingleShot(true);
    silence->setInterval(reglages.delaiSilence);
    QObject::connect(silence, &QTimer::timeout, silence, std::move(muet));
    // The timer is the context of these connections, so they end with the Canal.
    const auto entendu = [silence] { silence->start(); };
    QObject::connect(socket, &QWebSocket::textMessageReceived, silence, entendu);
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, silence, entendu);
    QObject::connect(socket, &QWebSocket::pong, silence, entendu);
    silence->start();
}

void fermer_websocket(QWebSocket *socket, QWebSocketProtocol::CloseCode code, const QString &raison)
{
    QTimer::singleShot(0, socket, [socket, code, raison] { socket->close(code, raison); });
    // The abort timer has the socket as its context, so it is dropped if the socket is deleted
    // first.
    QTimer::singleShot(DELAI_FERMETURE, socket, &QWebSocket::abort);
}
