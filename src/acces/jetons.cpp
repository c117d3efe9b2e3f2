/*
 * Holds the access state in one function-local static: open until configurer_acces reads the
 * tokens file named by TIDEWELL_TOKENS_FILE, then a list of tokens kept only as SHA-256 digests
 * with a scope and a label. Every check hashes the presented token and compares the digest with
 * each stored one in constant time, so refus_acces, jeton_permet and auteur_jeton share one
 * lookup, jeton_connu. A reload reads the path kept at start and replaces the list only when the
 * whole file is accepted. SIGHUP reaches the reload through a socket pair whose read end the event
 * loop watches.
 */
#include "acces/jetons.h"

#include "acces/origine.h"
#include "journal.h"
#include "web/reponse.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QSocketNotifier>
#include <QtGlobal>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Any shorter token rejects the whole file, not just its line.
constexpr qsizetype LONGUEUR_MIN_JETON = 32;

// ouvert true means no token is asked for; chemin is kept so that a reload reads the same file;
// jetons stays empty while open.
struct EtatAcces
{
    bool ouvert = true;
    QString chemin;
    QList<Jeton> jetons;
};

// Created on first call and shared by every function below.
EtatAcces &etat()
{
    static EtatAcces acces;
    return acces;
}

QByteArray empreinte(QByteArrayView jeton)
{
    // Always 32 bytes, so a stored and a presented digest have equal sizes and the comparison
    // below runs its full loop.
    return QCryptographicHash::hash(jeton, QCryptographicHash::Sha256);
}

// Equal or not, every byte is looked at: the time taken says nothing of how
// much of a token was right.
bool egales_temps_constant(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Differences are ORed together instead of returning at the first one, so the loop length
    // depends only on the size.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Exact lower-case match: "Admin" or "LECTURE" is unknown and refuses the file's line.
std::optional<Portee> portee_du_mot(QByteArrayView mot)
{
    if (mot == "lecture")
        return Portee::Lecture;
    if (mot == "commande")
        return Portee::Commande;
    if (mot == "admin")
        return Portee::Admin;
    return std::nullopt;
}

// Bytes 0x21 to 0x7e only: space, tab, control bytes and any non-ASCII byte fail, whether char is
// signed or not.
bool est_visible(QByteArrayView jeton)
{
    return std::all_of(jeton.begin(), jeton.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::optional<QByteArray> jeton_presente(const QHttpServerRequest &requete)
{
    // A missing header reads as an empty value, which jeton_bearer refuses.
    return jeton_bearer(requete.value(QByteArrayLiteral("Authorization")));
}

// The token of the file that `presente` is, or nothing.
const Jeton *jeton_connu(QByteArrayView presente)
{
    const QByteArray cherchee = empreinte(presente);
    const Jeton *trouve = nullptr;
    // No break at the first match: every stored digest is compared, so the time taken does not
    // tell where the token sits in the list. The first match is kept; the reader refuses
    // duplicates anyway.
    for (const Jeton &jeton : std::as_const(etat().jetons)) {
        if (egales_temps_constant(cherchee, jeton.empreinte) && !trouve)
            trouve = &jeton;
    }
    return trouve;
}

const Jeton *jeton_reconnu(const QHttpServerRequest &requete)
{
    const std::optional<QByteArray> presente = jeton_presente(requete);
    // nullptr both for no usable Bearer header and for an unknown token.
    return presente ? jeton_connu(*presente) : nullptr;
}

// [0] is written by the signal handler, [1] is read by the notifier; both stay -1 until
// recharger_acces_sur_sighup succeeds, which also marks it as installed.
int descripteursSignal[2] = {-1, -1};

void sur_sighup(int)
{
    // The byte's value is not read; only its arrival matters. Both ends are non-blocking, so a
    // full buffer drops the byte instead of blocking the handler.
    const char octet = 1;
    // Only an async-signal-safe write here; the event loop does the rest.
    [[maybe_unused]] const ssize_t ecrit = ::write(descripteursSignal[0], &octet, 1);
}

} // namespace

std::optional<QByteArray> jeton_bearer(const QByteArray &authorization)
{
    // Example: "  Bearer  abc " trims to "Bearer  abc"; its first 7 bytes lowered equal "bearer ",
    // and the rest " abc" trims to "abc". "Bearer" alone is 6 bytes and gives nothing. The result
    // is never empty: after the outer trim the last byte is not blank.
    const QByteArray valeur = authorization.trimmed();
    constexpr QByteArrayView SCHEMA("bearer ");
    if (valeur.size() <= SCHEMA.size() || valeur.first(SCHEMA.size()).toLower() != SCHEMA)
        return std::nullopt;
    return valeur.sliced(SCHEMA.size()).trimmed();
}

Resultat<QList<Jeton>> lire_fichier_jetons(const QString &chemin)
{
    // QFileInfo follows links, so a link to a regular file passes and the target's permission bits
    // are the ones checked.
    const QFileInfo info(chemin);
    // Opening a FIFO would block the only thread.
    if (!info.isFile())
        return Echec{QStringLiteral("%1 : fichier introuvable ou irrégulier").arg(chemin)};
    // Only group and other bits are checked; the owner's bits and who owns the file are not.
    if (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
        return Echec{QStringLiteral("%1 : lisible par le groupe ou les autres (chmod 600 attendu)").arg(chemin)};
    // Whoever may write it may give themselves any scope.
    if (info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther))
        return Echec{QStringLiteral("%1 : modifiable par le groupe ou les autres (chmod 600 attendu)").arg(chemin)};
    QFile fichier(chemin);
    if (!fichier.open(QIODevice::ReadOnly))
        return Echec{QStringLiteral("%1 : %2").arg(chemin, fichier.errorString())};
    const QByteArray contenu = fichier.readAll();
    // readAll alone cannot tell a failed read from an empty file.
    if (fichier.error() != QFileDevice::NoError)
        return Echec{QStringLiteral("%1 : %2").arg(chemin, fichier.errorString())};

    QList<Jeton> jetons;
    QList<int> lignesJetons;
    // A final line feed leaves an empty last element, skipped below; simplified() also strips a
    // '\r', so CRLF lines read the same.
    const QList<QByteArray> lignes = contenu.split('\n');
    for (qsizetype i = 0; i < lignes.size(); ++i) {
        const int numero = int(i) + 1;
        const auto refus = [&](const QString &raison) {
            return Echec{QStringLiteral("%1, ligne %2 : %3").arg(chemin).arg(numero).arg(raison)};
        };
        QByteArray ligne = lignes[i];
        // Everything after the first '#' goes, so a token cannot contain '#'.
        if (const qsizetype diese = ligne.indexOf('#'); diese >= 0)
            ligne.truncate(diese);
        // Collapses every run of whitespace to one space, so split(' ') yields no empty field and
        // champs[0] always exists.
        const QByteArray simplifiee = ligne.simplified();
        if (simplifiee.isEmpty())
            continue;
        const QList<QByteArray> champs = simplifiee.split(' ');
        const std::optional<Portee> portee = portee_du_mot(champs[0]);
        if (!portee)
            return refus(QStringLiteral("portée inconnue (lecture, commande ou admin attendu)"));
        if (champs.size() < 2)
            return refus(QStringLiteral("jeton manquant"));
        const QByteArray &jeton = champs[1];
        if (jeton.size() < LONGUEUR_MIN_JETON)
            return refus(QStringLiteral("jeton trop court (%1 caractères au moins)").arg(LONGUEUR_MIN_JETON));
        if (!est_visible(jeton))
            return refus(QStringLiteral("jeton invalide (caractères ASCII visibles seulement)"));
        // The label is fields three onward joined by single spaces: "admin <token> Tableau   de
        // bord" gives "Tableau de bord".
        Jeton lu{*portee, empreinte(jeton), QString::fromUtf8(champs.mid(2).join(' '))};
        // lignesJetons runs parallel to jetons, so the reason names the line where the digest
        // first appeared.
        for (qsizetype j = 0; j < jetons.size(); ++j) {
            if (jetons[j].empreinte == lu.empreinte)
                return refus(QStringLiteral("jeton déjà donné ligne %1").arg(lignesJetons[j]));
        }
        if (lu.libelle.isEmpty())
            lu.libelle = QStringLiteral("ligne %1").arg(numero);
        jetons.append(lu);
        lignesJetons.append(numero);
    }
    // A file with only comments or blanks gives an empty list: access becomes closed and no token
    // opens anything.
    return jetons;
}

Resultat<> configurer_acces()
{
    EtatAcces &acces = etat();
    // Resets ouvert to true, so a failed read below leaves access open with the path set; the
    // caller must not start then.
    acces = {};
    acces.chemin = qEnvironmentVariable("TIDEWELL_TOKENS_FILE");
    if (acces.chemin.isEmpty()) {
        qWarning("Accès ouvert : TIDEWELL_TOKENS_FILE n'est pas défini, toute requête est servie sans jeton.");
        return {};
    }
    Resultat<QList<Jeton>> jetons = lire_fichier_jetons(acces.chemin);
    if (!jetons)
        return Echec{jetons.echec()};
    // Access closes only once the file has been fully read.
    acces.ouvert = false;
    acces.jetons = std::move(*jetons);
    qInfo("%s", qUtf8Printable(QStringLiteral("Jetons d'accès : %1 lus de %2").arg(acces.jetons.size()).arg(acces.chemin)));
    return {};
}

void recharger_acces()
{
    EtatAcces &acces = etat();
    // Open access has no path, so a reload cannot close it; only a restart can.
    if (acces.ouvert) {
        qInfo("Accès ouvert : aucun fichier de jetons à relire.");
        return;
    }
    Resultat<QList<Jeton>> jetons = lire_fichier_jetons(acces.chemin);
    if (!jetons) {
        qWarning("%s", qUtf8Printable(QStringLiteral("Fichier de jetons refusé, les jetons en vigueur restent : ")
                                      + jetons.echec()));
        return;
    }
    // The whole list is replaced: a token removed from the file stops opening anything at once.
    acces.jetons = std::move(*jetons);
    qInfo("%s", qUtf8Printable(QStringLiteral("Jetons d'accès : %1 relus de %2").arg(acces.jetons.size()).arg(acces.chemin)));
}

void recharger_acces_sur_sighup()
{
    // A second call would otherwise leak a pair and a notifier.
    if (descripteursSignal[0] >= 0)
        return;
    // CLOEXEC keeps both ends out of any child process; NONBLOCK lets the read below drain without
    // waiting.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, descripteursSignal) != 0) {
        qWarning("SIGHUP ignoré : socketpair a échoué.");
        return;
    }
    // Owned by the application, so it is gone before the process ends.
    auto *notificateur = new QSocketNotifier(descripteursSignal[1], QSocketNotifier::Read, QCoreApplication::instance());
    // The notifier is the context object, so the lambda goes away with it.
    QObject::connect(notificateur, &QSocketNotifier::activated, notificateur, [] {
        char octets[64];
        // Up to 64 pending bytes are drained per activation and one reload serves all the signals
        // they stand for.
        [[maybe_unused]] const ssize_t lus = ::read(descripteursSignal[1], octets, sizeof octets);
        recharger_acces();
    });
    // Installed after the notifier, so a signal arriving now already has a reader.
    struct sigaction action = {};
    action.sa_handler = sur_sighup;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by the signal are restarted instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &action, nullptr);
}

std::optional<QHttpServerResponse> refus_acces(const QHttpServerRequest &requete, Portee requise,
                                               const QString &motStatut)
{
    // Before any token: a page of another site is refused whoever it claims to be.
    if (std::optional<QHttpServerResponse> refus = refus_origine(requete, motStatut))
        return refus;
    // The origin check has already run; only the token check is skipped here.
    if (requise == Portee::Libre || etat().ouvert)
        return std::nullopt;
    const Jeton *jeton = jeton_reconnu(requete);
    if (!jeton) {
        QHttpServerResponse refus =
            reponse_erreur(StatusCode::Unauthorized, motStatut, QStringLiteral("jeton absent ou inconnu"));
        refus.addHeader(QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer"));
        return refus;
    }
    // Relies on the enum's declared order: Libre < Lecture < Commande < Admin.
    if (jeton->portee < requise)
        return reponse_erreur(StatusCode::Forbidden, motStatut, QStringLiteral("droit insuffisant"));
    return std::nullopt;
}

bool acces_ouvert()
{
    return etat().ouvert;
}

bool jeton_permet(QByteArrayView jeton, Portee requise)
{
    // Unlike refus_acces, no origin check: the caller holds no request.
    if (requise == Portee::Libre || etat().ouvert)
        return true;
    const Jeton *connu = jeton_connu(jeton);
    return connu && connu->portee >= requise;
}

QString auteur_requete(const QHttpServerRequest &requete)
{
    // No header gives an empty token, logged as "sans jeton" when access is closed.
    return auteur_jeton(jeton_presente(requete).value_or(QByteArray()), requete.remoteAddress());
}

QString auteur_jeton(QByteArrayView jeton, const QHostAddress &pair)
{
    if (etat().ouvert)
        return QStringLiteral("accès ouvert, ") + pair.toString();
    // An empty token skips the hashing; only the label is logged, through texte_journal.
    const Jeton *connu = jeton.isEmpty() ? nullptr : jeton_connu(jeton);
    return connu ? QStringLiteral("jeton ") + texte_journal(connu->libelle) : QStringLiteral("sans jeton");
}
