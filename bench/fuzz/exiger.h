#pragma once

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstdlib>

// A property that must hold for every input: when it does not, the harness
// stops as on a crash, so that libFuzzer keeps the input.
#define EXIGER(condition)                                                                                  \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            std::fprintf(stderr, "property violated (%s:%d): %s\n", __FILE__, __LINE__, #condition);       \
            std::abort();                                                                                  \
        }                                                                                                  \
    } while (false)

inline QString texte_entree(const uint8_t *donnees, size_t taille)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(donnees), qsizetype(taille));
}

inline bool chiffre_ascii(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}
