// tidewell_simulateur: the demo boat's acquisition side (scripts/demo).
// Reads the database settings as the service does (TIDEWELL_DB_*,
// MYSQL_UNIX_PORT) and runs until SIGTERM or SIGINT.

#include "archives/repertoire.h"
#include "simulateur.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A signal handler may only write to a descriptor: the event loop reads the
// other end and quits there.
int finSignal[2] = {-1, -1};

void signaler_fin(int)
{
    const char octet = 1;
    (void)::write(finSignal[0], &octet, 1);
}

bool installer_fin_sur_signal(QCoreApplication &application)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, finSignal) != 0)
        return false;
    auto *notificateur = new QSocketNotifier(finSignal[1], QSocketNotifier::Read, &application);
    QObject::connect(notificateur, &QSocketNotifier::activated, &application, [notificateur] {
        notificateur->setEnabled(false);
        char octet = 0;
        (void)::read(finSignal[1], &octet, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = signaler_fin;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tidewell_simulateur"));

    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral(
        "Le bateau de démonstration : joue l'acquisition et la sauvegarde sur la base de tidewell_api."));
    options.addHelpOption();
    const QCommandLineOption archives(QStringLiteral("archives"),
                                      QStringLiteral("Répertoire des archives (par défaut %1).").arg(REPERTOIRE_ARCHIVES),
                                      QStringLiteral("répertoire"), REPERTOIRE_ARCHIVES);
    const QCommandLineOption periodeAlarme(QStringLiteral("periode-alarme"),
                                           QStringLiteral("Une alarme déclenchée puis terminée toutes les N secondes "
                                                          "(par défaut 240)."),
                                           QStringLiteral("N"), QStringLiteral("240"));
    options.addOption(archives);
    options.addOption(periodeAlarme);
    options.process(application);

    bool ok = false;
    const int periode = options.value(periodeAlarme).toInt(&ok);
    if (!ok || periode < 2) {
        qCritical("--periode-alarme : un nombre entier de secondes, 2 au moins, est attendu.");
        return 2;
    }
    const Resultat<ParametresBdd> parametres = lire_parametres_bdd();
    if (!parametres) {
        qCritical("%s", qUtf8Printable(QStringLiteral("Connexion MariaDB échouée : \"%1\"").arg(parametres.echec())));
        return 1;
    }
    if (!installer_fin_sur_signal(application)) {
        qCritical("Signaux de fin impossibles à suivre.");
        return 1;
    }

    Simulateur simulateur({*parametres, options.value(archives), periode});
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &simulateur, &Simulateur::arreter);
    qInfo("Simulateur du bateau de démonstration démarré.");
    simulateur.demarrer();
    return application.exec();
}
