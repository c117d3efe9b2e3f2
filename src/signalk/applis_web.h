#pragma once

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QString>
#include <QStringList>

// The Signal K web apps installed beside the service, served as Signal K
// servers serve them: every npm package with the "signalk-webapp" keyword
// under the apps directory (an npm prefix: <dir>/node_modules/<name> or
// <dir>/node_modules/@scope/<name>) is served at "/<name>/" from its
// "public" folder, and listed at GET /skServer/webapps.
//
// The directory is read at start, then again at a request that finds it
// changed (its node_modules, a scope folder or npm's .package-lock.json has
// another modification time): "npm install --prefix <dir> <app>" while the
// service runs is seen at the next request, without a restart. An app's
// files themselves are read at each request.
//
// Nothing outside an app's public folder is served: a path with "..", a
// dot-file, an encoded slash or a backslash, a link that leads out of the
// folder, a package folder that is a link out of the apps directory, or
// anything but a regular file is answered 404 without being read.

// Where the Debian package creates the apps directory.
inline const QString REPERTOIRE_APPLIS_DEFAUT = QStringLiteral("/var/lib/tidewell-api/webapps");

// The first path segments of the route table's own paths: a package of one
// of these names would be hidden by the routes, or would hide some of their
// paths, and is not served.
inline const QStringList SEGMENTS_RESERVES = {
    QStringLiteral("ping"),    QStringLiteral("elements"), QStringLiteral("mesures"),  QStringLiteral("energie"),
    QStringLiteral("alertes"), QStringLiteral("archives"), QStringLiteral("signalk"),  QStringLiteral("tableau"),
    QStringLiteral("flux"),    QStringLiteral("skServer"), QStringLiteral("plugins"),
};

// TIDEWELL_WEBAPPS_DIR, or REPERTOIRE_APPLIS_DEFAUT when unset or empty.
QString lire_repertoire_applis();

// Takes `repertoire` as the apps directory and reads it now (main at start,
// the tests with their own folder). Until it is called, the directory is
// lire_repertoire_applis()'s, read at the first request.
void configurer_applis_web(const QString &repertoire);

// GET /skServer/webapps: the package.json of every app served, whole, in a
// compact array, as the Signal K answers are: @signalk's first, then by name,
// as the reference server lists them.
QHttpServerResponse lister_applis_web(const QHttpServerRequest &requete);

// Any request that no route takes: a GET or HEAD under an app's path gets the
// app's file ("/<name>/" its index.html, "/<name>" a 301 to "/<name>/"), an
// unknown file under it 404; every other request gets the router's own
// empty 404, as before there were apps.
void servir_appli_web(const QHttpServerRequest &requete, QHttpServerResponder &&repondeur);
