// The dates of the row binary log's images: a table map and rows events of
// any bytes never read out of bounds, and what they give is a real date in
// UTC or none. The input: a column count, the types, a metadata length and
// the metadata, the "Date" column's place, a byte of flags (TIMESTAMP, NULL
// allowed, a change, fractional digits), the NULL-allowed, present and
// after-image bitmaps, then the rows. The rows are also read, whole, as
// TB_Mesures_circuits' images.
#include "db/dates_journal.h"
#include "exiger.h"

#include <span>

namespace {

void verifier(const std::optional<QDateTime> &date)
{
    if (date)
        EXIGER(date->isValid() && date->timeSpec() == Qt::UTC);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    const std::span<const unsigned char> entree(donnees, taille);

    static const unsigned char TYPES[] = {0x08, 0x03, 0x03, 0x12, 0x05, 0x03};
    static const unsigned char META[] = {0x00, 0x08};
    static const unsigned char NULLES[] = {0x10};
    static const unsigned char TOUTES[] = {0x3f};
    static const std::optional<PlanLignes> MESURES =
        PlanLignes::depuis_carte(TYPES, META, NULLES, ColonneDate{3, 6, false, 0, false});
    EXIGER(MESURES.has_value());
    verifier(MESURES->premiere_date(6, TOUTES, {}, false, entree));
    verifier(MESURES->premiere_date(6, TOUTES, TOUTES, true, entree));

    size_t pos = 0;
    const auto lire = [&](size_t n) -> std::optional<std::span<const unsigned char>> {
        if (n > entree.size() - pos)
            return std::nullopt;
        const auto lus = entree.subspan(pos, n);
        pos += n;
        return lus;
    };
    const auto nombre = lire(1);
    if (!nombre || (*nombre)[0] == 0)
        return 0;
    const size_t colonnes = (*nombre)[0];
    const size_t octets = (colonnes + 7) / 8;
    const auto types = lire(colonnes);
    const auto longueur = lire(1);
    if (!types || !longueur)
        return 0;
    const auto meta = lire((*longueur)[0]);
    const auto place = lire(2);
    const auto nulles = lire(octets);
    const auto presentes = lire(octets);
    const auto apres = lire(octets);
    if (!meta || !place || !nulles || !presentes || !apres)
        return 0;
    const unsigned char drapeaux = (*place)[1];
    const ColonneDate colonne{(*place)[0], int(colonnes), bool(drapeaux & 1), (drapeaux >> 3) & 7,
                              bool(drapeaux & 2)};
    const std::optional<PlanLignes> plan = PlanLignes::depuis_carte(*types, *meta, *nulles, colonne);
    if (!plan)
        return 0;
    const bool modification = drapeaux & 4;
    verifier(plan->premiere_date(int(colonnes), *presentes, modification ? *apres : std::span<const unsigned char>(),
                                 modification, entree.subspan(pos)));
    return 0;
}
