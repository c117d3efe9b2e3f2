#pragma once

#include <QString>
#include <optional>

// `texte` read as a base-10 32-bit integer by QString::toInt (optional sign,
// white space around it), or nothing. toInt stops at a NUL character and
// would read "2\0abc" as 2: a text holding one is refused.
inline std::optional<int> entier_decimal(const QString &texte)
{
    if (texte.contains(QChar::Null))
        return std::nullopt;
    bool ok = false;
    const int valeur = texte.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return valeur;
}
