#include "web/json.h"

#include <QLocale>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr std::string_view SEPARATEUR = ",\n";

// A writer's first buffer: most answers fit in it without growing.
constexpr qsizetype RESERVATION = 4096;

char chiffre_hex(unsigned valeur)
{
    return "0123456789abcdef"[valeur & 0xf];
}

char *echapper_u(char *p, char16_t unite)
{
    *p++ = '\\';
    *p++ = 'u';
    *p++ = chiffre_hex(unite >> 12);
    *p++ = chiffre_hex(unite >> 8);
    *p++ = chiffre_hex(unite >> 4);
    *p++ = chiffre_hex(unite);
    return p;
}

} // namespace

EcrivainJson::EcrivainJson()
{
    octets.reserve(RESERVATION);
    octets.append("{\n");
    pile.push_back({});
}

void EcrivainJson::indenter(qsizetype profondeur)
{
    octets.append(4 * profondeur, ' ');
}

char *EcrivainJson::reserver(qsizetype taille)
{
    // Long answers are written piece by piece: one growth check per piece
    // instead of one per byte.
    const qsizetype avant = octets.size();
    octets.resize(avant + taille);
    return octets.data() + avant;
}

void EcrivainJson::rendre(const char *fin)
{
    octets.truncate(fin - octets.constData());
}

EcrivainJson &EcrivainJson::cle(std::string_view cle)
{
    Niveau &niveau = pile.back();
    Q_ASSERT(niveau.objet);
    const bool premier = niveau.nombre++ == 0;
    if (!niveau.membres.isEmpty() && !(niveau.membres.back().cle < cle)) {
        Q_ASSERT(niveau.membres.back().cle != cle);
        niveau.enOrdre = false;
    }
    const qsizetype indentation = 4 * qsizetype(pile.size());
    char *p = reserver(qsizetype(SEPARATEUR.size()) + indentation + qsizetype(cle.size()) + 4);
    if (!premier)
        p = std::copy(SEPARATEUR.begin(), SEPARATEUR.end(), p);
    niveau.membres.append({cle, p - octets.constData()});
    p = std::fill_n(p, indentation, ' ');
    *p++ = '"';
    p = std::copy(cle.begin(), cle.end(), p);
    p = std::copy_n("\": ", 3, p);
    rendre(p);
    return *this;
}

void EcrivainJson::avant_valeur()
{
    // A member's value follows its key on the same line; an array element
    // starts a line of its own.
    Niveau &niveau = pile.back();
    if (niveau.objet)
        return;
    const qsizetype indentation = 4 * qsizetype(pile.size());
    char *p = reserver(qsizetype(SEPARATEUR.size()) + indentation);
    if (niveau.nombre++ > 0)
        p = std::copy(SEPARATEUR.begin(), SEPARATEUR.end(), p);
    rendre(std::fill_n(p, indentation, ' '));
}

void EcrivainJson::valeur(qint64 entier)
{
    avant_valeur();
    char *p = reserver(20);
    rendre(std::to_chars(p, p + 20, entier).ptr);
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
    // At most six bytes per UTF-16 unit (\uXXXX), two for the quotes.
    char *p = reserver(6 * texte.size() + 2);
    *p++ = '"';
    const char16_t *courant = texte.utf16();
    const char16_t *const fin = courant + texte.size();
    while (courant != fin) {
        const char16_t unite = *courant++;
        if (unite < 0x80) {
            switch (unite) {
            case u'"': p = std::copy_n("\\\"", 2, p); break;
            case u'\\': p = std::copy_n("\\\\", 2, p); break;
            case u'\b': p = std::copy_n("\\b", 2, p); break;
            case u'\f': p = std::copy_n("\\f", 2, p); break;
            case u'\n': p = std::copy_n("\\n", 2, p); break;
            case u'\r': p = std::copy_n("\\r", 2, p); break;
            case u'\t': p = std::copy_n("\\t", 2, p); break;
            default:
                if (unite < 0x20)
                    p = echapper_u(p, unite);
                else
                    *p++ = char(unite);
            }
        } else if (unite < 0x800) {
            *p++ = char(0xc0 | (unite >> 6));
            *p++ = char(0x80 | (unite & 0x3f));
        } else if (unite < 0xd800 || unite > 0xdfff) {
            *p++ = char(0xe0 | (unite >> 12));
            *p++ = char(0x80 | ((unite >> 6) & 0x3f));
            *p++ = char(0x80 | (unite & 0x3f));
        } else if (unite < 0xdc00 && courant != fin && *courant >= 0xdc00 && *courant <= 0xdfff) {
            const char32_t point = 0x10000 + ((char32_t(unite) - 0xd800) << 10) + (char32_t(*courant++) - 0xdc00);
            *p++ = char(0xf0 | (point >> 18));
            *p++ = char(0x80 | ((point >> 12) & 0x3f));
            *p++ = char(0x80 | ((point >> 6) & 0x3f));
            *p++ = char(0x80 | (point & 0x3f));
        } else {
            // A surrogate without its pair has no UTF-8 form.
            p = echapper_u(p, unite);
        }
    }
    *p++ = '"';
    rendre(p);
}

void EcrivainJson::document(QByteArrayView objet)
{
    Q_ASSERT(objet.startsWith('{') && objet.endsWith("}\n"));
    avant_valeur();
    // Every line feed of a written document is one of its own line breaks:
    // texts carry theirs escaped. Each line after the first moves right by
    // this depth's indentation; the final line feed is left out.
    objet.chop(1);
    const qsizetype indentation = 4 * qsizetype(pile.size());
    const qsizetype sauts = std::count(objet.begin(), objet.end(), '\n');
    char *p = reserver(objet.size() + sauts * indentation);
    const char *courant = objet.data();
    const char *const fin = courant + objet.size();
    while (const char *saut = static_cast<const char *>(std::memchr(courant, '\n', size_t(fin - courant)))) {
        p = std::copy(courant, saut + 1, p);
        p = std::fill_n(p, indentation, ' ');
        courant = saut + 1;
    }
    rendre(std::copy(courant, fin, p));
}

void EcrivainJson::prevoir(qsizetype taille)
{
    octets.reserve(octets.size() + taille);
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
    // The builders of lists write each object with a writer of its own and
    // keep it (the live feed as its last value). Left in its writer's 4 KiB,
    // each held a page of its own: 1,000 alerts made 4 MB, which the
    // allocator gave back to the system after each answer and which the next
    // one faulted in again, page by page, at several times the cost of
    // writing them.
    if (octets.size() < RESERVATION)
        return QByteArray(octets.constData(), octets.size());
    return std::move(octets);
}
