#pragma once

#include "resultat.h"

#include <QtGlobal>
#include <chrono>

class QHttpServer;

// The live feed: a WebSocket at "/flux" on the HTTP server's own port (the
// HTTP library's upgrade). A client subscribes to subjects (sujets.h); each
// period the service reads every subject that has a subscriber once, with
// the statements of its GET route (the reads spread evenly over the period),
// compares with the last read and sends one message, written once, to all
// its subscribers: a snapshot ("instantane") of the GET answer, or the
// objects that changed ("changement"). Protocol and message schemas:
// docs/flux.md.

struct ReglagesFlux
{
    std::chrono::milliseconds periode{1000};
    std::chrono::milliseconds intervallePing{30000};
    // A client that sends nothing, not even a pong, for this long is closed.
    std::chrono::milliseconds delaiSilence{60000};
    // With access tokens on, the time a client has to present one.
    std::chrono::milliseconds delaiJeton{10000};
    // Bytes waiting to be sent to one client past which it gets no more
    // changes (its subjects are then owed a snapshot), and below which it
    // gets its snapshots.
    qint64 seuilSaturation = 256 * 1024;
    qint64 seuilReprise = 64 * 1024;
    int sujetsParConnexion = 64;
    int connexions = 256;
    qint64 tailleMessageClient = 8 * 1024;
    // The Signal K stream sends a value that has not changed again after
    // this long (but on a "fixed" subscription, which has its own period),
    // as a boat's bus repeats its values.
    std::chrono::milliseconds rappelSignalK{10000};
    // While the change follower runs, the tables the subjects read are
    // summed this often: a change the log did not tell does not stay
    // unseen.
    std::chrono::milliseconds relectureSurete{30000};
};

// TIDEWELL_FEED_PERIOD_MS (milliseconds, default 1000, at least 200); the
// rest keeps its defaults. Gives the reason a value is refused: the service
// must not start then.
Resultat<ReglagesFlux> lire_reglages_flux();

class Moteur;

// Serves the feed on `serveur`'s connections, as long as `serveur` lives,
// at "/flux" and "/signalk/v1/stream" (a GET there without the upgrade is
// answered 426). Call it once per server, after enregistrer_routes. Gives
// the feed's engine (moteur.h), which lives as long as `serveur`: where its
// reads run is set there, with Moteur::regler_executant.
Moteur &enregistrer_flux(QHttpServer &serveur, const ReglagesFlux &reglages);
