// How soon the change follower tells a commit: the time from a write's
// commit returning to its writer until the hub's `signaler` runs on the event
// loop with its table, over a series of commits one after another.
//
//   delai_journal [<commits>]        (default 500)
//
// The follower reads the log with the service's settings (TIDEWELL_DB_*,
// MYSQL_UNIX_PORT), as the service does; the writer is the benchmarks' own
// connection (root, database tidewell), on a table of its own that it drops at
// the end. Each write moves its row's "Date", so that the follower reads the
// row images for the earliest date as it does for the measurement tables; a
// commit told without that date stops the run. Prints
// "<commits>\t<p50 ms>\t<p99 ms>\t<max ms>", then the same
// from the write's start (the statement sent) rather than its return: the log
// often reaches the follower before the writer has its answer.
#include "base_banc.h"
#include "db/changements.h"
#include "db/suivi_journal.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSqlQuery>
#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

const QString TABLE = QStringLiteral("Banc_journal");

// Serves the event loop until `fait` or `delaiMs`; false on the time limit.
bool attendre(const std::function<bool()> &fait, int delaiMs)
{
    QDeadlineTimer limite(delaiMs);
    while (!fait()) {
        if (limite.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const int commits = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 500;
    const Resultat<ParametresBdd> parametres = lire_parametres_bdd();
    if (!parametres) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(parametres.echec()));
        return 1;
    }
    if (!ouvrir_base_banc())
        return 1;
    QSqlQuery requete;
    if (!requete.exec(QStringLiteral("CREATE OR REPLACE TABLE %1 (Cle INT PRIMARY KEY, Valeur INT, "
                                     "Date DATETIME NOT NULL) ENGINE=InnoDB")
                          .arg(TABLE))
        || !requete.exec(QStringLiteral("INSERT INTO %1 VALUES (1, 0, UTC_TIMESTAMP())").arg(TABLE))) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(requete.lastError().text()));
        return 1;
    }

    using Horloge = std::chrono::steady_clock;
    Changements changements;
    Horloge::time_point signale;
    bool vu = false;
    bool date = false;
    changements.sur_changement_dates([&](const QSet<QString> &tables, const QHash<QString, QDateTime> &dates) {
        if (tables.contains(TABLE)) {
            signale = Horloge::now();
            vu = true;
            date = dates.contains(TABLE);
        }
    });
    SuiviJournal suivi(changements, *parametres);
    suivi.demarrer();
    if (!attendre([&] { return changements.actif(); }, 30000)) {
        std::fprintf(stderr, "the follower does not read the log (see its message above)\n");
        return 1;
    }

    QList<double> delais;
    QList<double> depuisEnvoi;
    QSqlQuery ecriture;
    ecriture.prepare(QStringLiteral("UPDATE %1 SET Valeur = ?, Date = UTC_TIMESTAMP(6) WHERE Cle = 1").arg(TABLE));
    for (int i = 1; i <= commits; ++i) {
        vu = false;
        ecriture.addBindValue(i);
        const Horloge::time_point envoi = Horloge::now();
        if (!ecriture.exec()) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(ecriture.lastError().text()));
            return 1;
        }
        const Horloge::time_point valide = Horloge::now();
        if (!attendre([&] { return vu; }, 10000)) {
            std::fprintf(stderr, "commit %d not told within 10 s\n", i);
            return 1;
        }
        if (!date) {
            std::fprintf(stderr, "commit %d told without its rows' date\n", i);
            return 1;
        }
        delais.append(std::chrono::duration<double, std::milli>(signale - valide).count());
        depuisEnvoi.append(std::chrono::duration<double, std::milli>(signale - envoi).count());
    }
    suivi.arreter();
    (void)requete.exec(QStringLiteral("DROP TABLE %1").arg(TABLE));
    for (const QList<double> *serie : {&delais, &depuisEnvoi})
        std::printf("%d\t%.3f\t%.3f\t%.3f\n", commits, centile(*serie, 0.5), centile(*serie, 0.99),
                    *std::max_element(serie->cbegin(), serie->cend()));
    return 0;
}
