#include "web/cadrage.h"

#include "web/websocket.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

const QString MESSAGE_MAL_FORMEE = QStringLiteral("requête HTTP mal formée");
const QString MESSAGE_TROP_GRANDS = QStringLiteral("en-têtes de requête trop grands");

// Longest chunk line taken (size, extensions, CRLF).
constexpr qsizetype LIGNE_MORCEAU_MAX = 1024;

bool blanc_initial(char c)
{
    return c == '\v' || c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

// A field name: the token characters of HTTP, nothing else (no space before
// the colon).
bool est_jeton(QByteArrayView nom)
{
    static constexpr QByteArrayView AUTRES("!#$%&'*+-.^_`|~");
    return !nom.isEmpty() && std::all_of(nom.begin(), nom.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || AUTRES.contains(c);
    });
}

bool chiffres_decimaux(QByteArrayView texte)
{
    return !texte.isEmpty() && std::all_of(texte.begin(), texte.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool chiffres_hexadecimaux(QByteArrayView texte)
{
    return !texte.isEmpty() && std::all_of(texte.begin(), texte.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A header field as the library reads it: a repeated field's values joined
// by ", ".
struct Champ
{
    bool vu = false;
    bool repete = false;
    QByteArray valeur;

    void ajouter(QByteArrayView suite)
    {
        if (vu) {
            repete = true;
            valeur.append(", ");
        }
        vu = true;
        valeur.append(suite);
    }
};

} // namespace

CadrageRequete::CadrageRequete(qint64 limiteEntetes, qint64 limiteCorps)
    : limiteEntetes_(limiteEntetes), limiteCorps_(limiteCorps)
{
}

void CadrageRequete::refuser(StatusCode code, const QString &message)
{
    etat_ = Etat::Refusee;
    codeRefus_ = code;
    messageRefus_ = message;
}

qsizetype CadrageRequete::lire(const char *octets, qsizetype taille)
{
    qsizetype i = 0;
    while (i < taille && (etat_ == Etat::Entetes || etat_ == Etat::Corps)) {
        // Body and chunk bytes in one go, chunk lines byte by byte.
        if (phase_ == Phase::Longueur || phase_ == Phase::DonneesMorceau) {
            const qint64 pris = std::min<qint64>(taille - i, reste_);
            i += pris;
            lus_ += pris;
            surs_ = lus_;
            reste_ -= pris;
            if (reste_ == 0) {
                if (phase_ == Phase::Longueur) {
                    etat_ = Etat::Complete;
                } else {
                    phase_ = Phase::FinMorceau;
                    ligne_.clear();
                }
            }
            continue;
        }

        // Request line and headers a line at a time, never past the byte
        // that crosses the limit.
        if (phase_ == Phase::Ligne || phase_ == Phase::Entetes) {
            const qsizetype disponibles = std::min<qint64>(taille - i, limiteEntetes_ + 1 - lus_);
            const char *debut = octets + i;
            if (phase_ == Phase::Ligne && !ligneCommencee_) {
                // Blank characters left over after the previous request.
                if (blanc_initial(*debut)) {
                    ++i;
                    ++lus_;
                } else {
                    ligneCommencee_ = true;
                }
            } else {
                const void *finLigne = std::memchr(debut, '\n', size_t(disponibles));
                const qsizetype pris = finLigne ? static_cast<const char *>(finLigne) - debut + 1 : disponibles;
                i += pris;
                lus_ += pris;
                if (phase_ == Phase::Ligne) {
                    // The method is all that is kept of the request line.
                    if (!methode_.endsWith(' ')) {
                        const QByteArrayView lu(debut, pris);
                        const qsizetype espace = lu.indexOf(' ');
                        methode_.append(espace < 0 ? lu : lu.first(espace + 1));
                    }
                    if (finLigne) {
                        phase_ = Phase::Entetes;
                        if (methode_.endsWith(' '))
                            methode_.chop(1);
                    }
                } else {
                    entetes_.append(debut, pris);
                    if (finLigne
                        && (entetes_.endsWith("\n\r\n") || entetes_.endsWith("\n\n") || entetes_ == "\r\n"
                            || entetes_ == "\n")
                        && lus_ <= limiteEntetes_)
                        analyser_entetes();
                }
            }
            if (etat_ == Etat::Entetes && lus_ > limiteEntetes_)
                refuser(StatusCode::RequestHeaderFieldsTooLarge, MESSAGE_TROP_GRANDS);
            continue;
        }

        const char c = octets[i++];
        ++lus_;
        switch (phase_) {
        case Phase::Ligne:
        case Phase::Entetes:
            break;
        case Phase::TailleMorceau:
            ligne_.append(c);
            if (c == '\n')
                analyser_taille_morceau();
            else if (ligne_.size() >= LIGNE_MORCEAU_MAX)
                refuser(StatusCode::BadRequest, MESSAGE_MAL_FORMEE);
            break;
        case Phase::FinMorceau:
        case Phase::FinCorps:
            // Exactly CRLF after a chunk's data and after the last chunk (no
            // trailer fields: the library reads none).
            ligne_.append(c);
            if (!QByteArrayView("\r\n").startsWith(ligne_)) {
                refuser(StatusCode::BadRequest, MESSAGE_MAL_FORMEE);
            } else if (ligne_.size() == 2) {
                surs_ = lus_;
                ligne_.clear();
                if (phase_ == Phase::FinCorps)
                    etat_ = Etat::Complete;
                else
                    phase_ = Phase::TailleMorceau;
            }
            break;
        case Phase::Longueur:
        case Phase::DonneesMorceau:
            break;
        }
    }
    return i;
}

void CadrageRequete::analyser_entetes()
{
    Champ longueur;
    Champ codage;
    Champ connexion;
    Champ upgrade;
    Champ origine;
    Champ hote;
    int champs = 0;
    QByteArrayView reste(entetes_);
    while (!reste.isEmpty()) {
        const qsizetype finLigne = reste.indexOf('\n');
        QByteArrayView ligne = finLigne < 0 ? reste : reste.first(finLigne);
        reste = finLigne < 0 ? QByteArrayView() : reste.sliced(finLigne + 1);
        if (ligne.endsWith('\r'))
            ligne.chop(1);
        if (ligne.isEmpty())
            continue;
        // A folded line continues the previous field: refused, since readers
        // disagree on it.
        const qsizetype deuxPoints = ligne.indexOf(':');
        if (ligne.startsWith(' ') || ligne.startsWith('\t') || deuxPoints <= 0 || !est_jeton(ligne.first(deuxPoints))) {
            refuser(StatusCode::BadRequest, MESSAGE_MAL_FORMEE);
            return;
        }
        if (++champs > CHAMPS_ENTETE_MAX || ligne.size() > TAILLE_CHAMP_MAX) {
            refuser(StatusCode::RequestHeaderFieldsTooLarge, MESSAGE_TROP_GRANDS);
            return;
        }
        const QByteArrayView nom = ligne.first(deuxPoints);
        const QByteArrayView valeur = ligne.sliced(deuxPoints + 1).trimmed();
        const std::pair<QByteArrayView, Champ *> lus[] = {
            {"content-length", &longueur}, {"transfer-encoding", &codage}, {"connection", &connexion},
            {"upgrade", &upgrade},         {"origin", &origine},           {"host", &hote}};
        for (const auto &[attendu, champ] : lus) {
            if (nom.compare(attendu, Qt::CaseInsensitive) == 0)
                champ->ajouter(valeur);
        }
    }
    entetes_.clear();
    // Each of these is read once, here and by the library; a second one is
    // refused, equal or not.
    if (longueur.repete || codage.repete || upgrade.repete || hote.repete
        || (longueur.vu && (!chiffres_decimaux(longueur.valeur) || longueur.valeur.size() > 18))) {
        refuser(StatusCode::BadRequest, MESSAGE_MAL_FORMEE);
        return;
    }
    versWebSocket_ = est_mise_a_niveau_websocket(connexion.valeur, upgrade.valeur);
    origineVue_ = origine.vu;
    origine_ = origine.valeur;
    hote_ = hote.valeur;

    const qint64 taille = longueur.vu ? longueur.valeur.toLongLong() : -1;
    if (codage.vu) {
        if (taille >= 0) {
            refuser(StatusCode::BadRequest, MESSAGE_MAL_FORMEE);
            return;
        }
        if (codage.valeur.compare("chunked", Qt::CaseInsensitive) != 0) {
            refuser(StatusCode::NotImplemented, QStringLiteral("codage de transfert non pris en charge"));
            return;
        }
        etat_ = Etat::Corps;
        phase_ = Phase::TailleMorceau;
    } else if (taille > limiteCorps_) {
        refuser(StatusCode::PayloadTooLarge, QStringLiteral("corps de requête trop grand"));
        return;
    } else if (taille > 0) {
        etat_ = Etat::Corps;
        phase_ = Phase::Longueur;
        reste_ = taille;
    } else {
        etat_ = Etat::Complete;
    }
    surs_ = lus_;
}

void CadrageRequete::analyser_taille_morceau()
{
    // "<hex size>[;extensions]" and CRLF: the library reads a bare LF
    // differently.
    if (!ligne_.endsWith("\r\n")) {
        refuser(StatusCode::BadRequest, MESSAGE_MAL_FORMEE);
        return;
    }
    QByteArray taille = ligne_.first(ligne_.size() - 2);
    const qsizetype pointVirgule = taille.indexOf(';');
    if (pointVirgule >= 0)
        taille.truncate(pointVirgule);
    taille = taille.trimmed();
    if (!chiffres_hexadecimaux(taille) || taille.size() > 15) {
        refuser(StatusCode::BadRequest, MESSAGE_MAL_FORMEE);
        return;
    }
    const qint64 morceau = taille.toLongLong(nullptr, 16);
    if (morceau > limiteCorps_ - corps_) {
        refuser(StatusCode::PayloadTooLarge, QStringLiteral("corps de requête trop grand"));
        return;
    }
    corps_ += morceau;
    surs_ = lus_;
    ligne_.clear();
    if (morceau == 0) {
        phase_ = Phase::FinCorps;
    } else {
        phase_ = Phase::DonneesMorceau;
        reste_ = morceau;
    }
}
