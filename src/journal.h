#pragma once

#include <QString>
#include <QStringView>

// `texte`, which comes from a client (a path, a name, a label), as it may be
// written into a log line: a control character cannot end the line or forge
// another one. Line feed, carriage return and tab become \n, \r and \t,
// another control character \xHH (or \u{HHHH} past 0xff), and the backslash
// itself \\, so that the written text reads back without doubt.
QString texte_journal(QStringView texte);
