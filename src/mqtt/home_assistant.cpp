#include "mqtt/home_assistant.h"

#include "elements/codes.h"
#include "journal.h"
#include "mqtt/commandes.h"
#include "mqtt/salle_mqtt.h"
#include "signalk/modele.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

namespace {

const QString PREFIXE_URN = QStringLiteral("urn:mrn:signalk:uuid:");

// What discovery keeps between the room's reads.
struct EtatHomeAssistant
{
    explicit EtatHomeAssistant(ReglagesDecouverte reglages) : suivi(std::move(reglages)) {}

    SuiviDecouverte suivi;
    QHash<int, QString> nomsFamilles; // family key -> name
    // The last element list of each family, for a family renamed while its
    // elements stay the same (the room hands a list over when it changes).
    QHash<int, std::pair<int, QList<ObjetJson>>> listes;
};

void publier(SalleMqtt &salle, const QList<MessageRetenu> &messages)
{
    for (const MessageRetenu &message : messages)
        salle.publier_retenu(message.sujet, message.charge);
}

FamilleDecouverte famille_de(const EtatHomeAssistant &etat, int typeSource, int idFamille)
{
    return {typeSource, idFamille, etat.nomsFamilles.value(idFamille)};
}

} // namespace

Resultat<ReglagesDecouverte> lire_reglages_home_assistant()
{
    ReglagesDecouverte reglages;
    const QString prefixe = qEnvironmentVariable("TIDEWELL_MQTT_DISCOVERY_PREFIX");
    if (!prefixe.isEmpty()) {
        const bool valide = !prefixe.startsWith(QLatin1Char('$')) && !prefixe.contains(QLatin1Char('+'))
                            && !prefixe.contains(QLatin1Char('#')) && !prefixe.contains(QChar(0))
                            && !prefixe.split(QLatin1Char('/')).contains(QString());
        if (!valide)
            return Echec{QStringLiteral("TIDEWELL_MQTT_DISCOVERY_PREFIX : niveaux de sujet non vides, sans + ni #, "
                                        "ne commençant pas par $ attendus, reçu \"%1\"")
                             .arg(texte_journal(prefixe))};
        reglages.prefixeDecouverte = prefixe;
    }
    const QString commandes = qEnvironmentVariable("TIDEWELL_MQTT_COMMANDS");
    if (commandes == QLatin1StringView("1"))
        reglages.commandes = true;
    else if (!commandes.isEmpty() && commandes != QLatin1StringView("0"))
        return Echec{QStringLiteral("TIDEWELL_MQTT_COMMANDS : 1 ou 0 attendu, reçu \"%1\"").arg(texte_journal(commandes))};
    return reglages;
}

void brancher_home_assistant(SalleMqtt &salle, ReglagesDecouverte reglages)
{
    reglages.prefixe = salle.prefixe();
    if (reglages.idBateau.isEmpty()) {
        reglages.idBateau = reglages_signalk().uuid;
        if (reglages.idBateau.startsWith(PREFIXE_URN))
            reglages.idBateau.remove(0, PREFIXE_URN.size());
    }
    auto etat = std::make_shared<EtatHomeAssistant>(reglages);
    SalleMqtt *const s = &salle;

    ObservateurMqtt observateur;
    observateur.familles = [s, etat](int typeSource, const QList<ObjetJson> &familles) {
        for (const ObjetJson &objet : familles) {
            const int id = int(objet.id);
            const QString nom = QJsonDocument::fromJson(objet.octets).object().value(QStringLiteral("nom")).toString();
            const auto connu = etat->nomsFamilles.constFind(id);
            const bool renomme = connu != etat->nomsFamilles.cend() && *connu != nom;
            etat->nomsFamilles.insert(id, nom);
            const auto liste = etat->listes.constFind(id);
            if (renomme && liste != etat->listes.cend())
                publier(*s, etat->suivi.liste_lue(famille_de(*etat, typeSource, id), liste->second));
        }
    };
    observateur.elements = [s, etat](int typeSource, int idFamille, const QList<ObjetJson> &elements) {
        etat->listes.insert(idFamille, {typeSource, elements});
        publier(*s, etat->suivi.liste_lue(famille_de(*etat, typeSource, idFamille), elements));
    };
    observateur.alarmes = [s, etat](const QList<AlarmeMqtt> &alarmes) {
        QList<AlarmeDecouverte> liste;
        for (const AlarmeMqtt &alarme : alarmes)
            liste.append({alarme.id, alarme.nom});
        publier(*s, etat->suivi.alarmes_lues(liste));
    };
    observateur.retrait = [s, etat](int typeSource, qint64 id) {
        publier(*s, etat->suivi.retrait(typeSource, id));
    };
    salle.observer(std::move(observateur));

    qInfo("%s", qUtf8Printable(ligne_etat_commandes(reglages)));
    if (!reglages.commandes)
        return;
    const ReglagesMqtt &lien = salle.lien().reglages();
    const QString auteur = QStringLiteral("client MQTT %1 sur %2").arg(lien.idClient, adresse_mqtt(lien));
    auto *commandes = new CommandesMqtt(
        reglages, auteur,
        [s](const QString &sujet, const QByteArray &charge) { s->lien().publier(sujet, charge, false); }, &salle);
    salle.abonner(filtre_commandes(reglages), [commandes](const MessageMqtt &message) {
        // MQTT does not say who published; an MQTT 5 client may say it
        // itself, in a user property "client_id", which the line repeats.
        QString emetteur;
        for (const auto &[cle, valeur] : message.proprietes) {
            if (cle == QLatin1StringView("client_id"))
                emetteur = valeur;
        }
        commandes->recevoir(message.sujet, message.charge, message.retenu, emetteur);
    });
}
