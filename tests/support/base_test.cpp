/*
 * Test support around a MariaDB server private to each test program. ServeurPrive starts it
 * through an external script in a temporary directory and points MYSQL_UNIX_PORT at its socket;
 * preparer then creates the database, the service user and the schema, and opens a root
 * connection. Two connections coexist: the root one, used on the calling thread by executer,
 * valeur and the journal helpers, and the service's default connection, touched only through
 * attendre_fil_bdd on the database thread. baseDuProgramme, set by preparer, is read by
 * connecter_service and creer_compte, so preparer must run first. PanneBdd breaks the schema with
 * one statement and keeps the statement that undoes it.
 */
#include "base_test.h"

#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "db/requete.h"
#include "signalk/modele.h"

#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <csignal>
#include <sys/types.h>

namespace base_test {

namespace {

// Name of the root connection on the test thread, kept apart from the service's default
// connection.
const QString CONNEXION_ADMIN = QStringLiteral("administration");

// The database that preparer() created, for connecter_service().
QString baseDuProgramme;
// What connecter_service() last used, for parametres_service().
ParametresBdd parametresService;

const QStringList TABLES = {
    QStringLiteral("TB_Familles"), QStringLiteral("TB_Circuits"), QStringLiteral("TB_Batteries"),
    QStringLiteral("TB_Capteurs"), QStringLiteral("TB_Reservoirs"), QStringLiteral("TB_Variables"),
    QStringLiteral("TB_Mesures_circuits"), QStringLiteral("TB_Mesures_capteurs"),
    QStringLiteral("TB_Mesures_reservoirs"), QStringLiteral("TB_Mesures_batteries"),
    QStringLiteral("TB_Modules_config"), QStringLiteral("TB_Events"), QStringLiteral("TB_Historique"),
    QStringLiteral("TB_Nmea2000"), QStringLiteral("TB_Configuration"), QStringLiteral("TB_Systeme"),
};

// Returns an empty text on success, otherwise the reason. The wait uses QTest::qWaitFor, which
// keeps processing events, for at most 180 s.
QString script_serveur_prive(const QString &action, const QString &dossier)
{
    QProcess script;
    script.start(QStringLiteral(TIDEWELL_MARIADB_PRIVE), {action, dossier});
    if (!script.waitForStarted())
        return script.errorString();
    if (!QTest::qWaitFor([&] { return script.state() == QProcess::NotRunning; }, 180000))
        return QStringLiteral("mariadb-prive %1: pas de fin après 180 s").arg(action);
    if (script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
        return QString::fromUtf8(script.readAllStandardError()) + script.errorString();
    return {};
}

} // namespace

QString ServeurPrive::demarrer(const QString &nom)
{
    if (!dossier_.isValid())
        return dossier_.errorString();
    // Saved so that finir can restore the socket variable the program had before.
    ancienSocket_ = qgetenv("MYSQL_UNIX_PORT");
    const QString erreur = relancer();
    if (!erreur.isEmpty())
        return erreur;
    // Marked before preparer runs, so finir stops the server even when preparing fails.
    demarre_ = true;
    // Set only once the server is up, so that the mariadb client and the localhost connections
    // opened after it reach this server's socket.
    qputenv("MYSQL_UNIX_PORT", (dossier_.path() + QStringLiteral("/sock")).toUtf8());
    return preparer(nom);
}

QString ServeurPrive::arreter()
{
    return script_serveur_prive(QStringLiteral("stop"), dossier_.path());
}

QString ServeurPrive::relancer()
{
    return script_serveur_prive(QStringLiteral("start"), dossier_.path());
}

QString ServeurPrive::suspendre(bool suspendu)
{
    QFile fichierPid(dossier_.path() + QStringLiteral("/mariadb.pid"));
    if (!fichierPid.open(QIODevice::ReadOnly))
        return fichierPid.fileName() + QStringLiteral(": ") + fichierPid.errorString();
    bool ok = false;
    // The pid file must hold a decimal number above 0. Anything else is refused before kill, since
    // kill with 0 or a negative pid would signal a process group.
    const pid_t pid = pid_t(fichierPid.readAll().trimmed().toLongLong(&ok));
    if (!ok || pid <= 0 || ::kill(pid, suspendu ? SIGSTOP : SIGCONT) != 0)
        return QStringLiteral("mariadbd: signal refusé");
    return {};
}

void ServeurPrive::finir()
{
    if (!demarre_)
        return;
    // The flag is cleared first, so a second call to finir does nothing.
    demarre_ = false;
    // The server is resumed first, because a server stopped by suspendre(true) could not answer
    // the close or the stop.
    suspendre(false);
    // The service connection is closed on the thread that owns it before the server goes away.
    attendre_fil_bdd([] { QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false).close(); });
    arreter();
    qputenv("MYSQL_UNIX_PORT", ancienSocket_);
}

QString client_mariadb(const QString &sql, const QString &base)
{
    QProcess client;
    // --no-defaults keeps option files out, so only MYSQL_UNIX_PORT chooses the server.
    QStringList arguments{QStringLiteral("--no-defaults"), QStringLiteral("-uroot")};
    // Without a base the statements run with no default database, which the creation statements
    // need.
    if (!base.isEmpty())
        arguments << base;
    client.start(QStringLiteral("mariadb"), arguments);
    if (!client.waitForStarted())
        return QStringLiteral("mariadb: ") + client.errorString();
    // The SQL is sent on standard input. Closing the write channel ends that input, without which
    // the client would keep waiting.
    client.write(sql.toUtf8());
    client.closeWriteChannel();
    if (!client.waitForFinished(120000))
        return QStringLiteral("mariadb: délai dépassé");
    if (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0)
        return QStringLiteral("mariadb: ") + QString::fromUtf8(client.readAllStandardError());
    return {};
}

QString preparer(const QString &nom)
{
    QFile schema(QStringLiteral(TIDEWELL_SCHEMA));
    if (!schema.open(QIODevice::ReadOnly))
        return schema.fileName() + QStringLiteral(": ") + schema.errorString();
    // DROP followed by CREATE makes each run start from an empty database. %1 is the database and
    // %2, %3 the service user and password. The user is created only when missing, while the
    // grants are given again every time.
    const QString creation = QStringLiteral(
        "DROP DATABASE IF EXISTS `%1`; CREATE DATABASE `%1` CHARACTER SET utf8mb4;"
        "CREATE USER IF NOT EXISTS '%2'@'localhost' IDENTIFIED BY '%3';"
        "GRANT ALL PRIVILEGES ON `%1`.* TO '%2'@'localhost';"
        // What the change follower needs to read the binary log.
        "GRANT REPLICATION SLAVE, BINLOG MONITOR ON *.* TO '%2'@'localhost';")
        .arg(nom, UTILISATEUR, MOT_DE_PASSE);
    QString erreur = client_mariadb(creation);
    // The schema runs only if the creation succeeded, and it runs inside the new database.
    if (erreur.isEmpty())
        erreur = client_mariadb(QString::fromUtf8(schema.readAll()), nom);
    if (!erreur.isEmpty())
        return erreur;

    // The root connection, through which the test writes rows outside the service's thread.
    QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), CONNEXION_ADMIN);
    admin.setHostName(QStringLiteral("localhost"));
    admin.setUserName(QStringLiteral("root"));
    admin.setDatabaseName(nom);
    if (const Resultat<> ouverte = ouvrir_connexion_bdd(admin); !ouverte)
        return ouverte.echec();

    // Recorded only after everything has opened, so a failed preparer leaves the previous name in
    // place.
    baseDuProgramme = nom;
    return connecter_service();
}

QString connecter_service(const QString &utilisateur, const QString &motDePasse)
{
    // Stored before opening, so parametres_service reports these values even when the connection
    // fails.
    parametresService = {QStringLiteral("localhost"), baseDuProgramme, utilisateur, motDePasse};
    // On the database thread, which owns the service's connection.
    return attendre_fil_bdd<QString>([&] {
        // The default connection is removed and configured again so that the new user and password
        // take effect.
        QSqlDatabase::removeDatabase(QLatin1StringView(QSqlDatabase::defaultConnection));
        configurer_connexion_bdd(parametresService);
        QSqlDatabase service = QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false);
        const Resultat<> ouverte = ouvrir_connexion_bdd(service);
        return ouverte ? QString() : ouverte.echec();
    });
}

ParametresBdd parametres_service()
{
    return parametresService;
}

void debrancher_service()
{
    attendre_fil_bdd([] {
        QSqlDatabase service = QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false);
        service.close();
        // The connection is closed and pointed at a socket path that does not exist. The service's
        // next open then fails until connecter_service configures the connection again.
        service.setConnectOptions(OPTIONS_CLIENT_BDD + QStringLiteral(";UNIX_SOCKET=/nonexistent/tidewell/sock"));
    });
}

QString creer_compte(const QString &utilisateur, const QList<std::pair<QString, QString>> &droitsParTable)
{
    // The user is dropped first so that its grants start empty. Each pair is (privileges, table)
    // and becomes one GRANT on that table of the program's database: {"SELECT", "TB_Familles"}
    // gives GRANT SELECT ON `<base>`.TB_Familles.
    QString sql = QStringLiteral("DROP USER IF EXISTS '%1'@'localhost';"
                                 "CREATE USER '%1'@'localhost' IDENTIFIED BY '%2';")
                      .arg(utilisateur, MOT_DE_PASSE);
    for (const auto &[droits, table] : droitsParTable)
        sql += QStringLiteral("GRANT %1 ON `%2`.%3 TO '%4'@'localhost';").arg(droits, baseDuProgramme, table, utilisateur);
    return client_mariadb(sql);
}

QString fuseau_service()
{
    return attendre_fil_bdd<QString>([] {
        // Returns an empty text on failure; otherwise the time zone of the service connection's
        // session.
        Resultat<QSqlQuery> requete = executer_requete(QStringLiteral("SELECT @@session.time_zone"));
        if (!requete || !requete->next())
            return QString();
        return requete->value(0).toString();
    });
}

qint64 questions_service()
{
    return attendre_fil_bdd<qint64>([] {
        QSqlQuery requete;
        // A failed read returns -1. In the status row, value(1) is the count and value(0) is its
        // name.
        if (!requete.exec(QStringLiteral("SHOW SESSION STATUS LIKE 'Questions'")) || !requete.next())
            return qint64(-1);
        return requete.value(1).toLongLong();
    });
}

QString executer(const QString &sql)
{
    QSqlDatabase admin = QSqlDatabase::database(CONNEXION_ADMIN, false);
    QSqlQuery requete(admin);
    if (requete.exec(sql))
        return {};
    // A restart of the test's own server cut it: opened again, once.
    const QString code = requete.lastError().nativeErrorCode();
    // Only these two native codes lead to one reopening and one retry; any other error returns at
    // once.
    if (code == QStringLiteral("2006") || code == QStringLiteral("2013")) {
        admin.close();
        if (ouvrir_connexion_bdd(admin)) {
            QSqlQuery nouvelle(admin);
            if (nouvelle.exec(sql))
                return {};
            return nouvelle.lastError().text() + QStringLiteral(" [") + sql + QStringLiteral("]");
        }
    }
    // The error text carries the statement in brackets, so a failing test names it.
    return requete.lastError().text() + QStringLiteral(" [") + sql + QStringLiteral("]");
}

QVariant valeur(const QString &sql)
{
    QSqlQuery requete(QSqlDatabase::database(CONNEXION_ADMIN, false));
    // Returns an invalid QVariant when the query fails or gives no row.
    if (requete.exec(sql) && requete.next())
        return requete.value(0);
    return {};
}

QString vider_tables()
{
    // Stops at the first table that cannot be emptied and returns its error.
    for (const QString &table : TABLES) {
        const QString erreur = executer(QStringLiteral("DELETE FROM ") + table);
        if (!erreur.isEmpty())
            return erreur;
    }
    // After the emptying, TB_Systeme gets back two rows, Synchro and Demande_sauvegarde_bdd, both
    // set to '0'.
    return executer(QStringLiteral(
        "INSERT INTO TB_Systeme (Nom, Valeur) VALUES ('Synchro', '0'), ('Demande_sauvegarde_bdd', '0')"));
}

QString remplir_tables(const QStringList &instructions)
{
    QString erreur = vider_tables();
    // Once an error occurs, the remaining statements are skipped and that first error is returned.
    for (const QString &sql : instructions) {
        if (erreur.isEmpty())
            erreur = executer(sql);
    }
    return erreur;
}

QStringList lignes_systeme()
{
    // One text of Nom=Valeur pairs sorted by name, with NULL written out. Rows (B, NULL) and (A,
    // 1) give "A=1,B=NULL", split into two entries. An empty table gives a null value and so an
    // empty list.
    const QVariant lignes = valeur(QStringLiteral(
        "SELECT GROUP_CONCAT(CONCAT(Nom, '=', IFNULL(Valeur, 'NULL')) ORDER BY Nom SEPARATOR ',') "
        "FROM TB_Systeme"));
    return lignes.toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString creer_journal_ecritures()
{
    // Creates a journal table and two AFTER UPDATE triggers that record, in order, each updated
    // row of TB_Circuits and TB_Systeme. Stops at the first statement that fails.
    for (const QString &sql : {
             QStringLiteral("CREATE TABLE Journal_ecritures (Cle_primaire INT AUTO_INCREMENT PRIMARY KEY, "
                            "Texte VARCHAR(200)) ENGINE=InnoDB"),
             QStringLiteral("CREATE TRIGGER journal_circuits AFTER UPDATE ON TB_Circuits FOR EACH ROW "
                            "INSERT INTO Journal_ecritures (Texte) VALUES (CONCAT_WS(' ', 'circuit', NEW.Cle_primaire, "
                            "NEW.New_consigne, NEW.Old_consigne, NEW.Validation_cdes_events))"),
             QStringLiteral("CREATE TRIGGER journal_systeme AFTER UPDATE ON TB_Systeme FOR EACH ROW "
                            "INSERT INTO Journal_ecritures (Texte) VALUES (CONCAT(NEW.Nom, '=', NEW.Valeur))")}) {
        const QString erreur = executer(sql);
        if (!erreur.isEmpty())
            return erreur;
    }
    return {};
}

QString vider_journal_ecritures()
{
    return executer(QStringLiteral("DELETE FROM Journal_ecritures"));
}

QStringList ecritures()
{
    QStringList lignes;
    QSqlQuery requete(QSqlDatabase::database(CONNEXION_ADMIN, false));
    // A one-line marker is returned instead of an empty list, so a journal that cannot be read is
    // never taken for one with no writes.
    if (!requete.exec(QStringLiteral("SELECT Texte FROM Journal_ecritures ORDER BY Cle_primaire")))
        return {QStringLiteral("journal illisible")};
    while (requete.next())
        lignes << requete.value(0).toString();
    return lignes;
}

// The breaking statement runs at construction. The repair is kept only if the break succeeded, so
// a failed break is never undone.
PanneBdd::PanneBdd(const QString &casse, const QString &reparation) : erreur_(executer(casse))
{
    if (erreur_.isEmpty())
        reparation_ = reparation;
}

// The moved-from object loses its repair, so only one of the two objects can run it.
PanneBdd::PanneBdd(PanneBdd &&autre) noexcept
    : reparation_(std::exchange(autre.reparation_, QString())), erreur_(autre.erreur_)
{
}

QString PanneBdd::reparer()
{
    if (reparation_.isEmpty())
        return {};
    // exchange empties the repair before it runs, so a second call to reparer returns empty and
    // does nothing.
    return executer(std::exchange(reparation_, QString()));
}

PanneBdd table_absente(const QString &table)
{
    // Renames the table out of the way on construction, for example TB_Events to
    // TB_Events_absente, and back on repair.
    return PanneBdd(QStringLiteral("RENAME TABLE %1 TO %1_absente").arg(table),
                    QStringLiteral("RENAME TABLE %1_absente TO %1").arg(table));
}

QString ConnexionCoupee::reconnecter()
{
    // Only a connection still marked as cut is reconnected; the flag is cleared either way.
    if (!std::exchange(coupee_, false))
        return {};
    return connecter_service();
}

QString configurer_signalk_test(const QTemporaryDir &dossier, const QByteArray &carte, const QString &uuid)
{
    QFile fichier(dossier.filePath(QStringLiteral("carte")));
    // The map is written to "carte" in the temporary directory. A write shorter than the map also
    // fails.
    if (!dossier.isValid() || !fichier.open(QIODevice::WriteOnly) || fichier.write(carte) != carte.size())
        return QStringLiteral("carte non écrite : %1").arg(fichier.errorString());
    fichier.close();
    // The map path and the uuid are passed through these environment variables before
    // configurer_signalk runs.
    qputenv("TIDEWELL_SIGNALK_MAP", fichier.fileName().toLocal8Bit());
    qputenv("TIDEWELL_SIGNALK_UUID", uuid.toLatin1());
    const Resultat<> reglages = configurer_signalk();
    return reglages ? QString() : reglages.echec();
}

} // namespace base_test
