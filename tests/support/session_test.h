#pragma once

#include "base_test.h"
#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "http_test.h"

#include <QSqlQuery>
#include <QString>

// Helpers for the element views' tests, which need the service session's
// clock held still and a connection that fails on demand.
namespace session_test {

// 2026-01-01 00:00:00 UTC: the instant the tests freeze the service session at.
inline constexpr qint64 INSTANT_FIGE = 1767225600;
inline const QString DATE_FIGEE = QStringLiteral("2026-01-01 00:00:00");

// Holds UNIX_TIMESTAMP() of the service's own session (the default
// connection) at INSTANT_FIGE + `decalage` seconds, so bus-value ages are
// exact; a negative `decalage` lets the clock run again.
inline bool figer_horloge(qint64 decalage)
{
    // The session is the database thread's.
    return attendre_fil_bdd<bool>([decalage] {
        QSqlQuery requete;
        return requete.exec(decalage < 0 ? QStringLiteral("SET timestamp = DEFAULT")
                                         : QStringLiteral("SET timestamp = %1").arg(INSTANT_FIGE + decalage));
    });
}

// Requests `cible` with the service's connection cut: empty when the
// connection check logged its warning and critical lines first and the
// request was answered 500 with the driver's text.
inline QString ecart_connexion_coupee(ServeurTest &serveur, const QByteArray &cible)
{
    const base_test::ConnexionCoupee coupee;
    CaptureJournal journal;
    const ReponseHttp reponse = serveur.requete("GET", cible);
    // The SQL module may add lines of its own after the check's two.
    const QList<std::pair<QtMsgType, QString>> messages = journal.messages();
    if (messages.size() < 2
        || messages[0] != std::pair{QtWarningMsg, QStringLiteral("Connexion MariaDB perdue, tentative de reconnexion...")}
        || messages[1].first != QtCriticalMsg)
        return QStringLiteral("lignes du contrôle de connexion absentes");
    return ecart_erreur_sql(reponse, QStringLiteral("erreur"), {QStringLiteral("Can't connect")});
}

} // namespace session_test
