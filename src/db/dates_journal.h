#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <optional>
#include <span>

// The "Date" of the rows that the row binary log carries, for the tables
// whose rows have such a column: the earliest one of a rows event's images.
// The log is outside input: every length is checked, and whatever cannot be
// read for certain (a type not known here, an image without the column, a
// NULL or zero date, a table map that does not match the column as the
// server described it) gives no date, never a wrong one.

// The "Date" column of a table, as the server's information_schema tells
// it: checked against each table map of the table, so that a table changed
// since is not read with its old layout.
struct ColonneDate
{
    int position = 0; // from 0
    int colonnes = 0; // the table's columns
    bool horodatage = false; // TIMESTAMP, else DATETIME
    int decimales = 0; // fractional digits of the seconds
    bool nulle = false; // NULL allowed
};

// How to walk the row images of one table map.
class PlanLignes
{
public:
    // From a table map's column types, their metadata and the NULL-allowed
    // bitmap; none when a column's type is not one this reader can step
    // over, or when the table map does not match `colonne`.
    static std::optional<PlanLignes> depuis_carte(std::span<const unsigned char> types,
                                                  std::span<const unsigned char> metadonnees,
                                                  std::span<const unsigned char> nulles,
                                                  const ColonneDate &colonne);

    // The earliest date of a rows event's images: `presentes` names the
    // columns of each image (of the before image for a change),
    // `presentesApres` those of a change's after image (empty for a write or
    // a delete). None when any image cannot be read or has no date.
    std::optional<QDateTime> premiere_date(int colonnes, std::span<const unsigned char> presentes,
                                           std::span<const unsigned char> presentesApres, bool modification,
                                           std::span<const unsigned char> donnees) const;

private:
    struct Colonne
    {
        unsigned char type = 0;
        // Bytes of a fixed-size value, or of the length before the value.
        int fixe = 0;
        int longueur = 0;
    };

    // Reads one image at `pos`, moving it past the image; the image's date
    // when it has one.
    std::optional<QDateTime> lire_image(std::span<const unsigned char> presentes,
                                        std::span<const unsigned char> donnees, size_t &pos) const;
    std::optional<QDateTime> lire_date(std::span<const unsigned char> valeur) const;

    QList<Colonne> colonnes_;
    int position_ = 0;
    int decimales_ = 0;
};
