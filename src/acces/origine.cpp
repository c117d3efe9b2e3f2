/*
 * Parses origins as browsers send them and decides whether a state-changing request or WebSocket
 * upgrade may go on. An Origin is read into scheme, lower-case host and port; it passes when it
 * equals one of the trusted origins, read once from TIDEWELL_ALLOWED_ORIGINS into a function-local
 * list, or when its host and port equal those of the Host header read with port 80. Other methods,
 * non-upgrades and requests without an Origin header pass without parsing.
 */
#include "acces/origine.h"

#include "web/reponse.h"
#include "web/websocket.h"

#include <QHttpServerRequest>
#include <algorithm>

namespace {

QList<Origine> &origines_admises()
{
    // Empty until admettre_origines runs, so nothing is trusted before configuration.
    static QList<Origine> admises;
    return admises;
}

bool chiffres(QByteArrayView texte)
{
    // An empty text is refused here; the length limit is checked by the caller.
    return !texte.isEmpty() && std::all_of(texte.begin(), texte.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host's name or address literal: visible characters that cannot start a
// path, a query, credentials or another port.
bool nom_d_hote(QByteArrayView hote)
{
    return !hote.isEmpty() && std::all_of(hote.begin(), hote.end(), [](char c) {
        return c > ' ' && c < 0x7f && c != '/' && c != '?' && c != '#' && c != '@' && c != ',' && c != '\\';
    });
}

// "<host>[:<port>]" (an IPv6 address between brackets) with `portDefaut`
// when no port is written.
std::optional<Origine> lire_autorite(QByteArrayView autorite, int portDefaut)
{
    // Examples: "[::1]:8080" gives host "[::1]" and port 8080; "Boat.local" gives "boat.local"
    // with portDefaut; "a:b:c" splits at the last ':' into "a:b", which still holds ':' and is
    // refused, so a bare IPv6 address is not read.
    QByteArrayView hote = autorite;
    QByteArrayView port;
    if (autorite.startsWith('[')) {
        const qsizetype fin = autorite.indexOf(']');
        if (fin < 0)
            return std::nullopt;
        // The brackets stay in the host, so "[::1]" from Origin and from Host compare equal.
        hote = autorite.first(fin + 1);
        const QByteArrayView suite = autorite.sliced(fin + 1);
        if (!suite.isEmpty()) {
            if (!suite.startsWith(':'))
                return std::nullopt;
            port = suite.sliced(1);
            if (port.isEmpty())
                return std::nullopt;
        }
        if (hote.sliced(1).contains('['))
            return std::nullopt;
    } else if (const qsizetype deuxPoints = autorite.lastIndexOf(':'); deuxPoints >= 0) {
        hote = autorite.first(deuxPoints);
        port = autorite.sliced(deuxPoints + 1);
        // "host:" with nothing after the colon is refused rather than given the default port.
        if (port.isEmpty() || hote.contains(':'))
            return std::nullopt;
    }
    if (!nom_d_hote(hote))
        return std::nullopt;
    int numero = portDefaut;
    if (!port.isEmpty()) {
        // Checked before toInt so that a long digit string cannot overflow; "00080" still reads as
        // 80.
        if (!chiffres(port) || port.size() > 5)
            return std::nullopt;
        numero = port.toInt();
        if (numero < 1 || numero > 65535)
            return std::nullopt;
    }
    // The scheme is left empty here; lire_origine fills it, and the Host comparison ignores it.
    return Origine{QByteArray(), hote.toByteArray().toLower(), numero};
}

} // namespace

std::optional<Origine> lire_origine(QByteArrayView texte)
{
    const qsizetype separateur = texte.indexOf("://");
    if (separateur < 0)
        return std::nullopt;
    const QByteArray schema = texte.first(separateur).toByteArray().toLower();
    int portDefaut = 0;
    if (schema == "http")
        portDefaut = 80;
    else if (schema == "https")
        portDefaut = 443;
    else
        return std::nullopt;
    std::optional<Origine> lue = lire_autorite(texte.sliced(separateur + 3), portDefaut);
    if (lue)
        lue->schema = schema;
    return lue;
}

Resultat<QList<Origine>> lire_origines_admises(QByteArrayView texte)
{
    QList<Origine> origines;
    // Empty input gives one empty word, skipped, hence an empty list.
    for (const QByteArray &mot : texte.toByteArray().simplified().split(' ')) {
        if (mot.isEmpty())
            continue;
        const std::optional<Origine> origine = lire_origine(mot);
        if (!origine)
            return Echec{QStringLiteral("\"%1\" n'est pas une origine (http://hôte[:port] ou https://hôte[:port] attendu)")
                             .arg(QString::fromUtf8(mot))};
        origines.append(*origine);
    }
    return origines;
}

Resultat<> configurer_origines()
{
    const QString texte = qEnvironmentVariable("TIDEWELL_ALLOWED_ORIGINS");
    const Resultat<QList<Origine>> origines = lire_origines_admises(texte.toUtf8());
    if (!origines)
        return Echec{QStringLiteral("Réglage invalide : TIDEWELL_ALLOWED_ORIGINS=\"%1\" (%2)").arg(texte, origines.echec())};
    // Replaces the list only after every word has been read; a refused value leaves it unchanged.
    admettre_origines(*origines);
    return {};
}

void admettre_origines(const QList<Origine> &origines)
{
    origines_admises() = origines;
}

bool origine_permise(bool aOrigine, QByteArrayView origine, QByteArrayView hote, const QList<Origine> &admises)
{
    if (!aOrigine)
        return true;
    const std::optional<Origine> lue = lire_origine(origine);
    // "null", an empty value or any other scheme is refused.
    if (!lue)
        return false;
    if (admises.contains(*lue))
        return true;
    // This service speaks plain HTTP: a Host without a port means port 80.
    const std::optional<Origine> cible = lire_autorite(hote, 80);
    return cible && cible->hote == lue->hote && cible->port == lue->port;
}

bool origine_permise(bool aOrigine, QByteArrayView origine, QByteArrayView hote)
{
    return origine_permise(aOrigine, origine, hote, origines_admises());
}

std::optional<QHttpServerResponse> refus_origine(const QHttpServerRequest &requete, const QString &motStatut)
{
    using Methode = QHttpServerRequest::Method;
    const Methode methode = requete.method();
    if (methode != Methode::Post && methode != Methode::Put && methode != Methode::Patch && methode != Methode::Delete
        && !est_mise_a_niveau_websocket(requete))
        return std::nullopt;
    const QList<QPair<QByteArray, QByteArray>> entetes = requete.headers();
    // The header's presence is looked up by name because value() alone cannot tell a missing
    // Origin from an empty one; an empty one is refused.
    const bool aOrigine = std::any_of(entetes.begin(), entetes.end(), [](const QPair<QByteArray, QByteArray> &entete) {
        return entete.first.compare("origin", Qt::CaseInsensitive) == 0;
    });
    if (origine_permise(aOrigine, requete.value(QByteArrayLiteral("Origin")), requete.value(QByteArrayLiteral("Host"))))
        return std::nullopt;
    return reponse_erreur(StatusCode::Forbidden, motStatut, MESSAGE_ORIGINE_REFUSEE);
}
