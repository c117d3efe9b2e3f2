/*
 * Turns MQTT messages on the circuit command topics into circuit commands and reports each
 * outcome. The free functions parse a payload ("ON", "OFF", a bare level from 0 to 100, or a JSON
 * object) and pull the circuit key out of a topic. CommandesMqtt::recevoir checks the topic, the
 * retain flag, the payload and the number of commands in flight, in that order. It then hands the
 * command to the database thread through sur_fil_bdd, and terminer logs one line and publishes any
 * refusal. The counter enCours goes up before each hand-off and comes back down in that hand-off's
 * completion callback.
 */
#include "mqtt/commandes.h"

#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "journal.h"


namespace {

using StatusCode = QHttpServerResponse::StatusCode;

const QString MESSAGE_COMMANDE_INVALIDE =
    QStringLiteral("commande invalide (attendu : ON, OFF, une luminosité de 0 à 100 ou {\"consigne\": n})");
// Built once, when the program starts, from the cap, so the 503 text always names the current
// limit.
const QString MESSAGE_SATUREE = QStringLiteral("trop de commandes en attente (%1 au plus)").arg(COMMANDES_MQTT_EN_ATTENTE_MAX);
const QString MESSAGE_RETENUE = QStringLiteral("commande retenue refusée (à publier sans retain)");
const QString MESSAGE_TROP_LONGUE = QStringLiteral("commande trop longue (%1 octets au plus)").arg(TAILLE_MAX_COMMANDE_MQTT);

// "0" to "100", digits only: a level as Home Assistant sends it.
std::optional<int> luminosite(const QByteArray &charge)
{
    // More than three characters can only be above 100 or carry a leading zero beyond "0xx".
    // Rejecting them here keeps a huge digit string away from toInt. An empty payload is refused,
    // not read as 0.
    if (charge.isEmpty() || charge.size() > 3)
        return std::nullopt;
    for (const char c : charge) {
        // Only ASCII digits pass, so "-1", "+5", " 5" and "5.0" fall through to the JSON test and
        // then to the invalid message.
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Leading zeros are accepted: "007" gives 7. "100" is the largest that passes the next test,
    // and "101" is refused.
    const int niveau = charge.toInt();
    if (niveau > 100)
        return std::nullopt;
    return niveau;
}

} // namespace

Resultat<CommandeCircuit> lire_commande_mqtt(const QByteArray &charge)
{
    // Tested first so an oversized payload is never compared or parsed. recevoir repeats the same
    // test to pick 413 rather than 400.
    if (charge.size() > TAILLE_MAX_COMMANDE_MQTT)
        return Echec{MESSAGE_TROP_LONGUE};
    CommandeCircuit commande;
    // Exact, case-sensitive comparison. "on" matches neither word, fails the digit test, does not
    // start with '{', and ends as invalid.
    if (charge == "ON") {
        commande.consigne = 100;
        return commande;
    }
    if (charge == "OFF") {
        commande.consigne = 0;
        return commande;
    }
    if (const std::optional<int> niveau = luminosite(charge)) {
        commande.consigne = *niveau;
        return commande;
    }
    // Leading whitespace before '{' still reaches the route's parser. The JSON is parsed
    // untrimmed, so its checks and messages are those of the HTTP route.
    if (charge.trimmed().startsWith('{'))
        return lire_commande_circuit(charge);
    return Echec{MESSAGE_COMMANDE_INVALIDE};
}

std::optional<QString> cle_du_sujet_commande(const ReglagesDecouverte &reglages, const QString &sujet)
{
    const QString debut = reglages.prefixe + QStringLiteral("/circuit/");
    const QString fin = QStringLiteral("/set");
    // Example with prefixe "bord": "bord/circuit/12/set" is 19 characters, debut is 13 and fin is
    // 4, so the key is the 2 characters "12". The length test rejects "bord/circuit//set" (empty
    // key), where the size is exactly 13 + 4.
    if (!sujet.startsWith(debut) || !sujet.endsWith(fin) || sujet.size() <= debut.size() + fin.size())
        return std::nullopt;
    const QString cle = sujet.mid(debut.size(), sujet.size() - debut.size() - fin.size());
    // Rejects a key spanning several levels, such as "bord/circuit/a/b/set", which the
    // single-level wildcard of the filter would not match anyway.
    if (cle.contains(QLatin1Char('/')))
        return std::nullopt;
    return cle;
}

QString filtre_commandes(const ReglagesDecouverte &reglages)
{
    // The MQTT '+' wildcard matches exactly one topic level, the same shape cle_du_sujet_commande
    // accepts.
    return reglages.prefixe + QStringLiteral("/circuit/+/set");
}

QString ligne_etat_commandes(const ReglagesDecouverte &reglages)
{
    return reglages.commandes
               ? QStringLiteral("Commandes MQTT activées sur %1").arg(filtre_commandes(reglages))
               : QStringLiteral("Commandes MQTT désactivées (TIDEWELL_MQTT_COMMANDS=1 pour les activer)");
}

CommandesMqtt::CommandesMqtt(ReglagesDecouverte reglages, QString auteur, Publier publier, QObject *parent)
    : QObject(parent), reglages(std::move(reglages)), auteur(std::move(auteur)), publier(std::move(publier))
{
}

// A refused message is refused before it takes a slot in enCours, so a stream of invalid or
// retained payloads never fills the queue.
void CommandesMqtt::recevoir(const QString &sujet, const QByteArray &charge, bool retenu, const QString &emetteur)
{
    // Topics outside the command pattern are dropped silently: no log line, no error topic.
    const std::optional<QString> cle = cle_du_sujet_commande(reglages, sujet);
    if (!cle)
        return;
    if (retenu) {
        terminer(sujet, *cle, {StatusCode::BadRequest, MESSAGE_RETENUE}, emetteur);
        return;
    }
    const Resultat<CommandeCircuit> commande = lire_commande_mqtt(charge);
    if (!commande) {
        // The parse failure carries only a message, so the size is measured again. Over 256 bytes
        // gives 413, any other unreadable payload gives 400.
        const StatusCode code =
            charge.size() > TAILLE_MAX_COMMANDE_MQTT ? StatusCode::PayloadTooLarge : StatusCode::BadRequest;
        terminer(sujet, *cle, {code, commande.echec()}, emetteur);
        return;
    }
    // Checked before the increment. With 32 commands outstanding the next one gets 503 and is
    // neither queued nor counted.
    if (enCours >= COMMANDES_MQTT_EN_ATTENTE_MAX) {
        terminer(sujet, *cle, {StatusCode::ServiceUnavailable, MESSAGE_SATUREE}, emetteur);
        return;
    }
    ++enCours;
    // The first callable runs on the database thread with its own copies of the key and the
    // command, and makes sure that thread has a connection. The second receives the outcome. It
    // must decrement enCours, or every finished command would keep holding a slot.
    sur_fil_bdd<IssueCommande>(
        this,
        [cle = *cle, commande = *commande] {
            assurer_connexion_bdd();
            return executer_commande_circuit(cle, commande);
        },
        [this, sujet, cle = *cle, emetteur](IssueCommande issue) {
            --enCours;
            terminer(sujet, cle, issue, emetteur);
        });
}

void CommandesMqtt::terminer(const QString &sujet, const QString &cle, const IssueCommande &issue,
                             const QString &emetteur)
{
    // Only 200 counts as accepted, and an accepted command publishes nothing, only the log line.
    const bool accepte = issue.code == StatusCode::Ok;
    // The leading space lets the log read "… 400 message (auteur)" when refused and "… 200
    // (auteur)" when accepted. The topic, message and declared client id all pass through
    // texte_journal before being logged.
    const QString refus = accepte ? QString() : QLatin1Char(' ') + texte_journal(issue.message);
    const QString qui =
        emetteur.isEmpty() ? auteur : auteur + QStringLiteral(", client_id déclaré ") + texte_journal(emetteur);
    qInfo("%s", qUtf8Printable(QStringLiteral("Écriture MQTT %1 : %2%3 (%4)")
                                   .arg(texte_journal(sujet))
                                   .arg(int(issue.code))
                                   .arg(refus, qui)));
    // The key is used as it came from the topic, so the error lands on
    // "<prefixe>/circuit/<key>/error" next to the topic that was written to.
    if (!accepte)
        publier(QStringLiteral("%1/circuit/%2/error").arg(reglages.prefixe, cle), issue.message.toUtf8());
}
