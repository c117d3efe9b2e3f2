#pragma once

#include "resultat.h"

#include <QByteArrayView>
#include <QHttpServerResponse>
#include <QList>
#include <QString>
#include <optional>

class QHttpServerRequest;

// The cross-site rule. A page of another site, opened in a browser on the
// boat's network, can send requests here: it must neither change anything nor
// open a live feed. A request that asks for a WebSocket upgrade, or whose
// method is POST, PUT, PATCH or DELETE, is refused when it carries an Origin
// header that names another origin than its Host header, unless that origin
// is trusted (TIDEWELL_ALLOWED_ORIGINS). Without an Origin header (a client
// that is not a page in a browser) it goes on. refus_acces applies it to
// every route; the socket layer applies it to upgrades before the HTTP
// library sees them.

inline const QString MESSAGE_ORIGINE_REFUSEE = QStringLiteral("origine refusée");

// What identifies an origin: scheme, host (lower case) and port (the
// scheme's default when absent: 80 for http, 443 for https).
struct Origine
{
    QByteArray schema;
    QByteArray hote;
    int port = 0;

    bool operator==(const Origine &) const = default;
};

// "<http or https>://<host>[:<port>]" read as a browser sends it in an Origin
// header; nothing for anything else ("null" included).
std::optional<Origine> lire_origine(QByteArrayView texte);

// Trusted origins separated by blanks; fails naming the first one that is
// not an origin.
Resultat<QList<Origine>> lire_origines_admises(QByteArrayView texte);

// Reads TIDEWELL_ALLOWED_ORIGINS (unset or empty: none) into the trusted
// origins in force. Gives the reason a value is refused, naming the
// variable: the service must not start then.
Resultat<> configurer_origines();

// Sets the trusted origins in force (the tests' own).
void admettre_origines(const QList<Origine> &origines);

// Whether a request may go on as to its origin, with `aOrigine` (an Origin
// header is present), its value `origine` and the Host header's value `hote`,
// against `admises` (without it: the trusted origins in force). A pure
// function of its arguments.
bool origine_permise(bool aOrigine, QByteArrayView origine, QByteArrayView hote, const QList<Origine> &admises);
bool origine_permise(bool aOrigine, QByteArrayView origine, QByteArrayView hote);

// The rule applied to `requete`: nothing when it may go on, else 403 with
// the route's status word and "origine refusée".
std::optional<QHttpServerResponse> refus_origine(const QHttpServerRequest &requete, const QString &motStatut);
