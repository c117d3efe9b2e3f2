#pragma once

#include "resultat.h"

#include <QString>

class QSqlDatabase;

// Settings of the one database connection, read from the environment.
// The server's socket or port is not a setting: the MariaDB client library
// takes it from MYSQL_UNIX_PORT / MYSQL_TCP_PORT.
struct ParametresBdd
{
    QString hote;
    QString nom;
    QString utilisateur;
    QString motDePasse;
};

// TIDEWELL_DB_HOST (default "localhost"), TIDEWELL_DB_NAME (default "tidewell"),
// TIDEWELL_DB_USER, TIDEWELL_DB_PASSWORD, and TIDEWELL_DB_PASSWORD_FILE, which wins
// when set (its trailing line feed dropped). Fails, saying why, when the
// password file cannot be read.
Resultat<ParametresBdd> lire_parametres_bdd();

// Registers the default QMYSQL connection with these settings (not opened).
void configurer_connexion_bdd(const ParametresBdd &parametres);

// Puts a session in UTC, since every date in the database is UTC.
inline const QString SQL_SESSION_UTC = QStringLiteral("SET time_zone = '+00:00'");

// The client library's time limits, in seconds: opening (the handshake
// included), and each read or write of a statement. A read outlasts the
// server's own statement limit, so that a long statement ends with the
// server's message rather than a cut connection.
inline const QString OPTIONS_CLIENT_BDD =
    QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=2;MYSQL_OPT_READ_TIMEOUT=4;MYSQL_OPT_WRITE_TIMEOUT=4");

// The session's own limits, in seconds: a statement waiting on a lock held
// by another client (a table lock, a row lock) and any statement running
// too long end with the server's message, so that no request waits on the
// database without end.
inline const QString SQL_SESSION_DELAIS = QStringLiteral(
    "SET SESSION lock_wait_timeout = 3, innodb_lock_wait_timeout = 3, max_statement_time = 3");

// Opens `db`, puts its session in UTC, since every date in the database is
// UTC, and sets its time limits; the optimiser keeps the server's settings.
// Fails with the driver's error text.
Resultat<> ouvrir_connexion_bdd(QSqlDatabase &db);

// Makes the shared connection usable as far as it can: probes it with
// "SELECT 1" and re-opens it once when the probe fails, logging what it does.
// Gives the re-opening's error text when the connection is still unusable:
// the database is out of reach.
Resultat<> retablir_connexion_bdd();

// retablir_connexion_bdd for a request: never refuses anything; the caller
// runs its statements whatever happened, and their failure is its answer.
inline void assurer_connexion_bdd()
{
    (void)retablir_connexion_bdd();
}
