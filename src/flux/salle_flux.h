#pragma once

#include "flux/canal.h"
#include "flux/messages.h"
#include "flux/moteur.h"

#include <QHash>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

// The "/flux" protocol on the engine: a client names its subjects, gets a
// snapshot of each ("instantane"), then its changes ("changement"), or the
// outage notice ("panne"); with access tokens on, a browser brings its
// token in its first message. Each message is written once per read and
// given to every connection with its own "seq". Messages: docs/flux.md.
class SalleFlux : public QObject
{
public:
    SalleFlux(Moteur &moteur, const ReglagesFlux &reglages, QObject *parent);

    // Takes an upgraded connection to "/flux" (the socket becomes a child of
    // the room).
    void accueillir(QWebSocket *socket);
    void pinger();

private:
    struct Connexion
    {
        Canal canal;
        Abonne abonne;
        qint64 seq = 0;
        bool autorisee = false;
        bool fermee = false;
        QTimer attenteJeton;
    };
    // A message and the read it was written for.
    struct Ecrit
    {
        quint64 numero = 0;
        MessageFlux message;
    };

    void recevoir(Connexion &connexion, const QString &texte);
    void abonner(Connexion &connexion, const Demande &demande);
    void desabonner(Connexion &connexion, const QStringList &noms);
    bool envoyer(Connexion &connexion, const MessageFlux &message);
    void fermer(Connexion &connexion, QWebSocketProtocol::CloseCode code, const QString &raison);
    void oublier(Connexion *connexion);

    Moteur &moteur;
    const ReglagesFlux reglages;
    ConnexionsSalle<Connexion> connexions;
    QHash<QString, Ecrit> instantanes; // by subject, for the subjects followed
    Ecrit changement;
    std::optional<std::pair<QString, MessageFlux>> panne;
};
