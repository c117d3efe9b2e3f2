#pragma once

#include "elements/commande.h"
#include "mqtt/decouverte.h"
#include "resultat.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// Circuit commands over MQTT: "<prefix>/circuit/<key>/set" takes "ON"
// (set-point 100), "OFF" (0), a brightness (a whole number from 0 to 100,
// the set-point in %, as the discovery's brightness_scale says), or a JSON
// object as the body of PATCH /elements/circuit/<key> ({"consigne": n}...).
// Each goes through the circuit command of the route: same checks, same
// transaction, same "Synchro", run on the database thread. A refusal is
// published on "<prefix>/circuit/<key>/error" (not retained): the French
// message the route answers. Only while TIDEWELL_MQTT_COMMANDS=1.

// Longer payloads are refused unread.
inline constexpr qsizetype TAILLE_MAX_COMMANDE_MQTT = 256;
// Commands waiting for the database thread past which another is refused
// (503): a client that floods the topic does not hold the thread that
// answers the HTTP routes for longer than that.
inline constexpr int COMMANDES_MQTT_EN_ATTENTE_MAX = 32;

// Reads a payload. Gives the command, or the message of the refusal (too
// long, not one of the forms above, or the route's own message for a JSON
// object). No side effect.
Resultat<CommandeCircuit> lire_commande_mqtt(const QByteArray &charge);

// The circuit key of a command topic "<prefix>/circuit/<key>/set", as text
// (the command checks it as the route does); nothing for another topic.
std::optional<QString> cle_du_sujet_commande(const ReglagesDecouverte &reglages, const QString &sujet);

// The topic filter the commands are taken from.
QString filtre_commandes(const ReglagesDecouverte &reglages);

// "commandes MQTT désactivées..." or "...activées...": the line logged at
// start.
QString ligne_etat_commandes(const ReglagesDecouverte &reglages);

// Takes the messages of filtre_commandes: reads, runs on the database
// thread, logs one line per message ("Écriture MQTT <topic> : <status>
// [<message>] (<auteur>[, client_id déclaré <id>])", with the HTTP status the
// route would have given: 200, 400, 404, 413 for a payload too long, 500,
// 503 past COMMANDES_MQTT_EN_ATTENTE_MAX)
// and publishes refusals.
class CommandesMqtt : public QObject
{
public:
    // Publishes a message, not retained.
    using Publier = std::function<void(const QString &sujet, const QByteArray &charge)>;

    // `auteur`: what the log lines say of who sent the commands. MQTT does
    // not tell a subscriber who published a message: it is the service's own
    // link to the broker ("client MQTT <id> sur <broker>"), the clients being
    // those the broker lets publish there.
    CommandesMqtt(ReglagesDecouverte reglages, QString auteur, Publier publier, QObject *parent = nullptr);

    // A retained message is refused: the broker hands it again at every
    // subscription, and a restart of the service would switch the circuit
    // again. `emetteur`: who the message says sent it (an MQTT 5 user
    // property), repeated in the log line as such.
    void recevoir(const QString &sujet, const QByteArray &charge, bool retenu = false,
                  const QString &emetteur = QString());

    // The number of commands handed to the database thread and not yet done.
    int en_cours() const { return enCours; }

private:
    void terminer(const QString &sujet, const QString &cle, const IssueCommande &issue, const QString &emetteur);

    const ReglagesDecouverte reglages;
    const QString auteur;
    Publier publier;
    int enCours = 0;
};
