#pragma once

#include <QByteArray>
#include <QLatin1StringView>
#include <QStringView>
#include <QVarLengthArray>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

// Writes one JSON document, an object, straight into bytes, in the layout of
// QJsonDocument::Indented: one member or element per line, four spaces per
// level, members in ascending order of their keys (whatever order they were
// written in), a final line feed; numbers and texts exactly as QJsonValue
// writes them. It exists because building QJsonObjects row by row and
// serialising them cost more than the statements themselves on long lists
// (figures in bench/RESULTS.md).
//
// Use: `membre(key, value)` in an object; `valeur(value)` in an array;
// `cle(key)` then `ouvrir_objet()`/`ouvrir_tableau()` for a nested member,
// closed by `fermer_objet()`/`fermer_tableau()`. Keys are ASCII literals
// (they are kept by reference until their object is closed) and appear once
// per object.
class EcrivainJson
{
public:
    // Opens the top-level object.
    EcrivainJson();

    EcrivainJson &cle(std::string_view cle);

    template <typename T>
    EcrivainJson &membre(std::string_view cle, const T &valeur)
    {
        this->cle(cle);
        this->valeur(valeur);
        return *this;
    }

    void valeur(int entier) { valeur(qint64(entier)); }
    void valeur(qint64 entier);
    // Whole numbers up to 2^53 are written as integers, other finite numbers
    // in their shortest form, and what is not a finite number as null.
    void valeur(double reel);
    void valeur(bool booleen);
    // UTF-8; quote, backslash and control characters escaped, a lone
    // surrogate as \uXXXX.
    void valeur(QStringView texte);
    void valeur(QLatin1StringView texte);
    void valeur(std::nullptr_t);
    // A C string would otherwise silently become a boolean.
    void valeur(const char *) = delete;

    // An object that another writer has already written (what its
    // terminer() gave), as this value, indented to its depth here: an
    // object is written once and shown in several answers.
    void document(QByteArrayView objet);

    // Room for `taille` more bytes, so that an answer whose size is known
    // beforehand is written without growing its buffer step by step.
    void prevoir(qsizetype taille);

    void ouvrir_objet();
    void fermer_objet();
    void ouvrir_tableau();
    void fermer_tableau();

    // Closes the top-level object; the writer is spent afterwards. A small
    // document comes at its own size, without its writer's spare room.
    QByteArray terminer();

private:
    struct Membre
    {
        std::string_view cle;
        qsizetype debut = 0; // where its line starts, indentation included
    };
    struct Niveau
    {
        bool objet = true;
        qsizetype nombre = 0; // members or elements written so far
        bool enOrdre = true;
        QVarLengthArray<Membre, 16> membres; // objects only
    };

    char *reserver(qsizetype taille);
    void rendre(const char *fin);
    void avant_valeur();
    void indenter(qsizetype profondeur);
    void ouvrir(bool objet);
    void fermer();
    void ordonner(Niveau &niveau);

    QByteArray octets;
    std::vector<Niveau> pile;
};

// One object of an answer's array, written on its own (EcrivainJson's
// terminer()), with the "id" that identifies it among its neighbours (0 for
// an alert occurrence, which has none). The builders of the element and
// family lists and of the alert feed give these, so that the GET routes and
// the live feed send the same bytes.
struct ObjetJson
{
    qint64 id = 0;
    QByteArray octets;
};

// A computed number rounded to the nanounit before it is written: 13.2 × 3.45
// gives 45.54, not 45.540000000000006, and no measurement is finer.
inline double arrondi_nano(double valeur)
{
    return std::round(valeur * 1e9) / 1e9;
}
