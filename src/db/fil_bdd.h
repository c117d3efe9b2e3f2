#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The database thread: the one thread that holds the service's connection
// and runs every statement, one job at a time in the order asked. The event
// loop hands it work and gets finished values back, so a stalled database
// never holds the sockets, the timers or the answers that need no statement.

namespace fil_bdd_detail {
// Queues `tache` on the database thread.
void planifier(std::function<void()> tache);
// Runs `tache` on the event loop of the thread that started the database
// thread.
void rendre(std::function<void()> tache);
// Runs `tache` on the database thread and waits for it (inline when called
// from it).
void executer_et_attendre(const std::function<void()> &tache);
} // namespace fil_bdd_detail

// Runs `travail` on the database thread; then `suite` gets its result on the
// event loop, unless `contexte` was destroyed meanwhile.
template <typename T>
void sur_fil_bdd(QObject *contexte, std::function<T()> travail, std::function<void(T)> suite)
{
    fil_bdd_detail::planifier([travail = std::move(travail), suite = std::move(suite),
                               garde = QPointer<QObject>(contexte)]() mutable {
        auto resultat = std::make_shared<T>(travail());
        fil_bdd_detail::rendre([resultat, suite = std::move(suite), garde = std::move(garde)] {
            if (garde)
                suite(std::move(*resultat));
        });
    });
}

// Runs `travail` on the database thread and waits for its result: start-up,
// shutdown, and the tests' own set-up of the service's connection.
template <typename T>
T attendre_fil_bdd(const std::function<T()> &travail)
{
    std::optional<T> resultat;
    fil_bdd_detail::executer_et_attendre([&] { resultat.emplace(travail()); });
    return std::move(*resultat);
}
inline void attendre_fil_bdd(const std::function<void()> &travail)
{
    fil_bdd_detail::executer_et_attendre(travail);
}

// Ends the database thread once the jobs queued before are done, closing and
// removing the service's connection there. Called at exit; the thread starts
// again if work comes after.
void arreter_fil_bdd();

// A job that waited this long in the queue behind a stalled database is
// answered with the stall's failure instead of waiting its own turn at it:
// with the statements' own time limits, every request is answered within
// 10 s of a stall.
inline constexpr std::chrono::milliseconds ATTENTE_MAX_FILE{3000};

// On the database thread: the failure of the database (a lock wait or a
// statement time limit reached, the server lost or out of reach) that the
// current job must give as its own, when it has waited ATTENTE_MAX_FILE and
// that failure came after it was queued.
std::optional<QString> echec_a_reprendre();

// On the database thread: a statement or an opening that failed with
// `codeNatif` (the server's or the client library's error number) and
// `texte`; only failures that say the database stalls or is out of reach
// are kept for echec_a_reprendre.
void noter_echec_bdd(const QString &codeNatif, const QString &texte);
