#pragma once

#include "flux/sujets.h"
#include "resultat.h"
#include "web/json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <string_view>
#include <utility>

// The feed's messages, each a JSON object written by the service's JSON
// writer (EcrivainJson, indented as the GET answers, so that an object of a
// list is the same bytes in both), and the client's requests.

// A message written once for every connection that gets it: its text before
// and after the value of "seq", the only member that differs from one
// connection to the next.
struct MessageFlux
{
    QString avant;
    QString apres;
};

// The frame's text for the connection's `seq`.
QString texte_message(const MessageFlux &message, qint64 seq);

// {"type": "instantane", "sujet", "seq", "donnees": the GET answer's body}.
MessageFlux message_instantane(const QString &sujet, QByteArrayView donnees);

// {"type": "changement", "sujet", "seq", "<cle>": [the objects of
// `objets` at `indices`, whole]}.
MessageFlux message_changement(const QString &sujet, std::string_view cle, const QList<ObjetJson> &objets,
                               const QList<qsizetype> &indices);

// {"type": "panne", "seq", "message": the SQL module's text}.
MessageFlux message_panne(const QString &texte);

// {"id": the request's, null when it has none, "type": "erreur", "seq",
// "message"}.
MessageFlux message_erreur(std::optional<qint64> id, const QString &texte);

enum class TypeDemande { Abonner, Desabonner, Jeton };

// A valid request of a client.
struct Demande
{
    qint64 id = 0;
    TypeDemande type = TypeDemande::Abonner;
    QList<std::pair<QString, Sujet>> sujets; // abonner, desabonner: each named once
    QByteArray jeton;                        // jeton
};

// Why a request is refused whole: the "id" it carried, if any, and the
// "erreur" message's text.
struct RefusDemande
{
    std::optional<qint64> id;
    QString message;
};

// Reads one text frame: a JSON object with a whole number "id" and "type"
// "abonner" or "desabonner" with "sujets", an array of subject names, or
// "jeton" with "jeton", a text. Other members are ignored.
Resultat<Demande, RefusDemande> lire_demande(QStringView texte);
