/*
 * Escapes a client text one UTF-16 unit at a time: the switch handles the four characters with
 * short escapes and skips the rest of the loop, other control units become hex escapes, and every
 * other unit is copied unchanged.
 */
#include "journal.h"

QString texte_journal(QStringView texte)
{
    QString sortie;
    sortie.reserve(texte.size());
    for (const QChar c : texte) {
        const char16_t code = c.unicode();
        switch (code) {
        case u'\\':
            sortie += QLatin1StringView("\\\\");
            continue;
        case u'\n':
            sortie += QLatin1StringView("\\n");
            continue;
        case u'\r':
            sortie += QLatin1StringView("\\r");
            continue;
        case u'\t':
            sortie += QLatin1StringView("\\t");
            continue;
        default:
            break;
        }
        // C0, DEL and C1, and the line and paragraph separators.
        if (code < 0x20 || (code >= 0x7f && code < 0xa0))
            sortie += QStringLiteral("\\x%1").arg(int(code), 2, 16, QLatin1Char('0'));
        else if (code == 0x2028 || code == 0x2029)
            sortie += QStringLiteral("\\u{%1}").arg(int(code), 4, 16, QLatin1Char('0'));
        else
            sortie += c;
    }
    return sortie;
}
