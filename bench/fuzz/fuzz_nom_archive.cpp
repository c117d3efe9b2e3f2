// The archive-name check, the only gate between a client's text and the file
// system: what it lets through is a bare name of the documented shape, and it
// agrees with a plain character-by-character reading of that shape.
#include "archives/archives.h"
#include "exiger.h"

namespace {

bool hexa(QChar c)
{
    return chiffre_ascii(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// 12 hex, "_", 6 digits, "_", 6 digits, "_", 16 hex, ".sql.gz.enc".
bool forme_attendue(const QString &nom)
{
    if (nom.size() != 54)
        return false;
    for (qsizetype i = 0; i < 54; ++i) {
        const QChar c = nom[i];
        bool bon = false;
        if (i < 12 || (i >= 27 && i < 43))
            bon = hexa(c);
        else if (i == 12 || i == 19 || i == 26)
            bon = c == QLatin1Char('_');
        else if (i < 26)
            bon = chiffre_ascii(c);
        else
            bon = c == QLatin1Char(".sql.gz.enc"[i - 43]);
        if (!bon)
            return false;
    }
    return true;
}

void verifier(const QString &nom)
{
    const bool valide = nom_archive_est_valide(nom);
    EXIGER(valide == forme_attendue(nom));
    if (valide) {
        EXIGER(nom.size() == 54);
        EXIGER(!nom.contains(QLatin1Char('/')) && !nom.contains(QLatin1Char('\\')));
        EXIGER(!nom.contains(QLatin1String("..")));
        EXIGER(nom.toUtf8() == nom.toLatin1()); // plain ASCII
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    verifier(texte_entree(donnees, taille));
    // The same bytes read one per character, as a percent-decoded path can give them.
    verifier(QString::fromLatin1(reinterpret_cast<const char *>(donnees), qsizetype(taille)));
    return 0;
}
