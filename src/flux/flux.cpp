#include "flux/flux.h"

#include "acces/jetons.h"
#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "elements/codes.h"
#include "elements/commande.h"
#include "flux/messages.h"
#include "flux/sujets.h"
#include "signalk/api.h"
#include "signalk/flux_signalk.h"
#include "web/parametres.h"
#include "web/reponse.h"
#include "web/websocket.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHttpServer>
#include <QNetworkRequest>
#include <QSet>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

namespace {

constexpr int PERIODE_MIN_MS = 200;
constexpr int PERIODE_MAX_MS = 24 * 3600 * 1000;

const QString CHEMIN_FLUX = QStringLiteral("/flux");
const QString CHEMIN_SIGNALK = QStringLiteral("/signalk/v1/stream");

// After its close frame, the time a client has to end the connection before
// it is cut; a client that reads nothing would otherwise keep it forever.
constexpr std::chrono::milliseconds DELAI_FERMETURE{5000};

// "Try again later": the feed has all the connections it takes.
constexpr auto CODE_REESSAYER = QWebSocketProtocol::CloseCode(1013);

using Code = QWebSocketProtocol::CloseCode;

// What a Signal K stream client asked for, and when each path last went
// out to it.
struct ClientSk
{
    QList<AbonnementSk> abonnements;
    QByteArray jeton; // for its puts
    QHostAddress pair;
    QHash<QString, qint64> derniersEnvois; // ms on the feed's clock
    QSet<QString> enAttente;               // changes held back by a minPeriod
    QTimer attente;
    // One per subscription that sends on a period (ideal, fixed), in order.
    std::vector<std::unique_ptr<QTimer>> cadences;
};

struct Connexion
{
    QWebSocket *socket = nullptr;
    qint64 seq = 0;
    bool autorisee = false;
    // Past the saturation threshold: nothing is queued until it drains.
    bool saturee = false;
    // Told of the database outage in progress.
    bool panneSignalee = false;
    bool fermee = false;
    QStringList sujets;    // in subscription order
    QSet<QString> perimes; // subjects owed a snapshot
    // Also the context of every connection to the socket's signals, so that
    // none outlives this state.
    QTimer silence;
    QTimer attenteJeton;
    // A client of the Signal K stream: it gets deltas of the Signal K
    // subjects instead of the feed's messages.
    std::unique_ptr<ClientSk> signalk;
};

// Whether a message may be queued for the connection now; otherwise it is
// not even written.
bool peut_recevoir(const Connexion &connexion)
{
    return !connexion.fermee && connexion.autorisee && !connexion.saturee;
}

// The Signal K stream's subjects, by name: one per kind of row.
const QList<std::pair<QString, Sujet>> &sujets_signalk()
{
    static const QList<std::pair<QString, Sujet>> liste = [] {
        QList<std::pair<QString, Sujet>> sujets;
        for (const BrancheSk branche : BRANCHES_SK) {
            Sujet sujet;
            sujet.genre = GenreSujet::SignalK;
            sujet.branche = branche;
            sujets.append({nom_sujet_signalk(branche), sujet});
        }
        return sujets;
    }();
    return liste;
}

struct EtatSujet
{
    Sujet sujet;
    QList<Connexion *> abonnes;
    std::optional<Releve> releve;          // the last read; none before the first
    std::optional<MessageFlux> instantane; // the snapshot of `releve`, once written
};

// The feed of one HTTP server: its connections, the subjects they follow
// and the reads. Everything runs on the event loop, like the routes.
class Flux : public QObject
{
public:
    Flux(QHttpServer &serveur, const ReglagesFlux &reglages);

private:
    void accueillir(QWebSocket *socket);
    void recevoir(Connexion &connexion, const QString &texte);
    void abonner(Connexion &connexion, const Demande &demande);
    void suivre(Connexion &connexion, const QList<std::pair<QString, Sujet>> &nommes);
    void accueillir_signalk(Connexion &connexion, const QList<AbonnementSk> &abonnements,
                            const QByteArray &autorisation);
    void recevoir_signalk(Connexion &connexion, const QString &texte);
    void regler_abonnements_signalk(Connexion &connexion);
    void envoyer_signalk(Connexion &connexion, const EtatSujet &etat, const QList<qsizetype> &indices,
                         bool tous);
    void cadence_signalk(Connexion &connexion, qsizetype rang);
    void envoyer_en_attente(Connexion &connexion);
    void desabonner(Connexion &connexion, const QStringList &noms);
    void fermer(Connexion &connexion, Code code, const QString &raison);
    void oublier(Connexion *connexion);
    bool connexion_prete(bool &retour);
    bool lire_sujet(const QString &nom);
    void lire(const QStringList &noms);
    void lecture_suivante();
    void programmer_lecture(qint64 echeanceMs);
    void signaler_panne(const QString &texte);
    void apres_commande(int idCircuit);
    bool envoyer(Connexion &connexion, const MessageFlux &message);
    bool envoyer_texte(Connexion &connexion, const QString &texte);
    void envoyer_instantane(Connexion &connexion, const QString &nom);
    void servir_perimes(Connexion &connexion);
    void regler_minuterie();

    QHttpServer &serveur;
    const ReglagesFlux reglages;
    std::vector<std::unique_ptr<Connexion>> connexions;
    std::vector<std::unique_ptr<Connexion>> parties; // closed, deleted once their signal is handled
    QHash<QString, EtatSujet> sujets;
    // The period's reads, spread over it: each subject of the round in turn,
    // at even intervals, so that no read of the feed holds the one connection
    // (and the routes waiting for it) for the time of all of them.
    QTimer minuterieReleve;
    QElapsedTimer horloge;
    qint64 debutTour = -1;  // ms on `horloge`; each round starts a period after the last
    QStringList tour;       // subjects of the round not read yet
    qsizetype tailleTour = 0;
    QTimer minuteriePing;
    bool enPanne = false;
    std::optional<MessageFlux> messagePanne;
    QStringList aRelire; // subjects a command asked to read at once
};

Flux::Flux(QHttpServer &serveur, const ReglagesFlux &reglages)
    : QObject(&serveur), serveur(serveur), reglages(reglages)
{
    connect(&serveur, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
        while (this->serveur.hasPendingWebSocketConnections()) {
            if (std::unique_ptr<QWebSocket> socket = this->serveur.nextPendingWebSocketConnection())
                accueillir(socket.release());
        }
    });
    horloge.start();
    minuterieReleve.setSingleShot(true);
    minuterieReleve.setTimerType(Qt::PreciseTimer);
    connect(&minuterieReleve, &QTimer::timeout, this, [this] { lecture_suivante(); });
    minuteriePing.setInterval(reglages.intervallePing);
    connect(&minuteriePing, &QTimer::timeout, this, [this] {
        for (const std::unique_ptr<Connexion> &connexion : connexions) {
            if (!connexion->fermee)
                connexion->socket->ping();
        }
    });
    minuteriePing.start();
    suivre_commandes(this, [this](int idCircuit) { apres_commande(idCircuit); });
}

void Flux::accueillir(QWebSocket *socket)
{
    socket->setParent(this);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // The other routes refuse an upgrade (404) but Qt 6.4 hands its socket
    // over all the same: only the feed's and the Signal K stream's paths are
    // served. A feed that has all
    // its connections takes no more.
    std::optional<std::pair<Code, QString>> refus;
    const QString chemin = socket->requestUrl().path();
    std::optional<QList<AbonnementSk>> abonnementsSk;
    if (chemin == CHEMIN_SIGNALK)
        abonnementsSk = abonnements_de_requete(
            QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("subscribe"), QUrl::FullyDecoded));
    if (chemin != CHEMIN_FLUX && chemin != CHEMIN_SIGNALK)
        refus = {Code::CloseCodePolicyViolated, QStringLiteral("chemin inconnu")};
    else if (chemin == CHEMIN_SIGNALK && !abonnementsSk)
        refus = {Code::CloseCodePolicyViolated, QStringLiteral("subscribe : none, self ou all")};
    else if (qsizetype(connexions.size()) >= reglages.connexions)
        refus = {CODE_REESSAYER, QStringLiteral("trop de connexions")};
    if (refus) {
        // Once the library is done with the handshake it is in.
        QTimer::singleShot(0, socket, [socket, refus] { socket->close(refus->first, refus->second); });
        QTimer::singleShot(DELAI_FERMETURE, socket, &QWebSocket::abort);
        return;
    }

    connexions.push_back(std::make_unique<Connexion>());
    Connexion *connexion = connexions.back().get();
    connexion->socket = socket;
    QObject *contexte = &connexion->silence;
    socket->setMaxAllowedIncomingFrameSize(quint64(reglages.tailleMessageClient));
    socket->setMaxAllowedIncomingMessageSize(quint64(reglages.tailleMessageClient));

    connexion->silence.setSingleShot(true);
    connexion->silence.setInterval(reglages.delaiSilence);
    connect(&connexion->silence, &QTimer::timeout, contexte, [this, connexion] {
        fermer(*connexion, Code::CloseCodeGoingAway, QStringLiteral("client muet"));
    });
    connexion->silence.start();

    connect(socket, &QWebSocket::textMessageReceived, contexte, [this, connexion](const QString &texte) {
        connexion->silence.start();
        recevoir(*connexion, texte);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, contexte, [this, connexion] {
        connexion->silence.start();
        if (!connexion->autorisee)
            fermer(*connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton attendu"));
        else if (connexion->signalk)
            envoyer_texte(*connexion,
                          texte_etat_requete({StatusCode::BadRequest, QStringLiteral("message texte attendu")}));
        else
            envoyer(*connexion, message_erreur(std::nullopt, QStringLiteral("message texte attendu")));
    });
    connect(socket, &QWebSocket::pong, contexte, [connexion] { connexion->silence.start(); });
    connect(socket, &QWebSocket::bytesWritten, contexte, [this, connexion] {
        if (connexion->saturee && connexion->socket->bytesToWrite() < reglages.seuilReprise) {
            connexion->saturee = false;
            servir_perimes(*connexion);
        }
    });
    connect(socket, &QWebSocket::disconnected, contexte, [this, connexion] { oublier(connexion); });

    connexion->autorisee = acces_ouvert();
    const QByteArray entete = socket->request().rawHeader(QByteArrayLiteral("Authorization"));
    if (abonnementsSk) {
        accueillir_signalk(*connexion, *abonnementsSk, entete);
        return;
    }
    if (connexion->autorisee)
        return;
    // A browser cannot set the header: its first message brings the token.
    if (entete.isEmpty()) {
        connexion->attenteJeton.setSingleShot(true);
        connect(&connexion->attenteJeton, &QTimer::timeout, contexte, [this, connexion] {
            fermer(*connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton attendu"));
        });
        connexion->attenteJeton.start(reglages.delaiJeton);
        return;
    }
    const std::optional<QByteArray> jeton = jeton_bearer(entete);
    if (jeton && jeton_permet(*jeton, Portee::Lecture))
        connexion->autorisee = true;
    else
        fermer(*connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton absent ou inconnu"));
}

void Flux::accueillir_signalk(Connexion &connexion, const QList<AbonnementSk> &abonnements,
                              const QByteArray &autorisation)
{
    connexion.signalk = std::make_unique<ClientSk>();
    ClientSk &client = *connexion.signalk;
    client.pair = connexion.socket->peerAddress();
    // Signal K clients bring their token in the header, as over HTTP.
    const std::optional<QByteArray> jeton = jeton_bearer(autorisation);
    client.jeton = jeton.value_or(QByteArray());
    if (!connexion.autorisee) {
        if (!jeton || !jeton_permet(*jeton, Portee::Lecture)) {
            fermer(connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton absent ou inconnu"));
            return;
        }
        connexion.autorisee = true;
    }
    client.attente.setSingleShot(true);
    connect(&client.attente, &QTimer::timeout, &connexion.silence,
            [this, &connexion] { envoyer_en_attente(connexion); });
    envoyer_texte(connexion, texte_hello(QDateTime::currentDateTimeUtc()));
    client.abonnements = abonnements;
    regler_abonnements_signalk(connexion);
}

void Flux::recevoir_signalk(Connexion &connexion, const QString &texte)
{
    ClientSk &client = *connexion.signalk;
    const Resultat<MessageClientSk> message = lire_message_sk(texte);
    if (!message) {
        envoyer_texte(connexion, texte_etat_requete({StatusCode::BadRequest, message.echec()}));
        return;
    }
    if (message->idRequete) {
        IssueCommande issue;
        if (!jeton_permet(client.jeton, Portee::Commande))
            issue = {StatusCode::Forbidden, QStringLiteral("droit insuffisant")};
        else
            issue = attendre_fil_bdd<IssueCommande>([&] { return ecrire_signalk(message->cheminPut, message->valeurPut); });
        qInfo("%s", qUtf8Printable(QStringLiteral("Écriture PUT %1 %2 : %3 (%4)")
                                       .arg(CHEMIN_SIGNALK, message->cheminPut)
                                       .arg(int(issue.code))
                                       .arg(auteur_jeton(client.jeton, client.pair))));
        envoyer_texte(connexion, texte_etat_requete(issue, *message->idRequete));
    }
    if (message->abonner.isEmpty() && message->desabonner.isEmpty())
        return;
    for (const QString &motif : message->desabonner) {
        client.abonnements.removeIf([&](const AbonnementSk &abonnement) {
            return motif == QLatin1StringView("*") || abonnement.motif == motif;
        });
    }
    client.abonnements.append(message->abonner);
    regler_abonnements_signalk(connexion);
}

void Flux::regler_abonnements_signalk(Connexion &connexion)
{
    ClientSk &client = *connexion.signalk;
    client.cadences.clear();
    for (qsizetype rang = 0; rang < client.abonnements.size(); ++rang) {
        const AbonnementSk &abonnement = client.abonnements[rang];
        if (abonnement.politique == PolitiqueSk::Instant)
            continue;
        auto cadence = std::make_unique<QTimer>();
        cadence->setInterval(int(abonnement.periodeMs));
        connect(cadence.get(), &QTimer::timeout, &connexion.silence,
                [this, &connexion, rang] { cadence_signalk(connexion, rang); });
        cadence->start();
        client.cadences.push_back(std::move(cadence));
    }
    if (client.abonnements.isEmpty()) {
        QStringList noms;
        for (const auto &[nom, sujet] : sujets_signalk())
            noms.append(nom);
        desabonner(connexion, noms);
        return;
    }
    // What the new subscriptions take goes out at once, from the last reads.
    for (const auto &[nom, sujet] : sujets_signalk()) {
        if (connexion.sujets.contains(nom))
            connexion.perimes.insert(nom);
    }
    suivre(connexion, sujets_signalk());
}

void Flux::envoyer_signalk(Connexion &connexion, const EtatSujet &etat, const QList<qsizetype> &indices, bool tous)
{
    ClientSk &client = *connexion.signalk;
    if (!peut_recevoir(connexion) || !etat.releve || !etat.releve->objets)
        return;
    const qint64 maintenant = horloge.elapsed();
    qint64 prochaineAttente = -1;
    QList<ValeurSk> valeurs;
    for (const qsizetype i : indices) {
        const QString &chemin = etat.releve->chemins[i];
        const auto abonnement = std::find_if(client.abonnements.cbegin(), client.abonnements.cend(),
                                             [&](const AbonnementSk &a) { return correspond(a, chemin); });
        if (abonnement == client.abonnements.cend())
            continue;
        if (!tous) {
            // A fixed subscription sends on its period only; a change that
            // comes within the minimum period of the last one waits for it.
            if (abonnement->politique == PolitiqueSk::Fixed)
                continue;
            const auto dernier = client.derniersEnvois.constFind(chemin);
            if (abonnement->periodeMinMs > 0 && dernier != client.derniersEnvois.cend()
                && maintenant - *dernier < abonnement->periodeMinMs) {
                client.enAttente.insert(chemin);
                const qint64 reste = *dernier + abonnement->periodeMinMs - maintenant;
                prochaineAttente = prochaineAttente < 0 ? reste : std::min(prochaineAttente, reste);
                continue;
            }
        }
        client.derniersEnvois.insert(chemin, maintenant);
        client.enAttente.remove(chemin);
        valeurs.append({(*etat.releve->objets)[i].octets, etat.releve->horodatages[i]});
    }
    if (prochaineAttente >= 0 && (!client.attente.isActive() || client.attente.remainingTime() > prochaineAttente))
        client.attente.start(int(prochaineAttente));
    if (!valeurs.isEmpty())
        envoyer_texte(connexion, texte_delta(valeurs));
}

void Flux::cadence_signalk(Connexion &connexion, qsizetype rang)
{
    ClientSk &client = *connexion.signalk;
    if (!peut_recevoir(connexion) || enPanne || rang >= client.abonnements.size())
        return;
    const AbonnementSk &abonnement = client.abonnements[rang];
    const qint64 maintenant = horloge.elapsed();
    QList<ValeurSk> valeurs;
    for (const auto &[nom, sujet] : sujets_signalk()) {
        const auto etat = sujets.constFind(nom);
        if (etat == sujets.cend() || !etat->releve || !etat->releve->objets)
            continue;
        const Releve &releve = *etat->releve;
        for (qsizetype i = 0; i < releve.chemins.size(); ++i) {
            const QString &chemin = releve.chemins[i];
            if (!correspond(abonnement, chemin))
                continue;
            // Ideal: again only what has not gone out for a period.
            const auto dernier = client.derniersEnvois.constFind(chemin);
            if (abonnement.politique == PolitiqueSk::Ideal && dernier != client.derniersEnvois.cend()
                && maintenant - *dernier < abonnement.periodeMs)
                continue;
            client.derniersEnvois.insert(chemin, maintenant);
            valeurs.append({(*releve.objets)[i].octets, releve.horodatages[i]});
        }
    }
    if (!valeurs.isEmpty())
        envoyer_texte(connexion, texte_delta(valeurs));
}

void Flux::envoyer_en_attente(Connexion &connexion)
{
    ClientSk &client = *connexion.signalk;
    for (const auto &[nom, sujet] : sujets_signalk()) {
        const auto etat = sujets.constFind(nom);
        if (etat == sujets.cend() || !etat->releve || !etat->releve->objets)
            continue;
        QList<qsizetype> indices;
        for (qsizetype i = 0; i < etat->releve->chemins.size(); ++i) {
            if (client.enAttente.contains(etat->releve->chemins[i]))
                indices.append(i);
        }
        if (!indices.isEmpty())
            envoyer_signalk(connexion, *etat, indices, false);
    }
}

void Flux::recevoir(Connexion &connexion, const QString &texte)
{
    if (connexion.fermee)
        return;
    if (connexion.signalk) {
        recevoir_signalk(connexion, texte);
        return;
    }
    const Resultat<Demande, RefusDemande> demande = lire_demande(texte);
    if (!connexion.autorisee && (!demande || demande->type != TypeDemande::Jeton)) {
        fermer(connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton attendu"));
        return;
    }
    if (!demande) {
        envoyer(connexion, message_erreur(demande.echec().id, demande.echec().message));
        return;
    }
    switch (demande->type) {
    case TypeDemande::Jeton:
        if (!jeton_permet(demande->jeton, Portee::Lecture)) {
            fermer(connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton absent ou inconnu"));
            return;
        }
        connexion.autorisee = true;
        connexion.attenteJeton.stop();
        return;
    case TypeDemande::Abonner:
        abonner(connexion, *demande);
        return;
    case TypeDemande::Desabonner: {
        QStringList noms;
        for (const auto &[nom, sujet] : demande->sujets)
            noms.append(nom);
        desabonner(connexion, noms);
        return;
    }
    }
}

void Flux::abonner(Connexion &connexion, const Demande &demande)
{
    QList<std::pair<QString, Sujet>> nouveaux;
    for (const auto &nomme : demande.sujets) {
        if (!connexion.sujets.contains(nomme.first))
            nouveaux.append(nomme);
    }
    if (connexion.sujets.size() + nouveaux.size() > reglages.sujetsParConnexion) {
        envoyer(connexion, message_erreur(demande.id, QStringLiteral("%1 sujets au plus par connexion")
                                                          .arg(reglages.sujetsParConnexion)));
        return;
    }
    suivre(connexion, nouveaux);
}

void Flux::suivre(Connexion &connexion, const QList<std::pair<QString, Sujet>> &nommes)
{
    QStringList aLire;
    for (const auto &[nom, sujet] : nommes) {
        if (connexion.sujets.contains(nom))
            continue;
        connexion.sujets.append(nom);
        connexion.perimes.insert(nom);
        auto etat = sujets.find(nom);
        if (etat == sujets.end())
            etat = sujets.insert(nom, EtatSujet{sujet, {}, {}, {}});
        etat->abonnes.append(&connexion);
        // A subject already followed is sent from its last read: a new
        // subscriber costs no statement.
        if (!etat->releve)
            aLire.append(nom);
    }
    // During an outage the period's reads find when the database is back.
    if (!aLire.isEmpty() && !enPanne)
        lire(aLire);
    servir_perimes(connexion);
    regler_minuterie();
}

void Flux::desabonner(Connexion &connexion, const QStringList &noms)
{
    for (const QString &nom : noms) {
        if (!connexion.sujets.removeOne(nom))
            continue;
        connexion.perimes.remove(nom);
        const auto etat = sujets.find(nom);
        if (etat == sujets.end())
            continue;
        etat->abonnes.removeOne(&connexion);
        if (etat->abonnes.isEmpty())
            sujets.erase(etat);
    }
    regler_minuterie();
}

void Flux::fermer(Connexion &connexion, Code code, const QString &raison)
{
    if (connexion.fermee)
        return;
    connexion.fermee = true;
    connexion.silence.stop();
    connexion.attenteJeton.stop();
    desabonner(connexion, QStringList(connexion.sujets));
    // Not from within the library's handling of the socket (the handshake,
    // a frame being read): once it has returned.
    QWebSocket *socket = connexion.socket;
    QTimer::singleShot(0, socket, [socket, code, raison] { socket->close(code, raison); });
    QTimer::singleShot(DELAI_FERMETURE, socket, &QWebSocket::abort);
}

void Flux::oublier(Connexion *connexion)
{
    connexion->fermee = true;
    connexion->silence.stop();
    connexion->attenteJeton.stop();
    desabonner(*connexion, QStringList(connexion->sujets));
    const auto position = std::find_if(connexions.begin(), connexions.end(),
                                       [&](const std::unique_ptr<Connexion> &c) { return c.get() == connexion; });
    if (position == connexions.end())
        return;
    // The state is the context of the signal being handled: it goes once
    // the handler has returned.
    parties.push_back(std::move(*position));
    connexions.erase(position);
    QTimer::singleShot(0, this, [this] { parties.clear(); });
}

void Flux::regler_minuterie()
{
    // No subscriber, no read. The first round comes a period after the
    // first subscription, whose subjects were read at once.
    if (sujets.isEmpty()) {
        minuterieReleve.stop();
        tour.clear();
        debutTour = -1;
    } else if (!minuterieReleve.isActive() && debutTour < 0) {
        debutTour = horloge.elapsed();
        tour.clear();
        programmer_lecture(reglages.periode.count());
    }
}

void Flux::programmer_lecture(qint64 echeanceMs)
{
    minuterieReleve.start(int(std::max<qint64>(0, debutTour + echeanceMs - horloge.elapsed())));
}

void Flux::lecture_suivante()
{
    const qint64 periode = reglages.periode.count();
    if (tour.isEmpty()) {
        // A new period, a period after the last one's start (late timers do
        // not stretch it), unless the reads fell a period behind: the
        // connection is checked once, then each subject comes at its turn.
        const qint64 maintenant = horloge.elapsed();
        debutTour = maintenant - debutTour < 2 * periode ? debutTour + periode : maintenant;
        bool retour = false;
        if (!connexion_prete(retour)) {
            programmer_lecture(periode);
            return;
        }
        if (retour) {
            // Every connection is owed snapshots at once: all are read now.
            for (const QString &nom : sujets.keys()) {
                if (!lire_sujet(nom))
                    break;
            }
            programmer_lecture(periode);
            return;
        }
        tour = sujets.keys();
        tailleTour = tour.size();
        if (tour.isEmpty())
            return;
    }
    const QString nom = tour.takeFirst();
    if (sujets.contains(nom) && !lire_sujet(nom))
        tour.clear();
    const qsizetype lus = tailleTour - tour.size();
    programmer_lecture(tour.isEmpty() ? periode : lus * periode / tailleTour);
}

bool Flux::connexion_prete(bool &retour)
{
    if (const Resultat<> connexionBdd = attendre_fil_bdd<Resultat<>>(retablir_connexion_bdd); !connexionBdd) {
        signaler_panne(connexionBdd.echec());
        return false;
    }
    retour = enPanne;
    if (enPanne) {
        // Back: each connection told of the outage is owed a snapshot of each
        // of its subjects (set when it was told).
        enPanne = false;
        messagePanne.reset();
        for (const std::unique_ptr<Connexion> &connexion : connexions)
            connexion->panneSignalee = false;
    }
    return true;
}

void Flux::lire(const QStringList &noms)
{
    bool retour = false;
    if (!connexion_prete(retour))
        return;
    for (const QString &nom : retour ? sujets.keys() : noms) {
        if (!lire_sujet(nom))
            return;
    }
}

bool Flux::lire_sujet(const QString &nom)
{
    const auto etat = sujets.find(nom);
    if (etat == sujets.end())
        return true;
    Releve nouveau = attendre_fil_bdd<Releve>([&] { return relever(etat->sujet); });
    // A statement that fails as the server goes away is the outage, not an
    // error of the subject's own.
    if (!nouveau.objets) {
        if (const Resultat<> connexionBdd = attendre_fil_bdd<Resultat<>>(retablir_connexion_bdd); !connexionBdd) {
            signaler_panne(connexionBdd.echec());
            return false;
        }
    }
    const Ecart ecart = etat->releve ? comparer(etat->sujet, *etat->releve, nouveau) : Ecart{true, {}};
    std::optional<MessageFlux> changement;
    if (!ecart.instantane && !ecart.changes.isEmpty())
        changement = message_changement(nom, cle_tableau(etat->sujet), *nouveau.objets, ecart.changes);
    etat->releve = std::move(nouveau);
    etat->instantane.reset();
    // Written once; each subscriber gets it, or the snapshot it is owed.
    for (Connexion *abonne : QList<Connexion *>(etat->abonnes)) {
        if (abonne->signalk && !ecart.instantane && !abonne->perimes.contains(nom))
            envoyer_signalk(*abonne, *etat, ecart.changes, false);
        else if (ecart.instantane || abonne->perimes.contains(nom))
            envoyer_instantane(*abonne, nom);
        else if (changement)
            envoyer(*abonne, *changement);
    }
    return true;
}

void Flux::signaler_panne(const QString &texte)
{
    if (!enPanne) {
        enPanne = true;
        messagePanne = message_panne(texte);
    }
    for (const std::unique_ptr<Connexion> &connexion : connexions) {
        if (connexion->sujets.isEmpty() || connexion->panneSignalee)
            continue;
        // The Signal K stream has no such message: its clients get the
        // values again once the database is back.
        for (const QString &nom : std::as_const(connexion->sujets))
            connexion->perimes.insert(nom);
        connexion->panneSignalee = connexion->signalk || envoyer(*connexion, *messagePanne);
    }
}

void Flux::apres_commande(int idCircuit)
{
    // The commanded circuit shows in the element list of its family.
    for (auto etat = sujets.cbegin(); etat != sujets.cend(); ++etat) {
        const Sujet &sujet = etat->sujet;
        if (sujet.genre != GenreSujet::Elements || sujet.typeSource != TYPE_SOURCE_CIRCUIT || !etat->releve
            || !etat->releve->objets || aRelire.contains(etat.key()))
            continue;
        const QList<ObjetJson> &objets = *etat->releve->objets;
        if (std::any_of(objets.cbegin(), objets.cend(), [&](const ObjetJson &objet) { return objet.id == idCircuit; }))
            aRelire.append(etat.key());
    }
    // So does every switch of the Signal K stream.
    const QString commutateurs = nom_sujet_signalk(BrancheSk::Circuits);
    if (sujets.contains(commutateurs) && !aRelire.contains(commutateurs))
        aRelire.append(commutateurs);
    if (aRelire.isEmpty())
        return;
    // Read once the command's answer is on its way; commands in a row share
    // the read.
    QTimer::singleShot(0, this, [this] {
        const QStringList noms = std::exchange(aRelire, {});
        if (!noms.isEmpty() && !enPanne)
            lire(noms);
    });
}

bool Flux::envoyer(Connexion &connexion, const MessageFlux &message)
{
    if (!peut_recevoir(connexion))
        return false;
    if (!envoyer_texte(connexion, texte_message(message, connexion.seq + 1)))
        return false;
    ++connexion.seq;
    return true;
}

bool Flux::envoyer_texte(Connexion &connexion, const QString &texte)
{
    if (!peut_recevoir(connexion))
        return false;
    if (connexion.socket->bytesToWrite() > reglages.seuilSaturation) {
        // Nothing more is queued: what it missed comes back as snapshots of
        // the latest reads once it has drained, never as older changes.
        connexion.saturee = true;
        for (const QString &nom : std::as_const(connexion.sujets))
            connexion.perimes.insert(nom);
        return false;
    }
    connexion.socket->sendTextMessage(texte);
    return true;
}

void Flux::envoyer_instantane(Connexion &connexion, const QString &nom)
{
    const auto etat = sujets.find(nom);
    if (etat == sujets.end() || !etat->releve || enPanne) {
        connexion.perimes.insert(nom);
        return;
    }
    if (connexion.signalk) {
        // Every value the client takes, as one delta.
        connexion.perimes.remove(nom);
        if (etat->releve->objets) {
            QList<qsizetype> indices(etat->releve->chemins.size());
            std::iota(indices.begin(), indices.end(), 0);
            envoyer_signalk(connexion, *etat, indices, true);
        }
        if (connexion.saturee)
            connexion.perimes.insert(nom);
        return;
    }
    if (!etat->instantane)
        etat->instantane = message_instantane(nom, corps_reponse(etat->sujet, *etat->releve));
    if (envoyer(connexion, *etat->instantane))
        connexion.perimes.remove(nom);
    else
        connexion.perimes.insert(nom);
}

void Flux::servir_perimes(Connexion &connexion)
{
    if (!peut_recevoir(connexion))
        return;
    if (enPanne) {
        if (!connexion.sujets.isEmpty() && !connexion.panneSignalee && messagePanne)
            connexion.panneSignalee = connexion.signalk || envoyer(connexion, *messagePanne);
        return;
    }
    for (const QString &nom : QStringList(connexion.sujets)) {
        if (connexion.perimes.contains(nom))
            envoyer_instantane(connexion, nom);
        if (connexion.saturee)
            return;
    }
}

} // namespace

Resultat<ReglagesFlux> lire_reglages_flux()
{
    ReglagesFlux reglages;
    const QString texte = qEnvironmentVariable("TIDEWELL_FEED_PERIOD_MS");
    if (texte.isEmpty())
        return reglages;
    const std::optional<int> periode = entier_decimal(texte);
    if (!periode || *periode < PERIODE_MIN_MS || *periode > PERIODE_MAX_MS)
        return Echec{QStringLiteral("TIDEWELL_FEED_PERIOD_MS : entier de %1 à %2 attendu (millisecondes), reçu \"%3\"")
                         .arg(PERIODE_MIN_MS)
                         .arg(PERIODE_MAX_MS)
                         .arg(texte)};
    reglages.periode = std::chrono::milliseconds(*periode);
    return reglages;
}

void enregistrer_flux(QHttpServer &serveur, const ReglagesFlux &reglages)
{
    new Flux(serveur, reglages);
    // Qt 6.4's HTTP server upgrades a request only when a route takes it; the
    // socket goes to the feed once this returns, so nothing is written here.
    for (const QString &chemin : {CHEMIN_FLUX, CHEMIN_SIGNALK}) {
        serveur.route(chemin, QHttpServerRequest::Method::Get,
                      [](const QHttpServerRequest &requete, QHttpServerResponder &&repondeur) {
                          if (est_mise_a_niveau_websocket(requete))
                              return;
                          QHttpServerResponse reponse = reponse_erreur(StatusCode::UpgradeRequired, MOT_ERREUR,
                                                                       QStringLiteral("WebSocket attendu"));
                          reponse.addHeader(QByteArrayLiteral("Upgrade"), QByteArrayLiteral("websocket"));
                          envoyer_reponse(reponse, requete, std::move(repondeur));
                      });
    }
}
