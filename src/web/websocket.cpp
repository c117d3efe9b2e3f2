/*
 * Decides a WebSocket upgrade from the Connection and Upgrade values. The request overload only
 * fetches those two headers and passes them to the view overload.
 */
#include "web/websocket.h"

bool est_mise_a_niveau_websocket(QByteArrayView connexion, QByteArrayView upgrade)
{
    return connexion.toByteArray().toLower().contains("upgrade")
        && upgrade.compare(QByteArrayView("websocket"), Qt::CaseInsensitive) == 0;
}

bool est_mise_a_niveau_websocket(const QHttpServerRequest &requete)
{
    return est_mise_a_niveau_websocket(requete.value(QByteArrayLiteral("Connection")),
                                       requete.value(QByteArrayLiteral("Upgrade")));
}
