#pragma once

#include "web/reponse.h"

#include <QByteArray>
#include <QString>

// Most header fields in a request, and longest field (name, colon and value
// as sent): the HTTP library drops every header of a request past either.
inline constexpr int CHAMPS_ENTETE_MAX = 100;
inline constexpr qsizetype TAILLE_CHAMP_MAX = 8 * 1024;

// The framing of one HTTP/1.1 request, read as its bytes arrive and before
// the HTTP library sees any of them: where the request line and the header
// block end, how the body is delimited (Content-Length or chunks) and where
// the request ends. It applies the size limits, and refuses what it cannot
// delimit without doubt (conflicting or malformed lengths, folded or
// nameless header lines, chunk lines the library would misread), so that the
// library and it always agree on where one request stops and the next one
// begins. It reads the header block as the library does: leading blank
// characters skipped, the block ended by an empty line after CRLF or LF.
// What the library would silently read otherwise is refused: past 100 fields
// or a field of more than 8 KiB it drops every header (431 here), and a
// repeated Content-Length, Transfer-Encoding, Upgrade or Host would be read
// one way here and another way there (400).
class CadrageRequete
{
public:
    enum class Etat {
        Entetes,  // request line and headers not complete yet
        Corps,    // headers accepted, body not complete
        Complete, // the whole request has been read
        Refusee,  // codeRefus() and messageRefus() say why
    };

    CadrageRequete(qint64 limiteEntetes, qint64 limiteCorps);

    // Reads `taille` bytes that follow those already read, up to the end of
    // the request or the refusal at most. Gives how many it took.
    qsizetype lire(const char *octets, qsizetype taille);

    Etat etat() const { return etat_; }
    // Bytes taken since the start of the request.
    qint64 lus() const { return lus_; }
    // How many of them may go to the library: none until the headers are
    // accepted, then everything but an unfinished chunk line.
    qint64 surs() const { return surs_; }
    // The request asks to become a WebSocket connection, as the library
    // decides it (est_mise_a_niveau_websocket): what follows it on the
    // connection is no longer HTTP.
    bool versWebSocket() const { return versWebSocket_; }
    // Once the headers are accepted: the request's method as sent, whether
    // it has an Origin header, and the values of its Origin (several joined
    // by ", ", as the library joins them) and Host headers.
    const QByteArray &methode() const { return methode_; }
    bool aOrigine() const { return origineVue_; }
    const QByteArray &origine() const { return origine_; }
    const QByteArray &hote() const { return hote_; }

    StatusCode codeRefus() const { return codeRefus_; }
    const QString &messageRefus() const { return messageRefus_; }

private:
    enum class Phase { Ligne, Entetes, Longueur, TailleMorceau, DonneesMorceau, FinMorceau, FinCorps };

    void refuser(StatusCode code, const QString &message);
    void analyser_entetes();
    void analyser_taille_morceau();

    qint64 limiteEntetes_;
    qint64 limiteCorps_;
    Etat etat_ = Etat::Entetes;
    Phase phase_ = Phase::Ligne;
    qint64 lus_ = 0;
    qint64 surs_ = 0;
    bool ligneCommencee_ = false;
    QByteArray entetes_;     // after the request line, as the library keeps them
    QByteArray methode_;     // the request line's first word, read up to its first space
    bool origineVue_ = false;
    QByteArray origine_;
    QByteArray hote_;
    QByteArray ligne_;       // the chunk line being read
    qint64 reste_ = 0;       // body or chunk bytes still to come
    qint64 corps_ = 0;       // chunk bytes announced so far
    bool versWebSocket_ = false;
    StatusCode codeRefus_ = StatusCode::BadRequest;
    QString messageRefus_;
};
