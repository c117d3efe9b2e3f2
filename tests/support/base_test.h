#pragma once

#include "db/connexion.h"

#include <QString>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>
#include <utility>

// Database side of the tests: each test program works in a database of its
// own on the private server that the CTest fixture started (MYSQL_UNIX_PORT),
// so programs can run side by side.
namespace base_test {

// Account the service code connects with in the tests.
inline const QString UTILISATEUR = QStringLiteral("tidewell_test");
inline const QString MOT_DE_PASSE = QStringLiteral("mot-de-passe-de-test");

// Creates the database `nom` anew from db/schema.sql, gives the service
// account its rights on it, opens an administrative connection for setting
// rows up, and registers and opens the service's default connection exactly
// as the service does. Gives an error text, empty on success.
QString preparer(const QString &nom);

// Points the service's default connection at another account of the
// program's database, opened as the service opens it (called without
// arguments, back to the test account). Gives an error text, empty on success.
QString connecter_service(const QString &utilisateur = UTILISATEUR, const QString &motDePasse = MOT_DE_PASSE);

// The settings of the service's connection as connecter_service() last made
// them (the program's database and account), for a connection of the
// service's own beside it (the change follower's).
ParametresBdd parametres_service();

// Closes the service's default connection and points it at a socket where
// no server listens, as if the server were stopped: every re-opening and
// every statement fails until connecter_service() is called.
void debrancher_service();

// Creates the account `utilisateur` anew (password MOT_DE_PASSE) with rights
// on single tables of the program's database only, each pair being the
// rights and the table ({"SELECT, UPDATE", "TB_Circuits"}), so that a test can
// take one right away from the service. Gives an error text, empty on success.
QString creer_compte(const QString &utilisateur, const QList<std::pair<QString, QString>> &droitsParTable);

// The time zone of the service's default connection's session (empty when
// it cannot be read).
QString fuseau_service();

// Statements the service's connection has run so far, this one included
// (MariaDB's own counter of the session; -1 when it cannot tell).
qint64 questions_service();

// Runs one statement on the administrative connection; gives the SQL
// module's error text, empty on success.
QString executer(const QString &sql);

// First column of the first row of `sql`, on the administrative connection
// (an invalid QVariant when there is no row or the statement fails).
QVariant valeur(const QString &sql);

// Empties every table and puts back the TB_Systeme rows of the schema.
QString vider_tables();

// Empties every table (vider_tables), then runs `instructions` in order:
// a test's fixture rows. Gives the first error text, empty on success.
QString remplir_tables(const QStringList &instructions);

// The Signal K settings of a test program: the map `carte` written into
// `dossier` and the vessel's `uuid`, as TIDEWELL_SIGNALK_MAP and
// TIDEWELL_SIGNALK_UUID give them. Empty when taken, else why not.
QString configurer_signalk_test(const QTemporaryDir &dossier, const QByteArray &carte, const QString &uuid);

// A MariaDB server of the test program's own, in a temporary directory, for
// tests that stop and start it while the service runs; the CTest fixture's
// server is never touched.
class ServeurPrive
{
public:
    ServeurPrive() = default;
    ~ServeurPrive() { finir(); }
    ServeurPrive(const ServeurPrive &) = delete;
    ServeurPrive &operator=(const ServeurPrive &) = delete;

    // Starts the server, points the client library (MYSQL_UNIX_PORT) at it and
    // prepares the database `nom` there (preparer). Gives an error text,
    // empty on success.
    QString demarrer(const QString &nom);
    // Stop and start again; each serves events while it waits, so that a
    // server of the test goes on answering meanwhile. Give an error text.
    QString arreter();
    QString relancer();
    // Stops the server's process where it stands (SIGSTOP) or lets it go on
    // (SIGCONT): a server that holds its connections and answers nothing.
    // Gives an error text.
    QString suspendre(bool suspendu);
    // Closes the service's connection, stops the server and points the
    // client library back where it was.
    void finir();

private:
    QTemporaryDir dossier_{QStringLiteral("/tmp/tidewell-prive-XXXXXX")};
    QByteArray ancienSocket_;
    bool demarre_ = false;
};

// Runs the mariadb command-line client as root on the private server with
// `sql` as its input.
QString client_mariadb(const QString &sql, const QString &base = {});

// Every row of TB_Systeme as "Nom=Valeur" (NULL written out), by name: what a
// request left there.
QStringList lignes_systeme();

// A table Journal_ecritures and triggers that record there every update of
// TB_Circuits ("circuit <key> <New_consigne> <Old_consigne>
// <Validation_cdes_events>") and of TB_Systeme ("<Nom>=<Valeur>"), in order,
// so that a test sees what a request wrote, how often, and that a refusal
// wrote nothing. Gives an error text, empty on success.
QString creer_journal_ecritures();
QString vider_journal_ecritures();
// The recorded writes, in order.
QStringList ecritures();

// A fault of the database for the length of a scope: `casse` runs at once and
// `reparation` at the end of the scope, failed test or not, when `casse`
// succeeded.
class PanneBdd
{
public:
    PanneBdd(const QString &casse, const QString &reparation);
    PanneBdd(PanneBdd &&autre) noexcept;
    ~PanneBdd() { reparer(); }
    PanneBdd(const PanneBdd &) = delete;
    PanneBdd &operator=(const PanneBdd &) = delete;
    PanneBdd &operator=(PanneBdd &&) = delete;

    // Error text of `casse`, empty when the fault is in place.
    const QString &erreur() const { return erreur_; }
    // Ends the fault before the scope does; gives the error text of
    // `reparation` (empty on success, or when there is nothing to undo).
    QString reparer();

private:
    QString reparation_;   // emptied once run
    QString erreur_;
};

// `table` renamed away, so the statements that read it fail with the SQL
// module's "doesn't exist" text naming it.
PanneBdd table_absente(const QString &table);

// Leaves the service's connection unable to re-open while it lives, as with
// the server down (debrancher_service); reconnects it at the end of the scope.
class ConnexionCoupee
{
public:
    ConnexionCoupee() { debrancher_service(); }
    ~ConnexionCoupee() { reconnecter(); }
    ConnexionCoupee(const ConnexionCoupee &) = delete;
    ConnexionCoupee &operator=(const ConnexionCoupee &) = delete;

    // Reconnects before the scope ends; gives an error text, empty on success.
    QString reconnecter();

private:
    bool coupee_ = true;
};

} // namespace base_test

// Fails the test with the SQL module's text when the statement fails.
#define VERIFIER_SQL(sql)                                                  \
    do {                                                                   \
        const QString erreurSql_ = base_test::executer(sql);               \
        QVERIFY2(erreurSql_.isEmpty(), qPrintable(erreurSql_));            \
    } while (false)
