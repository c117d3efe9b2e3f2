#include "db/controle_tables.h"

#include "db/changements.h"
#include "db/fil_bdd.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <utility>

QString sql_controle_tables(const QStringList &tables)
{
    return QStringLiteral("CHECKSUM TABLE ") + tables.join(QStringLiteral(", "));
}

ControleTables::ControleTables(Changements &hub, QStringList tables, std::chrono::milliseconds intervalle,
                               QObject *parent)
    : QObject(parent), changements(&hub), tables(std::move(tables))
{
    minuterie.setInterval(intervalle);
    connect(&minuterie, &QTimer::timeout, this, [this] { controler(); });
    const QPointer<ControleTables> controle(this);
    hub.sur_etat([controle](bool actif) {
        if (controle)
            controle->apres_etat(actif);
    });
    if (hub.actif())
        apres_etat(true);
}

void ControleTables::apres_etat(bool actif)
{
    ++numero;
    sommes.clear();
    enCours = false;
    sommeInitiale = actif;
    if (!actif) {
        minuterie.stop();
        return;
    }
    minuterie.start();
    controler();
}

void ControleTables::controler()
{
    if (enCours || !changements || !changements->actif())
        return;
    enCours = true;
    ++controlesFaits;
    const QString sql = sql_controle_tables(tables);
    const quint64 depart = numero;
    const bool initiale = std::exchange(sommeInitiale, false);
    const QPointer<ControleTables> controle(this);
    // On the database thread, in turn with the reads: the first sum is
    // taken before the reads asked after it.
    sur_fil_bdd<QHash<QString, QString>>(
        this,
        [sql] {
            QHash<QString, QString> lues;
            QSqlDatabase db = QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false);
            // Not in reach, or behind a stall: the feed's reads find the
            // outage and read everything again when it ends; nothing to
            // compare here.
            if (!db.isOpen() || echec_a_reprendre())
                return lues;
            QSqlQuery requete(db);
            if (!requete.exec(sql)) {
                // The jobs queued behind a stalled sum fail with it, as
                // behind any statement.
                noter_echec_bdd(requete.lastError().nativeErrorCode(), requete.lastError().text());
                return lues;
            }
            while (requete.next()) {
                // "base.table", and a null sum for a table that is gone.
                const QString nom = requete.value(0).toString().section(QLatin1Char('.'), -1);
                lues.insert(nom, requete.value(1).isNull() ? QString() : requete.value(1).toString());
            }
            return lues;
        },
        [controle, depart, initiale](QHash<QString, QString> lues) {
            if (controle)
                controle->recevoir(lues, depart, initiale);
        });
}

void ControleTables::recevoir(const QHash<QString, QString> &lues, quint64 numeroDepart, bool initiale)
{
    if (numeroDepart != numero)
        return;
    enCours = false;
    if (lues.isEmpty() || !changements)
        return;
    QSet<QString> changees;
    for (auto somme = lues.cbegin(); somme != lues.cend(); ++somme) {
        // A first sum taken after the start's re-read (the one before it
        // failed): what changed in between is not known.
        if (sommes.isEmpty() ? !initiale : sommes.value(somme.key()) != somme.value())
            changees.insert(somme.key());
    }
    sommes = lues;
    if (!changees.isEmpty())
        changements->signaler(changees);
}
