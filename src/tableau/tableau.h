#pragma once

#include <QByteArray>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QString>

// The dashboard served to a browser: its own HTML, CSS and JavaScript files,
// compiled into the binary as Qt resources under ":/tableau", and the chart
// library of Debian's libjs-chart.js, read from the system at run time. None
// of them needs a token: the page asks for one when the API answers 401.
//
// Each file goes out with its content type and an ETag (a hash of its bytes);
// a request whose If-None-Match names that tag gets 304 without a body.
// "Cache-Control: no-cache" lets the browser keep a file but makes it ask
// again each time, so a new version of the service is seen at once. Text
// files go out gzip'd to a browser whose Accept-Encoding takes gzip, under a
// tag of their own ("<tag>-gz"), with "Vary: Accept-Encoding".

// Where libjs-chart.js installs the library.
inline const QString REPERTOIRE_CHART_JS = QStringLiteral("/usr/share/javascript/chart.js");

// "/" and "/tableau": 302 to "/tableau/".
QHttpServerResponse rediriger_tableau(const QHttpServerRequest &requete);

// "/tableau/": the page itself (index.html).
QHttpServerResponse servir_index_tableau(const QHttpServerRequest &requete);

// "/tableau/<nom>": one of the compiled-in files, 404 for any other name.
QHttpServerResponse servir_fichier_tableau(const QString &nom, const QHttpServerRequest &requete);

// "/tableau/chart.js": the library's minified build found in `repertoire`
// (read again when the file changes), 404 when the package is not installed.
QHttpServerResponse servir_chart_js(const QString &repertoire, const QHttpServerRequest &requete);

// The strong tag of `octets`, quotes included.
QByteArray etiquette_entite(const QByteArray &octets);

// Whether the If-None-Match header of `requete` names `etiquette` ("*", a
// list, and weak forms W/"..." included).
bool etiquette_connue(const QHttpServerRequest &requete, const QByteArray &etiquette);
