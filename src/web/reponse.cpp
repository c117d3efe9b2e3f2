#include "web/reponse.h"

QHttpServerResponse withCors(QHttpServerResponse &&reponse)
{
    reponse.addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    reponse.addHeader(QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff"));
    return std::move(reponse);
}

QHttpServerResponse reponse_json(EcrivainJson &&json, StatusCode code)
{
    // The type named is the one the HTTP library finds for such a body on its
    // own; naming it spares sniffing every body with the MIME database, the
    // largest cost of a small answer.
    return withCors(QHttpServerResponse(QByteArrayLiteral("text/plain"), json.terminer(), code));
}

QHttpServerResponse reponse_ok(EcrivainJson &&donnees)
{
    donnees.membre("status", QLatin1StringView("ok"));
    return reponse_json(std::move(donnees));
}

QHttpServerResponse reponse_erreur(StatusCode code, const QString &motStatut, const QString &message)
{
    EcrivainJson json;
    json.membre("status", motStatut).membre("message", message);
    return reponse_json(std::move(json), code);
}

QHttpServerResponse reponse_echec_requete(const QString &texteSql, const QString &motStatut)
{
    return reponse_erreur(StatusCode::InternalServerError, motStatut, texteSql);
}

QHttpServerResponse reponse_liste(std::string_view cle, const Resultat<QList<ObjetJson>> &objets,
                                  const QString &motStatut)
{
    if (!objets)
        return reponse_echec_requete(objets.echec(), motStatut);
    EcrivainJson json;
    json.cle(cle).ouvrir_tableau();
    for (const ObjetJson &objet : *objets)
        json.document(objet.octets);
    json.fermer_tableau();
    return reponse_ok(std::move(json));
}

QHttpServerResponse reponse_octets(const QByteArray &typeContenu, QByteArray &&octets, StatusCode code)
{
    return withCors(QHttpServerResponse(typeContenu, std::move(octets), code));
}

void envoyer_reponse(const QHttpServerResponse &reponse, const QHttpServerRequest &,
                     QHttpServerResponder &&repondeur)
{
    // Written whole even to HEAD: the response lists its headers to nobody
    // but itself, and the socket layer keeps the body of an answer to HEAD
    // off the wire.
    reponse.write(std::move(repondeur));
}
