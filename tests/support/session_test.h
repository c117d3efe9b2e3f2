#pragma once

#include "base_test.h"
#include "db/connexion.h"
#include "http_test.h"

#include <QJsonObject>
#include <QSqlDatabase>

#include <QSqlQuery>
#include <QString>

// Helpers for the element views' tests, which need the service session's
// clock held still and statements that fail on demand.
namespace session_test {

// 2026-01-01 00:00:00 UTC: the instant the tests freeze the service session at.
inline constexpr qint64 INSTANT_FIGE = 1767225600;
inline const QString DATE_FIGEE = QStringLiteral("2026-01-01 00:00:00");

// Holds UNIX_TIMESTAMP() of the service's own session (the default
// connection) at INSTANT_FIGE + `decalage` seconds, so bus-value ages are
// exact; a negative `decalage` lets the clock run again.
inline bool figer_horloge(qint64 decalage)
{
    QSqlQuery requete;
    return requete.exec(decalage < 0 ? QStringLiteral("SET timestamp = DEFAULT")
                                     : QStringLiteral("SET timestamp = %1").arg(INSTANT_FIGE + decalage));
}

// Leaves the service's connection unable to re-open while it lives, as with
// the server down; reconnects it at the end of the scope.
class ConnexionCoupee
{
public:
    ConnexionCoupee() { base_test::debrancher_service(); }
    ~ConnexionCoupee() { base_test::connecter_service(); }
    ConnexionCoupee(const ConnexionCoupee &) = delete;
    ConnexionCoupee &operator=(const ConnexionCoupee &) = delete;
};

// What is wrong with the answer to a request that a failed statement must
// stop: empty when it is 500 with exactly "status" "erreur" and a "message"
// (the SQL module's text) that contains `extrait`.
inline QString ecart_erreur_sql(const ReponseHttp &reponse, const QString &extrait)
{
    const QJsonObject corps = reponse.json();
    const bool attendue = reponse.statut == 500
        && corps.keys() == QStringList{QStringLiteral("message"), QStringLiteral("status")}
        && corps.value(QStringLiteral("status")).toString() == QStringLiteral("erreur")
        && corps.value(QStringLiteral("message")).toString().contains(extrait);
    if (attendue)
        return {};
    return QStringLiteral("attendu 500 avec \"%1\", reçu %2 %3").arg(extrait).arg(reponse.statut).arg(QString::fromUtf8(reponse.corps));
}

// Requests `cible` with the service's connection cut: empty when the
// connection check logged its warning and critical lines first and the
// request was answered 500 with the driver's text.
inline QString ecart_connexion_coupee(ServeurTest &serveur, const QByteArray &cible)
{
    const ConnexionCoupee coupee;
    CaptureJournal journal;
    const ReponseHttp reponse = serveur.requete("GET", cible);
    // The SQL module may add lines of its own after the check's two.
    const QList<std::pair<QtMsgType, QString>> messages = journal.messages();
    if (messages.size() < 2
        || messages[0] != std::pair{QtWarningMsg, QStringLiteral("Connexion MariaDB perdue, tentative de reconnexion...")}
        || messages[1].first != QtCriticalMsg)
        return QStringLiteral("lignes du contrôle de connexion absentes");
    return ecart_erreur_sql(reponse, QStringLiteral("Can't connect"));
}

} // namespace session_test
