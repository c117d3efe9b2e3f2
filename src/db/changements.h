#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>

// What the database changed, as the change follower reads it from the
// server's binary log: the tables of each committed transaction, told on
// the event loop. Whoever keeps values read from the database (the feed's
// engine, the answers kept in memory, the history buckets) learns here when
// they may be stale. While the follower is not running, nothing is told and
// `actif()` is false: those values must then be read again as before.
class Changements : public QObject
{
public:
    explicit Changements(QObject *parent = nullptr) : QObject(parent) {}

    // True while the follower reads the log: every commit is told.
    bool actif() const { return actif_; }

    // Grows by one at each change told for `table`, and at each change of
    // everything (an empty set, a switch of `actif`). Equal numbers before
    // and after a read: nothing of the table changed meanwhile.
    quint64 generation(const QString &table) const { return tout_ + parTable.value(table); }

    // Each committed transaction's tables, by their names in the database
    // ("TB_Circuits"); an empty set: anything may have changed (a statement
    // the log does not tell by rows, a switch of the follower).
    void sur_changement(std::function<void(const QSet<QString> &tables)> appel)
    {
        appels.append(std::move(appel));
    }
    // The same, with the earliest "Date" (UTC) of the rows each transaction
    // wrote, changed (either image) or deleted, for the told tables whose
    // rows carry such a column: what was kept of earlier dates still
    // stands. A told table without a date: any of its rows may have changed.
    void sur_changement_dates(
        std::function<void(const QSet<QString> &tables, const QHash<QString, QDateTime> &premieresDates)> appel)
    {
        appelsDates.append(std::move(appel));
    }
    // The follower started or stopped; a full re-read follows either way,
    // told as a change of everything.
    void sur_etat(std::function<void(bool actif)> appel) { appelsEtat.append(std::move(appel)); }

    // The follower's side, on the event loop. A commit the log sent before
    // the server lets other sessions read it is announced first: what is
    // read of its tables until it is told may miss it, and must not be kept
    // past that (the generations move at both).
    void annoncer(const QSet<QString> &tables)
    {
        if (tables.isEmpty())
            ++tout_;
        for (const QString &table : tables)
            ++parTable[table];
    }
    void signaler(const QSet<QString> &tables, const QHash<QString, QDateTime> &premieresDates = {})
    {
        if (tables.isEmpty())
            ++tout_;
        for (const QString &table : tables)
            ++parTable[table];
        for (const auto &appel : std::as_const(appels))
            appel(tables);
        for (const auto &appel : std::as_const(appelsDates))
            appel(tables, premieresDates);
    }
    void regler_actif(bool actif)
    {
        if (actif == actif_)
            return;
        actif_ = actif;
        for (const auto &appel : std::as_const(appelsEtat))
            appel(actif);
        signaler({});
    }

private:
    bool actif_ = false;
    quint64 tout_ = 0;
    QHash<QString, quint64> parTable;
    QList<std::function<void(const QSet<QString> &)>> appels;
    QList<std::function<void(const QSet<QString> &, const QHash<QString, QDateTime> &)>> appelsDates;
    QList<std::function<void(bool)>> appelsEtat;
};
