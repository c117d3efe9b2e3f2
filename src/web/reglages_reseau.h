#pragma once

#include "resultat.h"

#include <QHostAddress>
#include <QString>
#include <QtGlobal>
#include <chrono>

// How the service listens and what it accepts from a client before the HTTP
// library reads anything (src/web/ecoute.h, src/web/connexion_http.h).
struct ReglagesReseau
{
    // TIDEWELL_LISTEN_ADDRESS: one address of this computer, or every one.
    QHostAddress adresse = QHostAddress::Any;
    quint16 port = 8080;
    // TIDEWELL_IDLE_TIMEOUT_S: a connection that has not completed a request
    // this long after it opened or after its last answer is closed; so is a
    // file send that the client has taken nothing of for as long.
    std::chrono::milliseconds delaiInactivite = std::chrono::seconds(30);
    // Request line and headers must be complete this long after the
    // request's first byte. Fixed; shorter only in the tests.
    std::chrono::milliseconds delaiEntetes = std::chrono::seconds(10);
    // TIDEWELL_MAX_CONNECTIONS: connections open at once, HTTP and
    // WebSocket (the live feed, the Signal K stream) together; one more is
    // closed as soon as it is accepted.
    int connexionsMax = 256;
    // Request line and headers together, and a body (declared or chunked).
    qint64 limiteEntetes = 16 * 1024;
    qint64 limiteCorps = 64 * 1024;
};

// The defaults with TIDEWELL_LISTEN_ADDRESS, TIDEWELL_IDLE_TIMEOUT_S and
// TIDEWELL_MAX_CONNECTIONS applied (unset or empty: the default). Fails,
// naming the variable and the value it refuses, when one is not what it must
// be: the service then does not start, since listening on another address or
// with other limits than asked would go unnoticed.
Resultat<ReglagesReseau> lire_reglages_reseau();
