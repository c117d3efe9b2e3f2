#include "web/json.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

namespace {

constexpr std::string_view SEPARATEUR = ",\n";

char chiffre_hex(unsigned valeur)
{
    return "0123456789abcdef"[valeur & 0xf];
}

void echapper_u(QByteArray &octets, char16_t unite)
{
    const char echappement[] = {'\\', 'u', chiffre_hex(unite >> 12), chiffre_hex(unite >> 8),
                                chiffre_hex(unite >> 4), chiffre_hex(unite)};
    octets.append(echappement, sizeof echappement);
}

} // namespace

EcrivainJson::EcrivainJson()
{
    octets.reserve(4096);
    octets.append("{\n");
    pile.push_back({});
}

void EcrivainJson::indenter(qsizetype profondeur)
{
    octets.append(4 * profondeur, ' ');
}

EcrivainJson &EcrivainJson::cle(std::string_view cle)
{
    Niveau &niveau = pile.back();
    Q_ASSERT(niveau.objet);
    if (niveau.nombre++ > 0)
        octets.append(SEPARATEUR.data(), qsizetype(SEPARATEUR.size()));
    if (!niveau.membres.isEmpty() && !(niveau.membres.back().cle < cle)) {
        Q_ASSERT(niveau.membres.back().cle != cle);
        niveau.enOrdre = false;
    }
    niveau.membres.append({cle, octets.size()});
    indenter(qsizetype(pile.size()));
    octets.append('"');
    octets.append(cle.data(), qsizetype(cle.size()));
    octets.append("\": ");
    return *this;
}

void EcrivainJson::avant_valeur()
{
    // A member's value follows its key on the same line; an array element
    // starts a line of its own.
    Niveau &niveau = pile.back();
    if (niveau.objet)
        return;
    if (niveau.nombre++ > 0)
        octets.append(SEPARATEUR.data(), qsizetype(SEPARATEUR.size()));
    indenter(qsizetype(pile.size()));
}

void EcrivainJson::valeur(qint64 entier)
{
    avant_valeur();
    octets.append(QByteArray::number(entier));
}

void EcrivainJson::valeur(double reel)
{
    // QJsonValue keeps a whole double it can hold exactly in 53 bits as an
    // integer (-0 included), and writes the others in their shortest form.
    constexpr double LIMITE_ENTIERE = 9007199254740992.0; // 2^53
    if (std::isfinite(reel) && std::trunc(reel) == reel && std::fabs(reel) <= LIMITE_ENTIERE) {
        valeur(qint64(reel));
        return;
    }
    avant_valeur();
    if (std::isfinite(reel))
        octets.append(QByteArray::number(reel, 'g', QLocale::FloatingPointShortest));
    else
        octets.append("null");
}

void EcrivainJson::valeur(bool booleen)
{
    avant_valeur();
    octets.append(booleen ? "true" : "false");
}

void EcrivainJson::valeur(std::nullptr_t)
{
    avant_valeur();
    octets.append("null");
}

void EcrivainJson::valeur(QLatin1StringView texte)
{
    valeur(QStringView(QString(texte)));
}

void EcrivainJson::valeur(QStringView texte)
{
    avant_valeur();
    octets.append('"');
    const char16_t *courant = texte.utf16();
    const char16_t *const fin = courant + texte.size();
    while (courant != fin) {
        const char16_t unite = *courant++;
        if (unite < 0x80) {
            switch (unite) {
            case u'"': octets.append("\\\""); break;
            case u'\\': octets.append("\\\\"); break;
            case u'\b': octets.append("\\b"); break;
            case u'\f': octets.append("\\f"); break;
            case u'\n': octets.append("\\n"); break;
            case u'\r': octets.append("\\r"); break;
            case u'\t': octets.append("\\t"); break;
            default:
                if (unite < 0x20)
                    echapper_u(octets, unite);
                else
                    octets.append(char(unite));
            }
        } else if (unite < 0x800) {
            const char utf8[] = {char(0xc0 | (unite >> 6)), char(0x80 | (unite & 0x3f))};
            octets.append(utf8, sizeof utf8);
        } else if (unite < 0xd800 || unite > 0xdfff) {
            const char utf8[] = {char(0xe0 | (unite >> 12)), char(0x80 | ((unite >> 6) & 0x3f)),
                                 char(0x80 | (unite & 0x3f))};
            octets.append(utf8, sizeof utf8);
        } else if (unite < 0xdc00 && courant != fin && *courant >= 0xdc00 && *courant <= 0xdfff) {
            const char32_t point = 0x10000 + ((char32_t(unite) - 0xd800) << 10) + (char32_t(*courant++) - 0xdc00);
            const char utf8[] = {char(0xf0 | (point >> 18)), char(0x80 | ((point >> 12) & 0x3f)),
                                 char(0x80 | ((point >> 6) & 0x3f)), char(0x80 | (point & 0x3f))};
            octets.append(utf8, sizeof utf8);
        } else {
            // A surrogate without its pair has no UTF-8 form.
            echapper_u(octets, unite);
        }
    }
    octets.append('"');
}

void EcrivainJson::ouvrir(bool objet)
{
    avant_valeur();
    octets.append(objet ? "{\n" : "[\n");
    Niveau niveau;
    niveau.objet = objet;
    pile.push_back(std::move(niveau));
}

void EcrivainJson::fermer()
{
    Niveau &niveau = pile.back();
    if (niveau.objet && !niveau.enOrdre)
        ordonner(niveau);
    const bool objet = niveau.objet;
    if (niveau.nombre > 0)
        octets.append('\n');
    pile.pop_back();
    indenter(qsizetype(pile.size()));
    octets.append(objet ? '}' : ']');
}

void EcrivainJson::ordonner(Niveau &niveau)
{
    // Each member's text runs from its line's start to the separator before
    // the next one; the members are written again in key order, whole.
    struct Texte
    {
        std::string_view cle;
        QByteArray octets;
    };
    std::vector<Texte> textes;
    textes.reserve(size_t(niveau.membres.size()));
    for (qsizetype i = 0; i < niveau.membres.size(); ++i) {
        const qsizetype debut = niveau.membres[i].debut;
        const qsizetype fin = i + 1 < niveau.membres.size()
            ? niveau.membres[i + 1].debut - qsizetype(SEPARATEUR.size())
            : octets.size();
        textes.push_back({niveau.membres[i].cle, octets.mid(debut, fin - debut)});
    }
    std::stable_sort(textes.begin(), textes.end(), [](const Texte &a, const Texte &b) { return a.cle < b.cle; });
    octets.truncate(niveau.membres.front().debut);
    for (size_t i = 0; i < textes.size(); ++i) {
        if (i > 0)
            octets.append(SEPARATEUR.data(), qsizetype(SEPARATEUR.size()));
        octets.append(textes[i].octets);
    }
}

void EcrivainJson::ouvrir_objet()
{
    ouvrir(true);
}

void EcrivainJson::fermer_objet()
{
    Q_ASSERT(pile.size() > 1 && pile.back().objet);
    fermer();
}

void EcrivainJson::ouvrir_tableau()
{
    ouvrir(false);
}

void EcrivainJson::fermer_tableau()
{
    Q_ASSERT(pile.size() > 1 && !pile.back().objet);
    fermer();
}

QByteArray EcrivainJson::terminer()
{
    Q_ASSERT(pile.size() == 1);
    fermer();
    octets.append('\n');
    return std::move(octets);
}
