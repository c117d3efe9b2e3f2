#pragma once

#include "history/source_mesure.h"
#include "resultat.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <optional>

class Changements;

// What the history routes keep of the windows they computed, so that a long
// window asked again costs only what may have changed since:
// - "/mesures", 7 and 30 days: the averaged buckets of a series that lie
//   wholly in the past and wholly inside the window (the first, cut by the
//   window start, and the one holding the request instant are always read
//   again);
// - "/energie", 7 and 30 days: the whole answer of a window, since every
//   window ends at a step boundary already past and its total and ranking are
//   sums over the whole window, which partial sums would not give to the last
//   bit.
// - "/mesures", 7 and 30 days: the resolution of the window's source
//   (table, variable, precision, unit), read from the element's and the
//   variables' rows and the display settings; the element's live value, the
//   value in force at the window start and the two ends are read at every
//   request, in one statement.
// Entries are dropped when the change follower tells a change of a table they
// were read from. Where it tells the earliest date of the rows a transaction
// touched in a measurement table, only what that date can reach goes: the
// kept buckets from the one holding it on, the energy windows that end at or
// after it (the records of the step under way, dated after every window's
// end, leave them all). While the follower does not run, an entry is trusted for one feed
// period at most, as the live feed would see a change within one period.
// Bounded in bytes, least recently used first out; a bound of 0 turns it off.
// Shared by the database thread (the routes) and the event loop (changes),
// under one lock.

// The shortest period (history/periodes.h) whose windows are kept: from 7
// days on, a series reads enough rows for its kept buckets to pay for the two
// short statements of its ends; shorter windows are read whole.
inline constexpr int PERIODE_MIN_CACHE_HISTORIQUE = 2;

// Bytes kept at most when TIDEWELL_HISTORY_CACHE_MIB is not set.
inline constexpr qint64 CACHE_HISTORIQUE_DEFAUT_MIB = 16;

// TIDEWELL_HISTORY_CACHE_MIB: the bound in MiB (0 to 4096), or why not.
Resultat<qint64> lire_reglage_cache_historique();

// Sets the bound (bytes, 0: off) and the feed period that limits how long an
// entry is trusted without the follower; drops what is kept.
void configurer_cache_historique(qint64 octetsMax, std::chrono::milliseconds periodeFlux);

// Follows the change follower's news: from now on an entry is dropped when a
// table it was read from changes, and trusted without time limit while the
// follower runs. Called once, on the event loop.
void brancher_cache_historique(Changements &changements);

// Bytes the kept entries are counted for (their estimated size).
qint64 octets_cache_historique();

// ---- for the history routes, on the database thread ----

bool cache_historique_actif();

// Taken before the statements that fill an entry: a number that moves
// whenever one of the entry's tables may have changed, so that what a change
// told meanwhile made stale is not kept, and the instant of the read, from
// which the entry is trusted.
struct JetonLecture
{
    quint64 generation = 0;
    qint64 instant = 0;
};
JetonLecture jeton_cache_historique(const QSet<QString> &tables);

// One averaged bucket of a series: its index (epoch seconds divided by the
// bucket width), the date of its row as milliseconds since the epoch, and the
// average as stored (before any unit conversion).
struct PointSeau
{
    qint64 seau = 0;
    qint64 t = 0;
    double moyenne = 0;
};

// The buckets premier..dernier of one series, all wholly past: those
// without a point had no row.
struct SeauxSerie
{
    qint64 premier = 0;
    qint64 dernier = -1;
    qint64 largeur = 1; // seconds per bucket
    QList<PointSeau> points;
    qint64 lu = 0; // instant of the oldest bucket's read (JetonLecture::instant)
};

// The key of a series: its measurement table first, which is what a change
// of that table drops.
QString cle_serie(const QString &table, int id, int idVariable, int regroupement);
QString cle_rapport(int idBatterie, int periode);

// The kept buckets of the series `cle`, if still trusted.
std::optional<SeauxSerie> seaux_en_cache(const QString &cle);
// Keeps them, unless `table` changed since `jeton` was taken.
void ranger_seaux(const QString &cle, const QString &table, const JetonLecture &jeton, SeauxSerie seaux);

// A finished energy answer and the window it was computed for.
struct RapportEnCache
{
    qint64 decalageSecondes = 0; // boat-local offset the window was cut with
    QString debut;
    QString fin;
    QByteArray typeContenu;
    QByteArray corps;
    qint64 lu = 0; // JetonLecture::instant of its statements
};

// The tables an energy answer is read from.
const QSet<QString> &tables_energie();

std::optional<RapportEnCache> rapport_en_cache(const QString &cle);
void ranger_rapport(const QString &cle, const JetonLecture &jeton, RapportEnCache rapport);

// The resolution of a "/mesures" source: kind (TYPE_SOURCE_*), element and
// the word of its quantity.
QString cle_source(int typeSource, int id, const QString &variable);
// The tables that resolution reads for a kind.
QSet<QString> tables_source(int typeSource);

// The resolved fields (table, variable, precision, unit) of a kept source.
std::optional<SourceMesure> source_en_cache(const QString &cle);
// Keeps them, unless one of `tables` changed since `jeton` was taken.
void ranger_source(const QString &cle, const QSet<QString> &tables, const JetonLecture &jeton,
                   const SourceMesure &source);
