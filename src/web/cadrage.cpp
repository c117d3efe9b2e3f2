#include "web/cadrage.h"

#include <algorithm>
#include <cstring>

namespace {

const QString MESSAGE_MAL_FORMEE = QStringLiteral("requête HTTP mal formée");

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
                    if (finLigne)
                        phase_ = Phase::Entetes;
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
                refuser(StatusCode::RequestHeaderFieldsTooLarge, QStringLiteral("en-têtes de requête trop grands"));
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
    qint64 longueur = -1;
    QByteArray codage;
    QByteArray connexion;
    QByteArray upgrade;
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
        const QByteArrayView nom = ligne.first(deuxPoints);
        const QByteArrayView valeur = ligne.sliced(deuxPoints + 1).trimmed();
        if (nom.compare("content-length", Qt::CaseInsensitive) == 0) {
            // Digits only, and one value however often it is repeated.
            if (!chiffres_decimaux(valeur) || valeur.size() > 18
                || (longueur >= 0 && valeur.toLongLong() != longueur)) {
                refuser(StatusCode::BadRequest, MESSAGE_MAL_FORMEE);
                return;
            }
            longueur = valeur.toLongLong();
        } else if (nom.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
            if (!codage.isEmpty())
                codage.append(", ");
            codage.append(valeur);
        } else if (nom.compare("connection", Qt::CaseInsensitive) == 0) {
            connexion.append(' ').append(valeur);
        } else if (nom.compare("upgrade", Qt::CaseInsensitive) == 0) {
            upgrade = valeur.toByteArray();
        }
    }
    entetes_.clear();
    // The library hands a request over to its WebSocket server on these two.
    versWebSocket_ = connexion.toLower().contains("upgrade") && upgrade.compare("websocket", Qt::CaseInsensitive) == 0;

    if (!codage.isEmpty()) {
        if (longueur >= 0) {
            refuser(StatusCode::BadRequest, MESSAGE_MAL_FORMEE);
            return;
        }
        if (codage.compare("chunked", Qt::CaseInsensitive) != 0) {
            refuser(StatusCode::NotImplemented, QStringLiteral("codage de transfert non pris en charge"));
            return;
        }
        etat_ = Etat::Corps;
        phase_ = Phase::TailleMorceau;
    } else if (longueur > limiteCorps_) {
        refuser(StatusCode::PayloadTooLarge, QStringLiteral("corps de requête trop grand"));
        return;
    } else if (longueur > 0) {
        etat_ = Etat::Corps;
        phase_ = Phase::Longueur;
        reste_ = longueur;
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
