#pragma once

#include "flux/canal.h"
#include "flux/moteur.h"
#include "signalk/flux_signalk.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <map>
#include <memory>
#include <vector>

class QWebSocket;

// The Signal K stream on the engine ("/signalk/v1/stream"): the hello, then
// deltas of the Signal K subjects' values by the client's subscriptions
// (their policies and periods), and switching by put. Its own words are in
// flux_signalk.h; docs/signalk.md.
class SalleSignalK : public QObject
{
public:
    SalleSignalK(Moteur &moteur, const ReglagesFlux &reglages, QObject *parent);

    // Takes an upgraded connection to the stream (the socket becomes a child
    // of the room); closes it when its "subscribe" query or token is refused.
    void accueillir(QWebSocket *socket);
    void pinger();

private:
    struct Connexion
    {
        Canal canal;
        Abonne abonne;
        bool fermee = false;
        // What it asked for, identical entries once, 64 at most.
        QList<AbonnementSk> abonnements;
        QByteArray jeton; // for its puts
        QHostAddress pair;
        QHash<QString, qint64> derniersEnvois; // ms on the room's clock
        QSet<QString> enAttente;               // changes held back by a minPeriod
        QTimer attente;
        // "sendMeta=all": each path's meta goes with its first value.
        bool envoyerMeta = false;
        QSet<QString> metasEnvoyees;
        // Sends again what has not gone out for a while: one timer for all
        // the connection's paths, a tenth of the resend period.
        QTimer rappel;
        // One per distinct period of its ideal and fixed subscriptions, by
        // period (children of the socket).
        std::map<qint64, QTimer *> cadences;
    };

    void recevoir(Connexion &connexion, const QString &texte);
    // Adds the entries it does not hold yet, the first ones up to the cap
    // (the client is told when some are left out); true when one was added.
    bool ajouter(Connexion &connexion, const QList<AbonnementSk> &abonnements);
    void regler_abonnements(Connexion &connexion);
    void envoyer_valeurs(Connexion &connexion, const Lecture &lecture, const QList<qsizetype> &indices, bool tous);
    void cadence(Connexion &connexion, qint64 periodeMs);
    void rappeler(Connexion &connexion);
    // The value at `i` of `releve` as it goes to `connexion`: with its meta
    // the first time when the client asked for meta.
    ValeurSk valeur_envoyee(Connexion &connexion, const Releve &releve, qsizetype i);
    void envoyer_en_attente(Connexion &connexion);
    bool envoyer(Connexion &connexion, const QString &texte);
    void fermer(Connexion &connexion, QWebSocketProtocol::CloseCode code, const QString &raison);
    void oublier(Connexion *connexion);

    Moteur &moteur;
    const ReglagesFlux reglages;
    QElapsedTimer horloge;
    ConnexionsSalle<Connexion> connexions;
};
