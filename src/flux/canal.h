#pragma once

#include "flux/flux.h"
#include "flux/moteur.h"

#include <QString>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketProtocol>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>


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

// The connections of one room, each a `Connexion` holding its Canal `canal`
// and its engine Abonne `abonne`: opened the same way in every room, and
// each one's state kept until the signal that ends it has been handled.
template <typename Connexion>
class ConnexionsSalle
{
public:
    // A new connection's state on `socket`, which becomes a child of
    // `salle`: its channel open (`muet` when the client goes silent), the
    // engine writing to the socket and told when it drains, `recevoir` for
    // each text message and `oublier` once the socket is disconnected.
    Connexion &ouvrir(QObject *salle, QWebSocket *socket, Moteur &moteur, const ReglagesFlux &reglages,
                      std::function<void(Connexion &)> muet, std::function<void(Connexion &, const QString &)> recevoir,
                      std::function<void(Connexion *)> oublier)
    {
        socket->setParent(salle);
        ouvertes_.push_back(std::make_unique<Connexion>());
        Connexion *connexion = ouvertes_.back().get();
        connexion->canal.socket = socket;
        QObject *contexte = &connexion->canal.silence;
        ouvrir_canal(connexion->canal, reglages, [connexion, muet] { muet(*connexion); });
        connexion->abonne.enAttente = [socket] { return socket->bytesToWrite(); };
        connexion->abonne.ecrire = [socket](const QString &texte) { socket->sendTextMessage(texte); };
        QObject::connect(socket, &QWebSocket::textMessageReceived, contexte,
                         [connexion, recevoir](const QString &texte) { recevoir(*connexion, texte); });
        QObject::connect(socket, &QWebSocket::bytesWritten, contexte,
                         [&moteur, connexion] { moteur.apres_ecriture(connexion->abonne); });
        QObject::connect(socket, &QWebSocket::disconnected, contexte, [connexion, oublier] { oublier(connexion); });
        return *connexion;
    }

    // Pings every connection not closed yet.
    void pinger() const
    {
        for (const std::unique_ptr<Connexion> &connexion : ouvertes_) {
            if (!connexion->fermee)
                connexion->canal.socket->ping();
        }
    }

    // Takes `connexion` out of the room. Its state is the context of the
    // signal being handled: it goes once the handler has returned.
    void retirer(Connexion *connexion, QObject *salle)
    {
        const auto position = std::find_if(ouvertes_.begin(), ouvertes_.end(),
                                           [&](const std::unique_ptr<Connexion> &c) { return c.get() == connexion; });
        if (position == ouvertes_.end())
            return;
        parties_.push_back(std::move(*position));
        ouvertes_.erase(position);
        QTimer::singleShot(0, salle, [this] { parties_.clear(); });
    }

private:
    std::vector<std::unique_ptr<Connexion>> ouvertes_;
    std::vector<std::unique_ptr<Connexion>> parties_; // closed, deleted once their signal is handled
};
