// The framing the socket layer reads before the HTTP library: whatever the
// bytes and however they are cut as they arrive, it reaches the same verdict
// at the same place, never takes a byte past the end of the request or the
// refusal, never lets through more than the header limit before the headers
// are accepted, and never hands over a byte it has not read. The head it
// accepts has at most 100 fields of 8 KiB at most. The cross-site decision
// taken on what it read is a pure function: the Host's own origin always
// passes, another host or port never does, the case of the host does not
// matter, and a trusted origin passes from any host.
#include "acces/origine.h"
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
    QByteArray methode;
    bool aOrigine;
    QByteArray origine;
    QByteArray hote;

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
    if (cadrage.etat() == CadrageRequete::Etat::Complete || cadrage.etat() == CadrageRequete::Etat::Corps) {
        // Accepted: the fields the library reads, as many as it reads.
        qsizetype debut = 0;
        while (debut < octets.size() && QByteArrayView("\v\n\r \t").contains(octets[debut]))
            ++debut;
        const qsizetype finLigne = octets.indexOf('\n', debut);
        EXIGER(finLigne >= 0 && finLigne < cadrage.lus());
        qsizetype champs = 0;
        // The header block ends at the first empty line.
        qsizetype fin = finLigne;
        while (fin >= 0 && !(QByteArrayView(octets).sliced(fin).startsWith("\n\n")
                 || QByteArrayView(octets).sliced(fin).startsWith("\n\r\n")))
            fin = octets.indexOf('\n', fin + 1);
        EXIGER(fin >= 0 && fin < cadrage.lus());
        for (QByteArray ligne : octets.sliced(finLigne + 1, fin - finLigne).split('\n')) {
            if (ligne.endsWith('\r'))
                ligne.chop(1);
            if (ligne.contains(':')) {
                ++champs;
                EXIGER(ligne.size() <= TAILLE_CHAMP_MAX);
            }
        }
        EXIGER(champs <= CHAMPS_ENTETE_MAX);
    }
    return {cadrage.etat(), cadrage.lus(), cadrage.surs(),
            cadrage.etat() == CadrageRequete::Etat::Refusee ? int(cadrage.codeRefus()) : 0, cadrage.versWebSocket(),
            cadrage.methode(), cadrage.aOrigine(), cadrage.origine(), cadrage.hote()};
}

// The cross-site decision on `hote`, a Host header's value.
void verifier_origine(const Verdict &verdict)
{
    const QByteArray &hote = verdict.hote;
    EXIGER(origine_permise(false, verdict.origine, hote, {}));
    const bool permise = origine_permise(true, verdict.origine, hote, {});
    if (const std::optional<Origine> origine = lire_origine(verdict.origine)) {
        EXIGER(origine_permise(true, verdict.origine, hote, {*origine}));
        EXIGER(origine_permise(true, verdict.origine.toUpper(), hote, {}) == permise);
    }
    const std::optional<Origine> propre = lire_origine("http://" + hote);
    if (propre) {
        EXIGER(origine_permise(true, "http://" + hote, hote, {}));
        EXIGER(origine_permise(true, "http://" + hote.toUpper(), hote, {}));
        // The scheme counts through its default port only.
        const std::optional<Origine> https = lire_origine("https://" + hote);
        EXIGER(https && origine_permise(true, "https://" + hote, hote, {}) == (https->port == propre->port));
        EXIGER(!origine_permise(true, "http://x" + hote, hote, {}));
    }
    EXIGER(!origine_permise(true, "null", hote, {}));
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
    verifier_origine(entier);
    return 0;
}
