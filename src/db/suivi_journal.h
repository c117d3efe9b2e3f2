#pragma once

#include "db/changements.h"
#include "db/connexion.h"

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// The change follower: reads the server's row binary log, from its current
// position, on a thread and a connection of its own, and tells `Changements`
// on the event loop the tables of each committed transaction of the service's
// database.
//
// It needs the server's log on (log_bin, binlog_format=ROW) and the account's
// right to read it (REPLICATION SLAVE, and BINLOG MONITOR or REPLICATION CLIENT
// for the position). Without them, or while the server is out of reach, it
// logs why once, leaves `Changements::actif()` false (values are then read
// again as before) and tries again every `reprise`. Each start and each loss
// of the log switches `actif`, which is told as a change of everything, so
// that nothing committed meanwhile is missed.
class SuiviJournal : public QObject
{
public:
    // Every minute: a server whose log was just turned on or whose grant was
    // just given is followed within that time.
    static constexpr std::chrono::milliseconds REPRISE{60000};

    SuiviJournal(Changements &changements, const ParametresBdd &parametres,
                 std::chrono::milliseconds reprise = REPRISE, QObject *parent = nullptr);
    ~SuiviJournal() override;
    SuiviJournal(const SuiviJournal &) = delete;
    SuiviJournal &operator=(const SuiviJournal &) = delete;

    // Starts the follower's thread; it runs until arreter() or the end of
    // this object.
    void demarrer();
    // Stops the thread (a read under way is cut) and waits for it. What is
    // still queued for the event loop may be told after.
    void arreter();

    // Attempts at reaching the log so far, successful or not: a test's way of
    // knowing that the follower tried again.
    int essais() const { return essais_.load(); }

private:
    void suivre(std::stop_token arret);

    Changements &changements_;
    const ParametresBdd parametres_;
    const std::chrono::milliseconds reprise_;
    std::atomic<int> essais_{0};

    // The follower's connection (a MYSQL handle) while it is open, so that
    // arreter() can cut a read that would otherwise wait for the next event;
    // and the wait between two attempts, which a stop ends.
    std::mutex verrou_;
    std::condition_variable_any reveil_;
    void *connexion_ = nullptr;
    std::jthread fil_;
};
