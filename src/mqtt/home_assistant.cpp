/*
 * Connects Home Assistant discovery to the MQTT room. `brancher_home_assistant` builds one shared
 * state that every room callback captures. Each read of families, elements or alarm events goes
 * through `SuiviDecouverte`, and the messages it returns are published retained. Configs the
 * broker already held for this boat are gathered from a wildcard subscription and cleared only
 * once everything has been read. With commands on, a `CommandesMqtt` receives the circuit command
 * topics and answers through the link without the retain flag.
 */
#include "mqtt/home_assistant.h"

#include "elements/codes.h"
#include "journal.h"
#include "mqtt/commandes.h"
#include "mqtt/salle_mqtt.h"
#include "signalk/modele.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>
#include <memory>
#include <utility>

namespace {

const QString PREFIXE_URN = QStringLiteral("urn:mrn:signalk:uuid:");

// What discovery keeps between the room's reads.
struct EtatHomeAssistant
{
    // The settings go to the tracker; the room-level fields below are filled by the callbacks as
    // reads arrive.
    explicit EtatHomeAssistant(ReglagesDecouverte reglages) : suivi(std::move(reglages)) {}

    SuiviDecouverte suivi;
    QHash<int, QString> nomsFamilles; // family key -> name
    // The last element list of each family, for a family renamed while its
    // elements stay the same (the room hands a list over when it changes).
    QHash<int, std::pair<int, QList<ObjetJson>>> listes;

    // Configs of this boat the broker held retained at the connection: those
    // of elements removed while the service was away are cleared once every
    // family, every family's elements and the alarm events have been read.
    QSet<QString> anciens;
    QHash<int, QList<int>> familles; // kind -> family keys, as last read
    bool alarmesLues = false;

    // Cleanup waits for four conditions: family lists from at least four kinds, the alarm events,
    // and a stored element list for every family key last read. Until then, a family whose
    // elements have not come yet could still claim an old config.
    bool tout_lu() const
    {
        if (familles.size() < 4 || !alarmesLues)
            return false;
        for (const QList<int> &ids : familles) {
            for (const int id : ids) {
                if (!listes.contains(id))
                    return false;
            }
        }
        return true;
    }
};

void publier(SalleMqtt &salle, const QList<MessageRetenu> &messages)
{
    for (const MessageRetenu &message : messages)
        salle.publier_retenu(message.sujet, message.charge);
}

void nettoyer(SalleMqtt &salle, EtatHomeAssistant &etat)
{
    // Called after every kind of read, so whichever read completes the picture triggers it.
    // `std::exchange` empties `anciens`, so each collected batch is cleared once. Configs that
    // arrive retained later start a new batch.
    if (etat.anciens.isEmpty() || !etat.tout_lu())
        return;
    for (const QString &sujet : std::exchange(etat.anciens, {})) {
        // A topic the room still holds among its `retenus()` is kept. Any other is sent an empty
        // retained payload, which clears it at the broker.
        if (!salle.retenus().contains(sujet))
            salle.publier_retenu(sujet, {});
    }
}

FamilleDecouverte famille_de(const EtatHomeAssistant &etat, int typeSource, int idFamille)
{
    // A family not yet named gets an empty name.
    return {typeSource, idFamille, etat.nomsFamilles.value(idFamille)};
}

} // namespace

Resultat<ReglagesDecouverte> lire_reglages_home_assistant()
{
    ReglagesDecouverte reglages;
    // Unset or empty keeps the "homeassistant" default.
    const QString prefixe = qEnvironmentVariable("TIDEWELL_MQTT_DISCOVERY_PREFIX");
    if (!prefixe.isEmpty()) {
        if (const Resultat<> valide = verifier_prefixe(prefixe); !valide)
            return Echec{QStringLiteral("TIDEWELL_MQTT_DISCOVERY_PREFIX : ") + valide.echec()};
        reglages.prefixeDecouverte = prefixe;
    }
    const QString commandes = qEnvironmentVariable("TIDEWELL_MQTT_COMMANDS");
    // "1" turns commands on; unset, empty or "0" leaves them off. Any other text, such as "yes",
    // fails with the value quoted.
    if (commandes == QLatin1StringView("1"))
        reglages.commandes = true;
    else if (!commandes.isEmpty() && commandes != QLatin1StringView("0"))
        return Echec{QStringLiteral("TIDEWELL_MQTT_COMMANDS : 1 ou 0 attendu, reçu \"%1\"").arg(texte_journal(commandes))};
    return reglages;
}

void brancher_home_assistant(SalleMqtt &salle, ReglagesDecouverte reglages)
{
    reglages.prefixe = salle.prefixe();
    // A boat id already set is kept. Otherwise the Signal K uuid is used with its URN prefix
    // stripped, e.g. "urn:mrn:signalk:uuid:abc" gives "abc".
    if (reglages.idBateau.isEmpty()) {
        reglages.idBateau = reglages_signalk().uuid;
        if (reglages.idBateau.startsWith(PREFIXE_URN))
            reglages.idBateau.remove(0, PREFIXE_URN.size());
    }
    // Shared by every lambda below, so the state lives as long as the last callback holding it.
    auto etat = std::make_shared<EtatHomeAssistant>(reglages);
    SalleMqtt *const s = &salle;

    ObservateurMqtt observateur;
    observateur.familles = [s, etat](int typeSource, const QList<ObjetJson> &familles) {
        QList<int> ids;
        for (const ObjetJson &objet : familles)
            ids.append(int(objet.id));
        // Replaces the kind's previous key list, so a family dropped from it no longer counts in
        // `tout_lu`.
        etat->familles.insert(typeSource, ids);
        for (const ObjetJson &objet : familles) {
            const int id = int(objet.id);
            const QString nom = QJsonDocument::fromJson(objet.octets).object().value(QStringLiteral("nom")).toString();
            const auto connu = etat->nomsFamilles.constFind(id);
            // A family seen for the first time is not a rename; its configs go out when its
            // element list arrives.
            const bool renomme = connu != etat->nomsFamilles.cend() && *connu != nom;
            etat->nomsFamilles.insert(id, nom);
            const auto liste = etat->listes.constFind(id);
            // The configs carry the family's name, so a rename republishes from the last element
            // list kept, without waiting for a new one.
            if (renomme && liste != etat->listes.cend())
                publier(*s, etat->suivi.liste_lue(famille_de(*etat, typeSource, id), liste->second));
        }
        nettoyer(*s, *etat);
    };
    observateur.elements = [s, etat](int typeSource, int idFamille, const QList<ObjetJson> &elements) {
        // Kept for renames and for `tout_lu`.
        etat->listes.insert(idFamille, {typeSource, elements});
        publier(*s, etat->suivi.liste_lue(famille_de(*etat, typeSource, idFamille), elements));
        nettoyer(*s, *etat);
    };
    observateur.alarmes = [s, etat](const QList<AlarmeMqtt> &alarmes) {
        QList<AlarmeDecouverte> liste;
        for (const AlarmeMqtt &alarme : alarmes)
            liste.append({alarme.id, alarme.nom});
        publier(*s, etat->suivi.alarmes_lues(liste));
        // Set after publishing, so a `nettoyer` run by this read already counts the alarm configs.
        etat->alarmesLues = true;
        nettoyer(*s, *etat);
    };
    observateur.retrait = [s, etat](int typeSource, qint64 id) {
        if (typeSource != 0) {
            // Its family gone with it, maybe: the family is no longer
            // waited for.
            for (auto liste = etat->listes.begin(); liste != etat->listes.end();) {
                // Drops the kept lists of this kind's families that are absent from the kind's
                // last family list.
                const bool partie = liste->first == typeSource
                                    && !etat->familles.value(typeSource).contains(liste.key());
                liste = partie ? etat->listes.erase(liste) : std::next(liste);
            }
        }
        publier(*s, etat->suivi.retrait(typeSource, id));
    };
    salle.observer(std::move(observateur));
    // The two `+` levels take any component and object under this boat's node, e.g.
    // "homeassistant/sensor/tidewell_abc/x/config".
    salle.abonner(QStringLiteral("%1/+/tidewell_%2/+/config").arg(reglages.prefixeDecouverte, reglages.idBateau),
                  [s, etat](const MessageMqtt &message) {
                      // The service's own configs come back without the
                      // retain flag.
                      if (!message.retenu || message.charge.isEmpty())
                          return;
                      // Only retained, non-empty configs are candidates; an empty one is already
                      // cleared.
                      etat->anciens.insert(message.sujet);
                      nettoyer(*s, *etat);
                  });

    qInfo("%s", qUtf8Printable(ligne_etat_commandes(reglages)));
    // Without commands, nothing subscribes to the command topics.
    if (!reglages.commandes)
        return;
    const ReglagesMqtt &lien = salle.lien().reglages();
    const QString auteur = QStringLiteral("client MQTT %1 sur %2").arg(lien.idClient, adresse_mqtt(lien));
    // Command answers go out through the link with retain off.
    auto *commandes = new CommandesMqtt(
        reglages, auteur,
        [s](const QString &sujet, const QByteArray &charge) { s->lien().publier(sujet, charge, false); }, &salle);
    salle.abonner(filtre_commandes(reglages), [commandes](const MessageMqtt &message) {
        // MQTT does not say who published; an MQTT 5 client may say it
        // itself, in a user property "client_id", which the line repeats.
        QString emetteur;
        // If the property appears more than once, the last value wins.
        for (const auto &[cle, valeur] : message.proprietes) {
            if (cle == QLatin1StringView("client_id"))
                emetteur = valeur;
        }
        commandes->recevoir(message.sujet, message.charge, message.retenu, emetteur);
    });
}
