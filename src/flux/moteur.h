#pragma once

#include "flux/flux.h"
#include "flux/sujets.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>

// The feed's engine: the subjects its subscribers follow, one read of each
// per period (the reads spread over the period), the comparison with the
// last read, and what each subscriber is owed: a snapshot, a change, or the
// word that the database is out of reach. It knows no protocol: each room
// above it (the "/flux" protocol, the Signal K stream) hands it an Abonne per
// connection, whose callbacks write that room's own messages.
//
// While the change follower runs (db/changements.h, see Moteur::brancher),
// the period's reads stop: a subject is read again as soon as one of the
// tables it reads changes (told by the log, or by the tables' sums that
// db/controle_tables.h takes every 30 s for safety); each period only
// brings the last reads up to the time (avancer), without a statement. Its
// last reads then also answer the GET routes (flux/memoire.h), as long as
// nothing they read changed since the read started.

class Changements;

// One read of a subject, as the database side gives it back.
struct LectureSujet
{
    Releve releve;
    // The database is out of reach: the re-opening's error text; `releve`
    // is then void.
    std::optional<QString> panne;
};

// One read as the feed makes it, on the thread that holds the connection:
// checks the connection (re-opening it when the probe fails), runs the
// subject's statements, and when they fail checks the connection again, so
// that an outage is told apart from a failure of the subject's own.
LectureSujet lire_un_sujet(const Sujet &sujet);

// Where the engine's reads run. The engine calls it with `travail`, the read
// to run where the database connection lives (it touches nothing of the
// engine), and `suite`, which must then be called with the read's result
// from the engine's own thread, through its event loop (a queued call on the
// engine object), never from within the executant's own call. The engine
// has at most one read handed out at a time. Set by Moteur::regler_executant;
// the default runs `travail` on the database thread (db/fil_bdd.h) and
// `suite` on the engine's event loop, so that a stalled database never holds
// the loop.
using ExecutantLectures =
    std::function<void(std::function<LectureSujet()> travail, std::function<void(LectureSujet)> suite)>;

// A subject's last read, as a room receives it. `numero` tells one read from
// another (it grows with each read of any subject), so that a room writes
// its message for a read once and gives it to all its connections.
struct Lecture
{
    const QString &nom;
    const Sujet &sujet;
    const Releve &releve;
    quint64 numero;
};

// One subscriber of the engine: a connection of a room. The room sets the
// callbacks; the engine keeps the rest.
struct Abonne
{
    // Bytes queued to the client and not yet sent, for the backpressure.
    std::function<qint64()> enAttente;
    // Queues one message (only through Moteur::envoyer).
    std::function<void(const QString &texte)> ecrire;
    // Writes the snapshot of `lecture` (through Moteur::envoyer).
    std::function<void(const Lecture &lecture)> instantane;
    // Writes the objects of `lecture` at `changes` (through Moteur::envoyer).
    std::function<void(const Lecture &lecture, const QList<qsizetype> &changes)> changement;
    // Tells the client the database is out of reach; true when it was
    // queued. None: the room has no such message, its clients get the
    // values again once the database is back.
    std::function<bool(const QString &texte)> panne;

    QStringList sujets;    // in subscription order
    QSet<QString> perimes; // subjects owed a snapshot
    // Past the saturation threshold: nothing is queued until it drains.
    bool saturee = false;
    // Told of the outage in progress.
    bool panneSignalee = false;
    bool fermee = false;
};

class Moteur : public QObject
{
public:
    Moteur(const ReglagesFlux &reglages, QObject *parent);

    // Replaces where the reads run (see ExecutantLectures). A read already
    // handed out finishes where it was sent.
    void regler_executant(ExecutantLectures executant);

    // Adds the subjects `abonne` does not follow yet (one request of its
    // client). Those already read are sent from their last read at once; of
    // the others, one is read at once and the rest at their turn in the
    // period's reads, each subject once a period at most.
    void suivre(Abonne &abonne, const QList<std::pair<QString, Sujet>> &nommes);
    void desabonner(Abonne &abonne, const QStringList &noms);
    // The connection is gone or going: nothing more is sent to it.
    void quitter(Abonne &abonne);

    // Queues `texte` unless the client is closed or saturated; past the
    // saturation threshold nothing more is queued, and every subject of the
    // client is owed a snapshot once it has drained.
    bool envoyer(Abonne &abonne, const QString &texte);
    // Bytes went out: a saturated client that drained gets its snapshots.
    void apres_ecriture(Abonne &abonne);
    // Sends the snapshots `abonne` is owed, or the outage notice.
    void servir_perimes(Abonne &abonne);

    // The last read of `nom`; none before the first or once nobody follows it.
    const Releve *releve(const QString &nom) const;

    // Follows `changements` from now on (for as long as both live).
    void brancher(Changements &changements);
    // The change follower runs and the database is in reach: subjects are
    // read on their tables' changes, and their last reads are exact.
    bool pilote() const;
    // Grows with each change told of a table the subject reads, and with
    // each write of the service's own to one (a command, an alarm's
    // acknowledgement): equal before and after a read, nothing it read
    // changed meanwhile.
    quint64 empreinte(const Sujet &sujet) const;
    // What a read of `nom` would give now, from the last one while it is
    // exact (pilote, and the subject's empreinte unchanged since that read
    // started), brought up to the time; none otherwise, or when that read
    // failed. Subjects nobody follows are kept for this too (garder).
    std::optional<Releve> releve_exact(const QString &nom, const Sujet &sujet);
    // Keeps a read of a subject nobody follows, made by a GET route
    // (`empreinte` taken before it started), for the next GETs; the
    // oldest used goes past GARDES_MAX. Nothing while not pilote.
    void garder(const QString &nom, const Sujet &sujet, Releve releve, quint64 empreinte);
    static constexpr qsizetype GARDES_MAX = 64;
    // The reads the engine handed out, for the tests and benchmarks.
    quint64 lectures_faites() const { return lecturesFaites; }
    bool en_panne() const { return enPanne; }
    bool suivi(const QString &nom) const { return sujets.contains(nom); }

private:
    struct EtatSujet
    {
        Sujet sujet;
        QList<Abonne *> abonnes;
        std::optional<Releve> releve; // the last read; none before the first
        quint64 numero = 0;
        quint64 empreinte = 0; // taken as the last read started
        qint64 debutLecture = -1; // ms on `horloge`; none before the first
        // Its tables changed while its read was out: once more after it.
        bool relireApres = false;
    };
    struct Garde
    {
        Sujet sujet;
        Releve releve;
        quint64 empreinte = 0;
        quint64 usage = 0;
    };

    static bool peut_recevoir(const Abonne &abonne) { return !abonne.fermee && !abonne.saturee; }
    QSet<Abonne *> tous_les_abonnes() const;
    bool lu_recemment(const QString &nom) const;
    void demander_lecture(const QString &nom);
    void lancer_lecture();
    void recevoir_lecture(const QString &nom, LectureSujet lecture);
    void appliquer(const QString &nom, Releve nouveau);
    void lecture_suivante();
    void programmer_lecture(qint64 echeanceMs);
    void regler_minuterie();
    void signaler_panne(const QString &texte);
    void retour_de_panne();
    void apres_commande(int idCircuit);
    void apres_changement(const QSet<QString> &tables);
    void apres_etat();
    void relire(const QString &nom);
    void mettre_a_l_heure();
    void garder_interne(const QString &nom, Garde garde);
    void envoyer_instantane(Abonne &abonne, const QString &nom);

    const ReglagesFlux reglages;
    ExecutantLectures executant;
    QHash<QString, EtatSujet> sujets;
    // The period's reads, spread over it: each subject of the round in turn,
    // at even intervals, so that no read of the feed holds the one connection
    // (and the routes waiting for it) for the time of all of them.
    QTimer minuterieReleve;
    QElapsedTimer horloge;
    qint64 debutTour = -1; // ms on `horloge`; each round starts a period after the last
    QStringList tour;      // subjects of the round not read yet
    qsizetype tailleTour = 0;
    // One read handed out at a time: the round's next one waits for it, and
    // so do the reads asked out of turn (new subjects, commands).
    bool lectureEnCours = false;
    bool tourEnAttente = false;
    QStringList urgentes;
    // When each subject's last read was handed out, for a period.
    QHash<QString, qint64> lectures;
    quint64 numeroLecture = 0;
    bool enPanne = false;
    QString textePanne;
    QStringList aRelire; // subjects a command asked to read at once

    QPointer<Changements> changements;
    // The service's own writes, by table, which the change follower tells
    // later than the writer asks again; and the alarms' acknowledgements,
    // which no table holds.
    QHash<QString, quint64> ecrituresPropres;
    quint64 actionsAlarmes = 0;
    QString enCours;           // the subject whose read is out
    quint64 empreinteEnCours = 0;
    QHash<QString, Garde> gardes;
    quint64 usages = 0;
    quint64 lecturesFaites = 0;
};
