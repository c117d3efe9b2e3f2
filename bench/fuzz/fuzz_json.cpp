// The JSON writer against QJsonDocument's indented form: the input drives one
// document written both ways (members in the input's order, which the writer
// must sort; texts of any UTF-16 units; numbers of any bits), and the bytes
// must be the same.
#include "document_json.h"
#include "exiger.h"

#include <QJsonDocument>
#include <algorithm>
#include <cstring>

namespace {

// Draws read from the input; zeros once it is spent, which ends every list.
class TirageEntree
{
public:
    TirageEntree(const uint8_t *donnees, size_t taille) : courant(donnees), fin(donnees + taille) {}

    unsigned choix(unsigned n) { return brut<uint8_t>() % n; }
    qint64 entier() { return brut<qint64>(); }
    double reel() { return brut<double>(); }
    char16_t unite() { return brut<char16_t>(); }

private:
    template <typename T>
    T brut()
    {
        T valeur{};
        const size_t n = std::min(sizeof(T), size_t(fin - courant));
        std::memcpy(&valeur, courant, n);
        courant += n;
        return valeur;
    }

    const uint8_t *courant;
    const uint8_t *fin;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    TirageEntree tirage(donnees, taille);
    const auto [objet, ecrit] = DocumentJson(tirage).construire();
    EXIGER(ecrit == QJsonDocument(objet).toJson(QJsonDocument::Indented));
    return 0;
}
