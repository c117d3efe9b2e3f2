/*
 * Finds the earliest "Date" among the row images of a MySQL/MariaDB row binary log event.
 * `depuis_carte` turns one table map into a plan: for every column, either its fixed byte width or
 * the byte count of its length prefix, taken from the column types and the metadata bytes. It also
 * checks the date column against the `ColonneDate` from information_schema. `premiere_date` then
 * uses that plan on each rows event of the same table. Through `lire_image` it steps over every
 * present column by its width, and `lire_date` decodes only the date column. Any image it cannot
 * read for certain makes the whole event give no date.
 */
#include "db/dates_journal.h"

#include <QDate>
#include <QTime>

#include <mysql.h>

namespace {

// Bitmaps are least-significant-bit first: bit 9 is bit 1 of byte 1. Callers must make sure `bits`
// holds byte i/8.
bool bit(std::span<const unsigned char> bits, int i)
{
    return (bits[size_t(i) / 8] >> (i % 8)) & 1;
}

// Unsigned integers as the log stores them: lengths and old dates little-endian,
// the packed dates of the current formats big-endian.
quint64 petit_boutiste(std::span<const unsigned char> octets)
{
    quint64 valeur = 0;
    // Walks from the last byte so that it ends up highest: {0x34, 0x12} gives 0x1234.
    for (size_t i = octets.size(); i-- > 0;)
        valeur = valeur << 8 | octets[i];
    return valeur;
}

quint64 grand_boutiste(std::span<const unsigned char> octets)
{
    quint64 valeur = 0;
    // The first byte ends up highest: {0x12, 0x34} gives 0x1234.
    for (const unsigned char octet : octets)
        valeur = valeur << 8 | octet;
    return valeur;
}

// Bytes of a DECIMAL(precision, echelle) value: nine digits in four bytes,
// the rest of each part in as few as they need.
int taille_decimal(int precision, int echelle)
{
    static constexpr int OCTETS_CHIFFRES[10] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4};
    const int entiers = precision - echelle;
    // DECIMAL(10,2): 8 integer digits take OCTETS_CHIFFRES[8] = 4 bytes and 2 fractional digits
    // take 1, so 5 bytes. DECIMAL(20,5): 15 digits take 4 + 3 and 5 digits take 3, so 10 bytes.
    return entiers / 9 * 4 + OCTETS_CHIFFRES[entiers % 9] + echelle / 9 * 4 + OCTETS_CHIFFRES[echelle % 9];
}

// Microseconds of the fractional part that follows a packed date: two digits
// a byte, big-endian.
std::optional<int> microsecondes(std::span<const unsigned char> octets)
{
    // Each byte holds two digits, so n bytes are scaled up to millionths. One byte 0x32 = 50 gives
    // 500000 µs.
    static constexpr int ECHELLE[4] = {0, 10000, 100, 1};
    if (octets.size() > 3)
        return std::nullopt;
    const quint64 valeur = grand_boutiste(octets) * quint64(ECHELLE[octets.size()]);
    if (valeur >= 1000000)
        return std::nullopt;
    return int(valeur);
}

// A date of the calendar, or none for a zero or impossible one. The
// fraction is cut to the millisecond: earlier, never later.
std::optional<QDateTime> date_utc(quint64 annee, quint64 mois, quint64 jour, quint64 heure, quint64 minute,
                                  quint64 seconde, int micro)
{
    // Ranges are checked before the int casts. A zero month or day then fails `isValid`, so zero
    // dates give none.
    if (annee > 9999 || mois > 12 || jour > 31 || heure > 23 || minute > 59 || seconde > 59)
        return std::nullopt;
    const QDate date{int(annee), int(mois), int(jour)};
    // The integer division cuts 999999 µs to 999 ms, never rounding up.
    const QTime heureDuJour{int(heure), int(minute), int(seconde), micro / 1000};
    if (annee == 0 || !date.isValid() || !heureDuJour.isValid())
        return std::nullopt;
    return QDateTime(date, heureDuJour, Qt::UTC);
}

std::optional<QDateTime> depuis_epoque(quint64 secondes, int micro)
{
    // Zero is the zero date of TIMESTAMP, not 1970.
    if (secondes == 0)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(qint64(secondes), Qt::UTC).addMSecs(micro / 1000);
}

} // namespace

std::optional<PlanLignes> PlanLignes::depuis_carte(std::span<const unsigned char> types,
                                                   std::span<const unsigned char> metadonnees,
                                                   std::span<const unsigned char> nulles,
                                                   const ColonneDate &colonne)
{
    const size_t nombre = types.size();
    // The map must have the column count that information_schema gave, the date position must lie
    // inside it, and the NULL-allowed bitmap must cover every column.
    if (nombre == 0 || nombre != size_t(colonne.colonnes) || colonne.position < 0
        || size_t(colonne.position) >= nombre || nulles.size() < (nombre + 7) / 8)
        return std::nullopt;

    PlanLignes plan;
    plan.position_ = colonne.position;
    plan.colonnes_.reserve(qsizetype(nombre));
    size_t m = 0;
    // Metadata is consumed in column order, and each type takes a set number of bytes. Skipping or
    // misreading one would shift every later column. Comparing against size − m (m never exceeds
    // size) cannot underflow.
    const auto meta = [&](size_t n) -> std::optional<std::span<const unsigned char>> {
        if (n > metadonnees.size() - m)
            return std::nullopt;
        const auto lus = metadonnees.subspan(m, n);
        m += n;
        return lus;
    };
    // The fractional digits of a date or time of the current formats.
    const auto decimales = [&]() -> std::optional<int> {
        const auto octets = meta(1);
        // Fractional seconds have at most 6 digits.
        if (!octets || (*octets)[0] > 6)
            return std::nullopt;
        return int((*octets)[0]);
    };

    for (size_t i = 0; i < nombre; ++i) {
        Colonne c;
        c.type = types[i];
        // `fixe` is the width of a fixed-size value. `longueur` is the byte count of the prefix
        // that gives a variable value's length. A type not listed makes the whole map unreadable.
        switch (c.type) {
        case MYSQL_TYPE_NULL:
            break;
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_YEAR:
            c.fixe = 1;
            break;
        case MYSQL_TYPE_SHORT:
            c.fixe = 2;
            break;
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
        case MYSQL_TYPE_TIME:
            c.fixe = 3;
            break;
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_TIMESTAMP:
            c.fixe = 4;
            break;
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_DATETIME:
            c.fixe = 8;
            break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE: {
            const auto octets = meta(1);
            // The metadata byte must be the value's own width: 4 for FLOAT, 8 for DOUBLE.
            if (!octets || (*octets)[0] != (c.type == MYSQL_TYPE_FLOAT ? 4 : 8))
                return std::nullopt;
            c.fixe = (*octets)[0];
            break;
        }
        case MYSQL_TYPE_TIMESTAMP2:
        case MYSQL_TYPE_DATETIME2:
        case MYSQL_TYPE_TIME2: {
            const std::optional<int> d = decimales();
            if (!d)
                return std::nullopt;
            // Two fractional digits per byte, rounded up. DATETIME2 with 3 digits is 5 + 2 = 7
            // bytes; TIMESTAMP2 with 6 is 4 + 3 = 7; TIME2 with 0 is 3.
            c.fixe = (c.type == MYSQL_TYPE_TIMESTAMP2 ? 4 : c.type == MYSQL_TYPE_DATETIME2 ? 5 : 3) + (*d + 1) / 2;
            // Only the date column's digits are kept, to be compared with `colonne.decimales`
            // below.
            if (i == size_t(colonne.position))
                plan.decimales_ = *d;
            break;
        }
        case MYSQL_TYPE_NEWDECIMAL: {
            const auto octets = meta(2);
            if (!octets)
                return std::nullopt;
            const int precision = (*octets)[0], echelle = (*octets)[1];
            if (precision < 1 || precision > 65 || echelle > 38 || echelle > precision)
                return std::nullopt;
            c.fixe = taille_decimal(precision, echelle);
            break;
        }
        case MYSQL_TYPE_BIT: {
            const auto octets = meta(2);
            if (!octets || (*octets)[0] > 7)
                return std::nullopt;
            // The first byte counts the leftover bits (0–7) and the second the whole bytes.
            // Metadata {2, 1} gives 1 + 1 = 2 bytes.
            c.fixe = (*octets)[1] + ((*octets)[0] > 0 ? 1 : 0);
            break;
        }
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING: {
            const auto octets = meta(2);
            if (!octets)
                return std::nullopt;
            // A maximum length above 255 needs a two-byte length prefix.
            c.longueur = petit_boutiste(*octets) > 255 ? 2 : 1;
            break;
        }
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_GEOMETRY: {
            const auto octets = meta(1);
            // A BLOB's length prefix is 1 to 4 bytes long.
            if (!octets || (*octets)[0] < 1 || (*octets)[0] > 4)
                return std::nullopt;
            c.longueur = (*octets)[0];
            break;
        }
        case MYSQL_TYPE_STRING: {
            // CHAR, ENUM and SET: the real type, and for CHAR the two high
            // bits of its length folded into it.
            const auto octets = meta(2);
            if (!octets)
                return std::nullopt;
            unsigned int reel = (*octets)[0];
            unsigned int longueur = (*octets)[1];
            // Metadata 0xEE, 0x2C: 0xEE & 0x30 = 0x20, xor 0x30 gives 0x10, and shifted by 4 that
            // is 0x100. The length becomes 0x12C = 300 and the type 0xFE, so the prefix is 2
            // bytes.
            if ((reel & 0x30) != 0x30) {
                longueur |= ((reel & 0x30) ^ 0x30) << 4;
                reel |= 0x30;
            }
            if (reel == MYSQL_TYPE_ENUM || reel == MYSQL_TYPE_SET) {
                // ENUM and SET are stored as fixed integers of 1 to 8 bytes.
                if (longueur < 1 || longueur > 8)
                    return std::nullopt;
                c.fixe = int(longueur);
            } else if (reel == MYSQL_TYPE_STRING) {
                c.longueur = longueur > 255 ? 2 : 1;
            } else {
                return std::nullopt;
            }
            break;
        }
        default:
            return std::nullopt;
        }
        plan.colonnes_.append(c);
    }
    // Metadata left over means the layout was not read as the server wrote it.
    if (m != metadonnees.size())
        return std::nullopt;

    // The column as information_schema described it.
    const unsigned char type = types[size_t(colonne.position)];
    const bool ancien = type == MYSQL_TYPE_TIMESTAMP || type == MYSQL_TYPE_DATETIME;
    // The older TIMESTAMP and DATETIME carry no fraction, so they match only 0 digits. The kind
    // (TIMESTAMP or DATETIME) and the NULL-allowed bit must also agree with information_schema.
    const bool attendu = colonne.horodatage ? type == MYSQL_TYPE_TIMESTAMP2 || type == MYSQL_TYPE_TIMESTAMP
                                            : type == MYSQL_TYPE_DATETIME2 || type == MYSQL_TYPE_DATETIME;
    if (!attendu || (ancien ? 0 : plan.decimales_) != colonne.decimales
        || bit(nulles, colonne.position) != colonne.nulle)
        return std::nullopt;
    return plan;
}

std::optional<QDateTime> PlanLignes::premiere_date(int colonnes, std::span<const unsigned char> presentes,
                                                   std::span<const unsigned char> presentesApres,
                                                   bool modification, std::span<const unsigned char> donnees) const
{
    const size_t octets = (size_t(colonnes_.size()) + 7) / 8;
    // Checks the rows event against the plan's own column count and makes sure each bitmap covers
    // it. The after-image bitmap is needed only for a change.
    if (colonnes != colonnes_.size() || presentes.size() < octets || (modification && presentesApres.size() < octets))
        return std::nullopt;
    std::optional<QDateTime> premiere;
    size_t pos = 0;
    // Each row is one image, or for a change a before image followed by an after image. One
    // unreadable image drops the whole event rather than giving a date that might be later than
    // the true earliest.
    while (pos < donnees.size()) {
        for (const auto bits : {presentes, presentesApres}) {
            const std::optional<QDateTime> date = lire_image(bits, donnees, pos);
            if (!date)
                return std::nullopt;
            if (!premiere || *date < *premiere)
                premiere = date;
            if (!modification)
                break;
        }
    }
    return premiere;
}

std::optional<QDateTime> PlanLignes::lire_image(std::span<const unsigned char> presentes,
                                                std::span<const unsigned char> donnees, size_t &pos) const
{
    // An image without the column (a minimal image) tells nothing of the
    // row's date.
    if (!bit(presentes, position_))
        return std::nullopt;
    // The image's NULL bitmap has one bit per present column, not per table column: 9 present
    // columns of 20 take 2 bytes.
    int nombre = 0;
    for (int i = 0; i < colonnes_.size(); ++i)
        nombre += bit(presentes, i);
    const size_t octetsNuls = (size_t(nombre) + 7) / 8;
    if (octetsNuls > donnees.size() - pos)
        return std::nullopt;
    const auto nuls = donnees.subspan(pos, octetsNuls);
    pos += octetsNuls;

    std::optional<QDateTime> date;
    int rang = 0;
    for (int i = 0; i < colonnes_.size(); ++i) {
        if (!bit(presentes, i))
            continue;
        // A NULL value has no bytes in the data. A NULL date gives none.
        if (bit(nuls, rang++)) {
            if (i == position_)
                return std::nullopt;
            continue;
        }
        const Colonne &c = colonnes_[i];
        size_t taille = size_t(c.fixe);
        if (c.longueur > 0) {
            if (size_t(c.longueur) > donnees.size() - pos)
                return std::nullopt;
            // A variable value takes its prefix plus the length the prefix gives: VARCHAR "abc"
            // with a one-byte prefix is 1 + 3 = 4 bytes.
            taille = size_t(c.longueur) + size_t(petit_boutiste(donnees.subspan(pos, size_t(c.longueur))));
        }
        // Checked before any `subspan`, because the log's lengths are outside input.
        if (taille > donnees.size() - pos)
            return std::nullopt;
        // Only the date column is decoded. The walk still goes on to the last column so that `pos`
        // ends just past this image.
        if (i == position_) {
            date = lire_date(donnees.subspan(pos, taille));
            if (!date)
                return std::nullopt;
        }
        pos += taille;
    }
    return date;
}

std::optional<QDateTime> PlanLignes::lire_date(std::span<const unsigned char> valeur) const
{
    const unsigned char type = colonnes_[position_].type;
    switch (type) {
    case MYSQL_TYPE_DATETIME2: {
        // 1 bit of sign, 17 of year * 13 + month, 5 of day, 5 of hour,
        // 6 of minute, 6 of second; then the fraction.
        const quint64 brut = grand_boutiste(valeur.first(5));
        constexpr quint64 ZERO = quint64(1) << 39;
        const std::optional<int> micro = microsecondes(valeur.subspan(5));
        if (brut < ZERO || !micro)
            return std::nullopt;
        const quint64 v = brut - ZERO;
        // Time of day packs as hour << 12 | minute << 6 | second, so 10:20:30 is 42270. The month
        // field is year × 13 + month, and month 0 fails in `date_utc`.
        const quint64 jourMois = v >> 17, secondes = v & 0x1ffff;
        const quint64 mois = jourMois >> 5;
        return date_utc(mois / 13, mois % 13, jourMois & 0x1f, secondes >> 12, (secondes >> 6) & 0x3f,
                        secondes & 0x3f, *micro);
    }
    case MYSQL_TYPE_DATETIME: {
        // YYYYMMDDhhmmss as an integer.
        const quint64 v = petit_boutiste(valeur);
        // The integer splits by division: the high part is YYYYMMDD and the low part hhmmss, e.g.
        // 235959 gives 23, 59, 59.
        const quint64 jour = v / 1000000, heure = v % 1000000;
        return date_utc(jour / 10000, jour / 100 % 100, jour % 100, heure / 10000, heure / 100 % 100, heure % 100,
                        0);
    }
    case MYSQL_TYPE_TIMESTAMP2: {
        const std::optional<int> micro = microsecondes(valeur.subspan(4));
        if (!micro)
            return std::nullopt;
        // Big-endian seconds since the epoch, followed by the fraction.
        return depuis_epoque(grand_boutiste(valeur.first(4)), *micro);
    }
    case MYSQL_TYPE_TIMESTAMP:
        // The older format: little-endian seconds with no fraction.
        return depuis_epoque(petit_boutiste(valeur), 0);
    default:
        return std::nullopt;
    }
}
