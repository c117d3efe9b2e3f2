// The framing the socket layer reads before the HTTP library: whatever the
// bytes and however they are cut as they arrive, it reaches the same verdict
// at the same place, never takes a byte past the end of the request or the
// refusal, never lets through more than the header limit before the headers
// are accepted, and never hands over a byte it has not read.
#include "exiger.h"
#include "web/cadrage.h"

#include <algorithm>

namespace {

constexpr qint64 LIMITE_ENTETES = 256;
constexpr qint64 LIMITE_CORPS = 512;

struct Verdict
{
    CadrageRequete::Etat etat;
    qint64 lus;
    qint64 surs;
    int code;
    bool versWebSocket;

    bool operator==(const Verdict &) const = default;
};

// Reads `octets` in pieces of `pas` bytes, checking what must hold after
// each piece.
Verdict lire_par(const QByteArray &octets, qsizetype pas)
{
    CadrageRequete cadrage(LIMITE_ENTETES, LIMITE_CORPS);
    qint64 pris = 0;
    qint64 sursAvant = 0;
    for (qsizetype debut = 0; debut < octets.size(); debut += pas) {
        const qsizetype taille = std::min(pas, octets.size() - debut);
        const qsizetype lus = cadrage.lire(octets.constData() + debut, taille);
        EXIGER(lus >= 0 && lus <= taille);
        pris += lus;
        EXIGER(cadrage.lus() == pris);
        EXIGER(cadrage.surs() >= sursAvant && cadrage.surs() <= cadrage.lus());
        sursAvant = cadrage.surs();
        const bool fini = cadrage.etat() == CadrageRequete::Etat::Complete
            || cadrage.etat() == CadrageRequete::Etat::Refusee;
        // It stops at the end of the request or at the refusal, nowhere else.
        EXIGER(fini || lus == taille);
        if (cadrage.etat() == CadrageRequete::Etat::Entetes) {
            EXIGER(cadrage.surs() == 0);
            EXIGER(cadrage.lus() <= LIMITE_ENTETES);
        }
        if (fini) {
            // Nothing more is taken once it is decided.
            EXIGER(cadrage.lire(octets.constData(), octets.size()) == 0);
            break;
        }
    }
    if (cadrage.etat() == CadrageRequete::Etat::Complete)
        EXIGER(cadrage.surs() == cadrage.lus());
    if (cadrage.etat() == CadrageRequete::Etat::Refusee
        && cadrage.codeRefus() == StatusCode::RequestHeaderFieldsTooLarge)
        EXIGER(cadrage.lus() == LIMITE_ENTETES + 1);
    return {cadrage.etat(), cadrage.lus(), cadrage.surs(),
            cadrage.etat() == CadrageRequete::Etat::Refusee ? int(cadrage.codeRefus()) : 0, cadrage.versWebSocket()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    if (taille == 0)
        return 0;
    // The first byte chooses how the rest arrives.
    const qsizetype pas = 1 + donnees[0] % 17;
    const QByteArray octets(reinterpret_cast<const char *>(donnees) + 1, qsizetype(taille) - 1);
    const Verdict entier = lire_par(octets, std::max<qsizetype>(octets.size(), 1));
    EXIGER(lire_par(octets, pas) == entier);
    EXIGER(lire_par(octets, 1) == entier);
    return 0;
}
