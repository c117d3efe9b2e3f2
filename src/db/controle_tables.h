#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>

class Changements;

// The change follower's safety net. While it runs, one statement every
// `intervalle` sums the tables whose values are kept in memory ("CHECKSUM
// TABLE"), and a table whose sum moved since the last one is told to the hub
// as changed: whatever read it is read again. A write the log does not
// carry (a session without binary log, a filtered database) is thus seen
// within `intervalle`, at the cost of one statement, and not of a read of
// every subject. The first sum is taken as soon as the follower starts,
// before the full re-read that its start causes, so that nothing written
// after that read goes unseen.
class ControleTables : public QObject
{
public:
    ControleTables(Changements &changements, QStringList tables, std::chrono::milliseconds intervalle,
                   QObject *parent);

    // The sums taken, for the tests and benchmarks.
    quint64 controles_faits() const { return controlesFaits; }

private:
    void apres_etat(bool actif);
    void controler();
    void recevoir(const QHash<QString, QString> &lues, quint64 numeroDepart, bool initiale);

    QPointer<Changements> changements;
    const QStringList tables;
    QTimer minuterie;
    QHash<QString, QString> sommes; // the last sums; empty before the first
    bool enCours = false;
    // The next sum is the one taken at the follower's start, before its
    // full re-read.
    bool sommeInitiale = false;
    // Grows at each start and stop of the follower: a sum asked before it
    // is no base for the next.
    quint64 numero = 0;
    quint64 controlesFaits = 0;
};

// The statement, for the tables named (names of the installation's schema,
// never outside input).
QString sql_controle_tables(const QStringList &tables);
