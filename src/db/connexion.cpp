#include "db/connexion.h"

#include "db/fil_bdd.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtGlobal>

namespace {

QString variable_environnement(const char *nom, const QString &defaut = {})
{
    return qEnvironmentVariableIsSet(nom) ? qEnvironmentVariable(nom) : defaut;
}

} // namespace

Resultat<ParametresBdd> lire_parametres_bdd()
{
    ParametresBdd parametres;
    parametres.hote = variable_environnement("TIDEWELL_DB_HOST", QStringLiteral("localhost"));
    parametres.nom = variable_environnement("TIDEWELL_DB_NAME", QStringLiteral("tidewell"));
    parametres.utilisateur = variable_environnement("TIDEWELL_DB_USER");
    parametres.motDePasse = variable_environnement("TIDEWELL_DB_PASSWORD");

    const QString fichier = variable_environnement("TIDEWELL_DB_PASSWORD_FILE");
    if (!fichier.isEmpty()) {
        QFile f(fichier);
        if (!f.open(QIODevice::ReadOnly))
            return Echec{QStringLiteral("%1: %2").arg(fichier, f.errorString())};
        QByteArray contenu = f.readAll();
        while (contenu.endsWith('\n') || contenu.endsWith('\r'))
            contenu.chop(1);
        parametres.motDePasse = QString::fromUtf8(contenu);
    }
    return parametres;
}

void configurer_connexion_bdd(const ParametresBdd &parametres)
{
    // No port: the driver's default applies. The client library must not
    // reconnect behind our back (the session settings would silently be
    // lost), and must not wait on a stalled server without end.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"));
    db.setHostName(parametres.hote);
    db.setDatabaseName(parametres.nom);
    db.setUserName(parametres.utilisateur);
    db.setPassword(parametres.motDePasse);
    db.setConnectOptions(OPTIONS_CLIENT_BDD);
}

Resultat<> ouvrir_connexion_bdd(QSqlDatabase &db)
{
    if (!db.open()) {
        noter_echec_bdd(db.lastError().nativeErrorCode(), db.lastError().text());
        return Echec{db.lastError().text()};
    }
    for (const QString &reglage : {SQL_SESSION_UTC, SQL_SESSION_DELAIS}) {
        QSqlQuery session(db);
        if (!session.exec(reglage)) {
            const QString texte = session.lastError().text();
            db.close();
            return Echec{texte};
        }
    }
    return {};
}

Resultat<> retablir_connexion_bdd()
{
    QSqlDatabase db = QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false);
    // Behind a stall this job has waited for long enough: it fails as the
    // job before it did, without trying again.
    if (const std::optional<QString> echec = echec_a_reprendre())
        return Echec{*echec};
    // A connection left closed by an earlier failed re-opening goes through
    // the logged re-opening below, so that the log says when the server came
    // back after an outage.
    if (db.isOpen()) {
        QSqlQuery sonde(db);
        if (sonde.exec(QStringLiteral("SELECT 1")))
            return {};
        noter_echec_bdd(sonde.lastError().nativeErrorCode(), sonde.lastError().text());
    }

    qWarning("Connexion MariaDB perdue, tentative de reconnexion...");
    db.close();
    const Resultat<> ouverte = ouvrir_connexion_bdd(db);
    if (ouverte)
        qInfo("Reconnexion MariaDB réussie.");
    else
        qCritical("%s", qUtf8Printable(QStringLiteral("Reconnexion MariaDB échouée : \"%1\"").arg(ouverte.echec())));
    return ouverte;
}
