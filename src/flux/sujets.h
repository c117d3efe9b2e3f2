#pragma once

#include "elements/age_nmea.h"
#include "resultat.h"
#include "signalk/modele.h"
#include "web/json.h"

#include <QByteArray>
#include <QHttpServerResponse>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <string_view>

// What the live feed follows: the answer of one GET route, named by a
// subject. Each subject is read with its route's own builder and compared
// with its last read; nothing here knows of connections.

// SignalK: the values of one kind of rows at their Signal K paths, which the
// Signal K stream follows (signalk/modele.h); no client of "/flux" names it.
// Bord: the boat at a glance (GET /elements/bord), one composite object.
enum class GenreSujet { Familles, Elements, Alertes, SignalK, Bord };

struct Sujet
{
    GenreSujet genre = GenreSujet::Familles;
    int typeSource = 0; // TYPE_SOURCE_*: families and elements
    int idFamille = 0;  // elements
    BrancheSk branche = BrancheSk::Circuits; // Signal K
};

// "signalk/<n>": the name of a Signal K subject in the feed's table, apart
// from every name a client of "/flux" may give.
QString nom_sujet_signalk(BrancheSk branche);

// "familles/<kind>" (GET /elements/familles?type=<kind>),
// "elements/<kind>/<family id>" (GET /elements?type=<kind>&famille=<id>),
// "alertes" (GET /alertes for the last 24 hours) or "bord" (GET
// /elements/bord); kinds "circuits",
// "batteries", "capteurs", "reservoirs"; the family id a base-10 32-bit
// integer written as QString::number writes it, so that one list has one
// name. Nothing for any other text.
std::optional<Sujet> lire_sujet(const QString &texte);

// One read of a subject: the objects of its GET answer or the SQL text of
// the failed statement, and for the alerts the start of the window read.
// A Signal K read gives one object per value, its delta entry {"path",
// "value"} (id: its rank), with its path, timestamp and meta entry
// {"path", "value": meta} (empty without meta) beside.
struct Releve
{
    Resultat<QList<ObjetJson>> objets;
    QString depuis;
    QStringList chemins;
    QStringList horodatages;
    QList<QByteArray> metas = {};
    // Signal K: the leaves read, one per object, from which the full model
    // is written.
    QList<FeuilleSk> feuilles = {};
    // The objects whose bytes time alone will change (avancer).
    QList<Bascule> bascules = {};
};

// Runs the statements of the subject's GET route once (the connection is
// already checked).
Releve relever(const Sujet &sujet);

// The tables that the subject's statements read, by their names in the
// database ("TB_Circuits"): a change to one of them may change its answer.
const QSet<QString> &tables_du_sujet(const Sujet &sujet);
// How many statements a read of the subject runs, roughly: 0 for one, 1 for
// a few, 2 for one per family or per sensor.
int rang_de_lecture(const Sujet &sujet);

// Every table any subject reads, sorted.
QStringList tables_des_sujets();

// Brings `releve` to what a read at `maintenant` would give where time alone
// changes it and the rows read suffice: the staleness of bus values, the
// alert window's start, the read time that stamps the Signal K values the
// database does not date. Objects: its objects changed; Relire: only a
// read can tell (a full alert window lets older occurrences in as others
// leave it).
enum class Avance { Rien, Objets, Relire };
Avance avancer(const Sujet &sujet, Releve &releve, const QDateTime &maintenant);

// The body that the subject's GET route answers for `releve`, "status"
// included: the success envelope or the 500's error body.
QByteArray corps_reponse(const Sujet &sujet, const Releve &releve);
// The whole answer of that route (but Signal K's, written from several
// subjects: signalk/api.h).
QHttpServerResponse reponse_du_sujet(const Sujet &sujet, const Releve &releve);

// The array key of the subject's GET answer: "familles", "elements" or
// "evenements"; none for "bord", which is never sent as a change.
std::string_view cle_tableau(const Sujet &sujet);

// What the subscribers that hold `ancien` must be sent once `nouveau` is read.
struct Ecart
{
    // A whole snapshot: the list's membership or order changed, the
    // composite answer of "bord" changed at all, or the read failed (with
    // another text than the last time), or it works again.
    bool instantane = false;
    // Otherwise the objects of `nouveau` to send, by index: the element or
    // family objects whose bytes changed, or the alert occurrences that came
    // after the ones already sent. None: nothing to send.
    QList<qsizetype> changes;
};

// Element and family lists are compared by "id", in order, then byte for
// byte; "bord" byte for byte, whole. An alert occurrence has no id: the new read must be the old one
// without occurrences that left the window (dated before the new read's
// start), followed by the new ones.
Ecart comparer(const Sujet &sujet, const Releve &ancien, const Releve &nouveau);
