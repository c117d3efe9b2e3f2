#include "db/fil_bdd.h"

#include <QCoreApplication>
#include <QMutex>
#include <QSqlDatabase>
#include <QThread>

#include <algorithm>
#include <array>
#include <string_view>

namespace {

using Horloge = std::chrono::steady_clock;

// On the database thread: when the job it runs was queued.
thread_local bool estFilBdd = false;
thread_local Horloge::time_point debutAttente = Horloge::now();

// The last failure that says the database stalls or is out of reach, on the
// database thread only.
struct EchecBdd
{
    Horloge::time_point quand;
    QString texte;
};
std::optional<EchecBdd> dernierEchec;

// Lock wait and statement time limit reached; server gone, lost during a
// statement, out of reach (socket, TCP).
constexpr std::array<std::string_view, 7> CODES_BLOCAGE = {"1205", "1969", "2002", "2003", "2006", "2013", "2055"};

class FilBdd
{
public:
    FilBdd()
    {
        // The client library sets itself up once per process, OpenSSL with
        // it, on the first thread that makes a connection: here, so that
        // none of that state belongs to the database thread and goes
        // unfreed when it ends.
        const QString initialisation = QStringLiteral("tidewell_initialisation");
        QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), initialisation);
        QSqlDatabase::removeDatabase(initialisation);
        fil_.setObjectName(QStringLiteral("bdd"));
        executant_.moveToThread(&fil_);
        fil_.start();
    }

    ~FilBdd() { arreter(); }

    bool est_courant() const { return QThread::currentThread() == &fil_; }

    void planifier(std::function<void()> tache)
    {
        QMetaObject::invokeMethod(
            &executant_,
            [tache = std::move(tache), debut = Horloge::now()] {
                estFilBdd = true;
                debutAttente = debut;
                tache();
            },
            Qt::QueuedConnection);
    }

    void rendre(std::function<void()> tache)
    {
        QMetaObject::invokeMethod(&facteur_, std::move(tache), Qt::QueuedConnection);
    }

    void attendre(const std::function<void()> &tache)
    {
        QMetaObject::invokeMethod(
            &executant_,
            [&tache] {
                estFilBdd = true;
                debutAttente = Horloge::now();
                tache();
            },
            Qt::BlockingQueuedConnection);
    }

    void arreter()
    {
        if (!fil_.isRunning())
            return;
        attendre([] {
            QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false).close();
            QSqlDatabase::removeDatabase(QLatin1StringView(QSqlDatabase::defaultConnection));
            dernierEchec.reset();
        });
        fil_.quit();
        fil_.wait();
    }

private:
    QThread fil_;
    QObject executant_; // lives on the database thread: jobs are its queued calls
    QObject facteur_;   // lives on the event loop: results are its queued calls
};

QMutex verrouFil;
std::unique_ptr<FilBdd> filBdd;

FilBdd &fil()
{
    QMutexLocker verrou(&verrouFil);
    if (!filBdd) {
        filBdd = std::make_unique<FilBdd>();
        // Before the application object goes, with the connection on it.
        if (QCoreApplication::instance())
            qAddPostRoutine(arreter_fil_bdd);
    }
    return *filBdd;
}

} // namespace

namespace fil_bdd_detail {

void planifier(std::function<void()> tache)
{
    fil().planifier(std::move(tache));
}

void rendre(std::function<void()> tache)
{
    fil().rendre(std::move(tache));
}

void executer_et_attendre(const std::function<void()> &tache)
{
    FilBdd &f = fil();
    if (f.est_courant())
        tache();
    else
        f.attendre(tache);
}

} // namespace fil_bdd_detail

void arreter_fil_bdd()
{
    std::unique_ptr<FilBdd> fini;
    {
        QMutexLocker verrou(&verrouFil);
        fini = std::move(filBdd);
    }
    fini.reset();
}

std::optional<QString> echec_a_reprendre()
{
    const Horloge::time_point maintenant = Horloge::now();
    if (!estFilBdd || !dernierEchec || dernierEchec->quand < debutAttente || maintenant - debutAttente < ATTENTE_MAX_FILE)
        return std::nullopt;
    return dernierEchec->texte;
}

void noter_echec_bdd(const QString &codeNatif, const QString &texte)
{
    // The tests' own connections, on the event loop, are not the service's.
    if (!estFilBdd)
        return;
    const QByteArray code = codeNatif.trimmed().toLatin1();
    if (std::find(CODES_BLOCAGE.begin(), CODES_BLOCAGE.end(), std::string_view(code.constData(), size_t(code.size())))
        == CODES_BLOCAGE.end())
        return;
    dernierEchec = EchecBdd{Horloge::now(), texte};
}
