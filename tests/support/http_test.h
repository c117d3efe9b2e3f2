#pragma once

#include "db/changements.h"
#include "db/suivi_journal.h"
#include "flux/flux.h"
#include "web/reglages_reseau.h"

#include <QByteArray>
#include <QHttpServer>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QtGlobal>
#include <chrono>
#include <memory>
#include <utility>

// HTTP side of the tests: the service's route table on a server of the test's
// own (loopback, ephemeral port), and a small client that reads the exact
// bytes of an answer while the event loop keeps serving.

struct ReponseHttp
{
    bool recue = false;     // a complete answer arrived in time
    int statut = 0;
    QList<std::pair<QByteArray, QByteArray>> entetes;
    QByteArray corps;

    // First value of header `nom` (case-insensitive), empty when absent.
    QByteArray entete(const QByteArray &nom) const;
    bool aEntete(const QByteArray &nom) const;
    QJsonObject json() const;
};

// The router's own answer to a request that no rule takes: 404 with an empty
// body and without the Cache-Control header, as it never went through
// withCors.
bool est_404_du_routeur(const ReponseHttp &reponse);

// What is wrong with the answer to a request that a failed statement must
// stop: empty when it is 500 with "Cache-Control: no-store" and a body of
// exactly "status", the handler's word `motStatut` ("erreur" or "error"), and
// "message", the SQL module's text: not empty, and holding every one of
// `extraits`.
QString ecart_erreur_sql(const ReponseHttp &reponse, const QString &motStatut, const QStringList &extraits = {});

// What is wrong with `head`, the HEAD answer of the request `get` answers:
// empty when it has GET's status and headers (in any order), a
// Content-Length of GET's body and no body.
QString ecart_head(const ReponseHttp &get, const ReponseHttp &head);

// Reads the answer at the start of `recu` (`ferme`: the peer closed, so an
// answer without Content-Length ends there; `sansCorps`: the answer to a
// HEAD, which ends with its headers whatever Content-Length says). Gives the
// number of bytes it took, 0 while the answer is incomplete.
qsizetype lire_reponse_http(const QByteArray &recu, bool ferme, ReponseHttp &reponse, bool sansCorps = false);

using EntetesHttp = QList<std::pair<QByteArray, QByteArray>>;

// Sends one request on a fresh connection to 127.0.0.1:`port`, with
// `entetes` beside Host and Content-Length, and reads the answer (the body as
// long as Content-Length says).
ReponseHttp envoyer_http(quint16 port, const QByteArray &methode, const QByteArray &cible,
                         const QByteArray &corps = {}, int delaiMs = 30000, const EntetesHttp &entetes = {});

// The service's routes and live feed, registered as main does, behind its
// socket layer on 127.0.0.1 and a free port; `reglages` (address and port
// aside) and the feed's settings `flux` as given, the service's defaults
// otherwise.
class ServeurTest
{
public:
    explicit ServeurTest(const ReglagesReseau &reglages = ReglagesReseau(), const ReglagesFlux &flux = ReglagesFlux());
    explicit ServeurTest(const ReglagesFlux &flux) : ServeurTest(ReglagesReseau(), flux) {}
    quint16 port() const { return port_; }
    // The server itself: the feed's sockets are among its descendants.
    QHttpServer &http() { return serveur_; }
    // The feed's engine, for the rooms a test adds (MQTT).
    Moteur &moteur() { return *moteur_; }
    ReponseHttp requete(const QByteArray &methode, const QByteArray &cible, const QByteArray &corps = {},
                        const EntetesHttp &entetes = {})
    {
        return envoyer_http(port_, methode, cible, corps, 30000, entetes);
    }

    // What the database changed, as main creates it; told only once
    // demarrer_suivi() has started the follower of the binary log on the
    // program's database, with the service's account (base_test), trying the
    // log again every `reprise`.
    Changements &changements() { return changements_; }
    SuiviJournal &demarrer_suivi(std::chrono::milliseconds reprise = SuiviJournal::REPRISE);

private:
    Changements changements_;
    QHttpServer serveur_;
    Moteur *moteur_ = nullptr;
    quint16 port_ = 0;
    // Stopped before the hub it tells goes.
    std::unique_ptr<SuiviJournal> suivi_;
};

// Records the message log while it exists (and still prints it).
class CaptureJournal
{
public:
    CaptureJournal();
    ~CaptureJournal();
    CaptureJournal(const CaptureJournal &) = delete;
    CaptureJournal &operator=(const CaptureJournal &) = delete;

    QList<std::pair<QtMsgType, QString>> messages() const;
    // The messages that start with `debut`.
    QStringList commencant_par(const QString &debut) const;
    void vider();
};
