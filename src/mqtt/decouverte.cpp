/*
 * Builds the retained MQTT discovery configs for Home Assistant: one connectivity sensor for the
 * boat, entities for circuits, sensors, tanks and batteries grouped by family devices, and one
 * problem sensor per alarm. Each config is a compact JSON payload on
 * "<prefixeDecouverte>/<component>/<noeud>/<object>/config". SuiviDecouverte keeps what has been
 * published (publies), in first-publication order (ordre), and which list owns each topic
 * (proprietaires). remplacer compares a freshly read list against that state and returns only the
 * new or changed configs, plus empty payloads that clear what the list no longer holds. retrait
 * clears one element's configs, and tout replays every non-empty config in order.
 */
#include "mqtt/decouverte.h"

#include "elements/codes.h"
#include "mqtt/salle_mqtt.h"
#include "version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace {

// The online and offline payloads are shared by every entity's availability settings and by the
// link sensor, so all of them read the same "<prefixe>/status" words.
const QString FABRICANT = QStringLiteral("Tidewell");
const QString EN_LIGNE = QStringLiteral("online");
const QString HORS_LIGNE = QStringLiteral("offline");

// The device class and unit pairs Home Assistant accepts for a sensor (its
// "Sensor" integration page, list of device classes, and the state classes
// each class takes), for the units this service displays: the display unit,
// the unit Home Assistant knows it by, the device class, the state class
// (none where "measurement" is refused: energy is a total).
struct UniteHa
{
    const char *unite;
    const char *uniteHa;
    const char *classe;
    const char *etat;
};

constexpr const char *MESURE = "measurement";

// Matched exactly and case-sensitively on the first column. Several display units map to one Home
// Assistant unit: "nd" to "kn", "lit." and "l" to "L", "m3" to "m³". The energy rows carry no
// state class.
constexpr UniteHa UNITES_HA[] = {
    {"°C", "°C", "temperature", MESURE},     {"°F", "°F", "temperature", MESURE},
    {"K", "K", "temperature", MESURE},       {"V", "V", "voltage", MESURE},
    {"mV", "mV", "voltage", MESURE},         {"A", "A", "current", MESURE},
    {"mA", "mA", "current", MESURE},         {"W", "W", "power", MESURE},
    {"kW", "kW", "power", MESURE},           {"Wh", "Wh", "energy", nullptr},
    {"kWh", "kWh", "energy", nullptr},       {"bar", "bar", "pressure", MESURE},
    {"mbar", "mbar", "pressure", MESURE},    {"hPa", "hPa", "pressure", MESURE},
    {"kPa", "kPa", "pressure", MESURE},      {"Pa", "Pa", "pressure", MESURE},
    {"psi", "psi", "pressure", MESURE},      {"Hz", "Hz", "frequency", MESURE},
    {"kn", "kn", "speed", MESURE},           {"nd", "kn", "speed", MESURE},
    {"km/h", "km/h", "speed", MESURE},       {"m/s", "m/s", "speed", MESURE},
    {"s", "s", "duration", MESURE},          {"min", "min", "duration", MESURE},
    {"h", "h", "duration", MESURE},          {"m", "m", "distance", MESURE},
    {"lit.", "L", "volume_storage", MESURE}, {"L", "L", "volume_storage", MESURE},
    {"l", "L", "volume_storage", MESURE},    {"US Ga", "gal", "volume_storage", MESURE},
    {"m3", "m³", "volume_storage", MESURE},
};

// Linear scan that returns the first match. An unlisted unit gives nullptr, and configs_capteur
// then keeps the raw unit with no device class.
const UniteHa *unite_ha(const QString &unite)
{
    for (const UniteHa &entree : UNITES_HA) {
        if (unite == QString::fromUtf8(entree.unite))
            return &entree;
    }
    return nullptr;
}

// The node id of every discovery topic. It is also the start of every unique_id and the boat
// device's identifier, so changing idBateau makes a different set of entities.
QString noeud(const ReglagesDecouverte &reglages)
{
    return QStringLiteral("tidewell_") + reglages.idBateau;
}

QString id_bateau(const ReglagesDecouverte &reglages)
{
    return noeud(reglages);
}

// A family's device identifier: the node id followed by "_famille_" and the family id, for example
// "_famille_3" after the node.
QString id_famille(const ReglagesDecouverte &reglages, int idFamille)
{
    return noeud(reglages) + QStringLiteral("_famille_") + QString::number(idFamille);
}

QString sujet_config(const ReglagesDecouverte &reglages, QLatin1StringView composant, const QString &objet)
{
    // Example: component "sensor" and object "capteur_7" give
    // "<prefixeDecouverte>/sensor/<noeud>/capteur_7/config".
    return QStringLiteral("%1/%2/%3/%4/config").arg(reglages.prefixeDecouverte, composant, noeud(reglages), objet);
}

QJsonObject origine()
{
    return {{QStringLiteral("name"), QStringLiteral("tidewell_api")},
            {QStringLiteral("sw_version"), QString::fromLatin1(VERSION_SEMVER)}};
}

QJsonObject appareil_bateau(const ReglagesDecouverte &reglages)
{
    return {{QStringLiteral("identifiers"), QJsonArray{id_bateau(reglages)}},
            {QStringLiteral("name"), QStringLiteral("Bateau")},
            {QStringLiteral("manufacturer"), FABRICANT},
            {QStringLiteral("model"), QStringLiteral("tidewell_api")},
            {QStringLiteral("sw_version"), QString::fromLatin1(VERSION_SEMVER)}};
}

// The default branch labels every type other than circuit, sensor and tank as a battery family.
QString modele_famille(int typeSource)
{
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        return QStringLiteral("Famille de circuits");
    case TYPE_SOURCE_CAPTEUR:
        return QStringLiteral("Famille de capteurs");
    case TYPE_SOURCE_RESERVOIR:
        return QStringLiteral("Famille de réservoirs");
    default:
        return QStringLiteral("Famille de batteries");
    }
}

QJsonObject appareil_famille(const ReglagesDecouverte &reglages, const FamilleDecouverte &famille)
{
    // A family with an empty name is shown as "Famille <id>".
    const QString nom = famille.nom.isEmpty() ? QStringLiteral("Famille %1").arg(famille.id) : famille.nom;
    // via_device hangs each family device under the boat device, through the boat's identifier.
    return {{QStringLiteral("identifiers"), QJsonArray{id_famille(reglages, famille.id)}},
            {QStringLiteral("name"), nom},
            {QStringLiteral("manufacturer"), FABRICANT},
            {QStringLiteral("model"), modele_famille(famille.typeSource)},
            {QStringLiteral("via_device"), id_bateau(reglages)}};
}

// What every entity carries: its name, its ids, the device, the origin and
// the service's availability.
QJsonObject entite(const ReglagesDecouverte &reglages, QLatin1StringView composant, const QString &objet,
                   const QString &nom, const QJsonObject &appareil)
{
    // unique_id is "<noeud>_<objet>". default_entity_id uses the component and the object, for
    // example "sensor.tidewell_circuit_12_courant", whatever the boat id.
    return {{QStringLiteral("name"), nom},
            {QStringLiteral("unique_id"), noeud(reglages) + QLatin1Char('_') + objet},
            {QStringLiteral("default_entity_id"), QStringLiteral("%1.tidewell_%2").arg(composant, objet)},
            {QStringLiteral("device"), appareil},
            {QStringLiteral("origin"), origine()},
            {QStringLiteral("availability_topic"), reglages.prefixe + QStringLiteral("/status")},
            {QStringLiteral("payload_available"), EN_LIGNE},
            {QStringLiteral("payload_not_available"), HORS_LIGNE}};
}

MessageRetenu message(const ReglagesDecouverte &reglages, QLatin1StringView composant, const QString &objet,
                    const QJsonObject &config)
{
    // remplacer compares these bytes. A QJsonObject keeps its keys sorted, so the same config
    // always serializes the same way and is not published again.
    return {sujet_config(reglages, composant, objet), QJsonDocument(config).toJson(QJsonDocument::Compact)};
}

// A sensor of one key of the state topic's object. `classe` and `unite` may
// be empty; the state class is "measurement" unless `etat` says otherwise.
struct Grandeur
{
    const char *suffixe;  // of the object id
    const char *nom;      // after the element's name
    const char *cle;      // in the state object
    const char *classe;
    const char *unite;
    // Left at "measurement" unless a row sets otherwise. A null pointer leaves the state class
    // out.
    const char *etat = MESURE;
};

MessageRetenu capteur_de(const ReglagesDecouverte &reglages, const QJsonObject &appareil, const QString &base,
                       const QString &nomElement, const QString &sujetEtat, const Grandeur &grandeur)
{
    // Example: base "circuit_12" and suffixe "courant" give object "circuit_12_courant" and name
    // "<element name> courant".
    const QString objet = base + QLatin1Char('_') + QLatin1StringView(grandeur.suffixe);
    QJsonObject config = entite(reglages, QLatin1StringView("sensor"), objet,
                                nomElement + QLatin1Char(' ') + QString::fromUtf8(grandeur.nom), appareil);
    config.insert(QStringLiteral("state_topic"), sujetEtat);
    config.insert(QStringLiteral("value_template"),
                  QStringLiteral("{{ value_json.%1 }}").arg(QLatin1StringView(grandeur.cle)));
    // An empty string skips the key. NIVEAU_RESERVOIR has no device class, so a tank level is sent
    // with "%" only.
    if (*grandeur.classe)
        config.insert(QStringLiteral("device_class"), QLatin1StringView(grandeur.classe));
    if (*grandeur.unite)
        config.insert(QStringLiteral("unit_of_measurement"), QString::fromUtf8(grandeur.unite));
    if (grandeur.etat)
        config.insert(QStringLiteral("state_class"), QLatin1StringView(grandeur.etat));
    return message(reglages, QLatin1StringView("sensor"), objet, config);
}

// Neither row sets etat, so both are measurements read from the circuit's state topic.
constexpr Grandeur GRANDEURS_CIRCUIT[] = {
    {"courant", "courant", "intensite", "current", "A"},
    {"tension", "tension", "tension", "voltage", "V"},
};

// The battery's keys in its state object: "niveau" (the state of charge)
// and "tension" from /elements; "courant", "puissance", "temperature" and
// "autonomie" from /elements/bord, null where the database has nothing and
// missing until the room has read it: unknown ("None") to Home Assistant
// either way.
constexpr Grandeur GRANDEURS_BATTERIE[] = {
    {"charge", "charge", "niveau", "battery", "%"},
    {"tension", "tension", "tension", "voltage", "V"},
    {"courant", "courant", "courant | default(none)", "current", "A"},
    {"puissance", "puissance", "puissance | default(none)", "power", "W"},
    {"temperature", "température", "temperature | default(none)", "temperature", "°C"},
    {"autonomie", "autonomie", "autonomie | default(none)", "duration", "h"},
};

// No device class, only the "%" unit and the measurement state class.
constexpr Grandeur NIVEAU_RESERVOIR = {"niveau", "niveau", "niveau", "", "%"};

QList<MessageRetenu> configs_circuit(const ReglagesDecouverte &reglages, const QJsonObject &appareil,
                                   const QJsonObject &objet, qint64 id)
{
    const QString base = QStringLiteral("circuit_%1").arg(id);
    const QString nom = objet.value(QStringLiteral("nom")).toString();
    const QString sujetEtat = sujet_element(reglages, TYPE_SOURCE_CIRCUIT, id, QLatin1StringView("state"));
    const QString sujetCommande = sujet_element(reglages, TYPE_SOURCE_CIRCUIT, id, QLatin1StringView("set"));
    // Any set-point above zero reads as ON: a set-point of 40 is ON, 0 is OFF.
    const QString etatAllume = QStringLiteral("{{ 'ON' if value_json.consigne > 0 else 'OFF' }}");
    // A missing "mode_commande" reads as 0, so only circuits whose mode equals
    // MODE_COMMANDE_VARIATION become lights.
    const bool variateur = objet.value(QStringLiteral("mode_commande")).toInt() == MODE_COMMANDE_VARIATION;

    QLatin1StringView composant;
    QJsonObject config;
    // With commands disabled, every circuit is published as a read-only binary sensor on the same
    // state topic.
    if (!reglages.commandes) {
        // Nothing takes commands: a switch in Home Assistant would move and
        // switch nothing.
        composant = QLatin1StringView("binary_sensor");
        config = entite(reglages, composant, base, nom, appareil);
        config.insert(QStringLiteral("device_class"), QStringLiteral("power"));
        config.insert(QStringLiteral("state_topic"), sujetEtat);
        config.insert(QStringLiteral("value_template"), etatAllume);
    } else {
        // A dimmable circuit is a light, any other circuit a switch. Both send to the topic
        // CommandesMqtt listens on.
        composant = QLatin1StringView(variateur ? "light" : "switch");
        config = entite(reglages, composant, base, nom, appareil);
        config.insert(QStringLiteral("command_topic"), sujetCommande);
        config.insert(QStringLiteral("state_topic"), sujetEtat);
        config.insert(QStringLiteral("payload_on"), QStringLiteral("ON"));
        config.insert(QStringLiteral("payload_off"), QStringLiteral("OFF"));
        if (variateur) {
            config.insert(QStringLiteral("state_value_template"), etatAllume);
            // The set-point is the brightness in %. Home Assistant sends a
            // slider's level alone ("brightness"): with its default ("last")
            // an ON would follow the level and put the set-point back to 100.
            // Turned on without a level, it sends its last brightness, read
            // from the set-point while the circuit was on (an off circuit's
            // 0 is left out, so it is not that).
            config.insert(QStringLiteral("brightness_command_topic"), sujetCommande);
            config.insert(QStringLiteral("brightness_state_topic"), sujetEtat);
            config.insert(QStringLiteral("brightness_value_template"),
                          QStringLiteral("{% if value_json.consigne > 0 %}{{ value_json.consigne }}{% endif %}"));
            // A scale of 100 makes Home Assistant send levels from 0 to 100, the range the command
            // parser accepts as a bare number.
            config.insert(QStringLiteral("brightness_scale"), 100);
            config.insert(QStringLiteral("on_command_type"), QStringLiteral("brightness"));
        } else {
            // A switch reads the same ON/OFF template as the binary sensor.
            config.insert(QStringLiteral("value_template"), etatAllume);
        }
    }

    QList<MessageRetenu> messages;
    // Empty retained payloads go to the two other components' config topics for the same object.
    // When the settings or the mode change, for example from switch to light, the old entity is
    // removed. remplacer sends each of these empty payloads only once.
    for (const char *autre : {"binary_sensor", "light", "switch"}) {
        if (QLatin1StringView(autre) != composant)
            messages.append({sujet_config(reglages, QLatin1StringView(autre), base), QByteArray()});
    }
    // The real config comes after the clears, followed by the current and voltage sensors.
    messages.append(message(reglages, composant, base, config));
    for (const Grandeur &grandeur : GRANDEURS_CIRCUIT)
        messages.append(capteur_de(reglages, appareil, base, nom, sujetEtat, grandeur));
    return messages;
}

QList<MessageRetenu> configs_capteur(const ReglagesDecouverte &reglages, const QJsonObject &appareil,
                                   const QJsonObject &objet, qint64 id)
{
    const QString objetHa = QStringLiteral("capteur_%1").arg(id);
    QJsonObject config = entite(reglages, QLatin1StringView("sensor"), objetHa,
                                objet.value(QStringLiteral("nom")).toString(), appareil);
    config.insert(QStringLiteral("state_topic"),
                  sujet_element(reglages, TYPE_SOURCE_CAPTEUR, id, QLatin1StringView("state")));
    // A non-empty valeur_texte means the state is a word, so no unit, device class or state class
    // is set.
    if (!objet.value(QStringLiteral("valeur_texte")).toString().isEmpty()) {
        // A value shown as one of its texts ("Marche", "Arrêt"): no unit.
        config.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json.valeur_texte }}"));
    } else {
        config.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json.valeur }}"));
        const QString unite = objet.value(QStringLiteral("unite")).toString();
        // A known unit brings Home Assistant's unit name, its device class and, unless it is an
        // energy unit, "measurement".
        if (const UniteHa *ha = unite_ha(unite)) {
            config.insert(QStringLiteral("unit_of_measurement"), QString::fromUtf8(ha->uniteHa));
            config.insert(QStringLiteral("device_class"), QLatin1StringView(ha->classe));
            if (ha->etat)
                config.insert(QStringLiteral("state_class"), QLatin1StringView(ha->etat));
        } else {
            // An unknown unit is passed through as it is, with "measurement" and no device class.
            // An empty unit sets no unit at all.
            if (!unite.isEmpty())
                config.insert(QStringLiteral("unit_of_measurement"), unite);
            config.insert(QStringLiteral("state_class"), QLatin1StringView(MESURE));
        }
    }
    return {message(reglages, QLatin1StringView("sensor"), objetHa, config)};
}

} // namespace

// Builds an element's state or command topic under the service's prefix.
QString sujet_element(const ReglagesDecouverte &reglages, int typeSource, qint64 id, QLatin1StringView fin)
{
    return sujet_mqtt_element(reglages.prefixe, typeSource, id, fin);
}

QList<MessageRetenu> configs_bateau(const ReglagesDecouverte &reglages)
{
    const QString objet = QStringLiteral("liaison");
    // Built without entite: this sensor reads the status topic as its own state, so "offline"
    // shows as off rather than as an unavailable entity.
    QJsonObject config{{QStringLiteral("name"), QStringLiteral("Liaison")},
                       {QStringLiteral("unique_id"), noeud(reglages) + QStringLiteral("_liaison")},
                       {QStringLiteral("default_entity_id"), QStringLiteral("binary_sensor.tidewell_liaison")},
                       {QStringLiteral("device"), appareil_bateau(reglages)},
                       {QStringLiteral("origin"), origine()},
                       {QStringLiteral("device_class"), QStringLiteral("connectivity")},
                       {QStringLiteral("entity_category"), QStringLiteral("diagnostic")},
                       {QStringLiteral("state_topic"), reglages.prefixe + QStringLiteral("/status")},
                       {QStringLiteral("payload_on"), EN_LIGNE},
                       {QStringLiteral("payload_off"), HORS_LIGNE}};
    return {message(reglages, QLatin1StringView("binary_sensor"), objet, config)};
}

QList<MessageRetenu> configs_element(const ReglagesDecouverte &reglages, const FamilleDecouverte &famille,
                                   const QJsonObject &objet)
{
    // A missing or unreadable "id" reads as 0.
    const qint64 id = objet.value(QStringLiteral("id")).toInteger();
    const QJsonObject appareil = appareil_famille(reglages, famille);
    // The default branch covers batteries and any other type, giving six sensors per element.
    switch (famille.typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        return configs_circuit(reglages, appareil, objet, id);
    case TYPE_SOURCE_CAPTEUR:
        return configs_capteur(reglages, appareil, objet, id);
    case TYPE_SOURCE_RESERVOIR:
        // A tank has a single level sensor, with the object id "reservoir_<id>".
        return {capteur_de(reglages, appareil, QStringLiteral("reservoir_%1").arg(id),
                           objet.value(QStringLiteral("nom")).toString(),
                           sujet_element(reglages, TYPE_SOURCE_RESERVOIR, id, QLatin1StringView("state")),
                           NIVEAU_RESERVOIR)};
    default: {
        QList<MessageRetenu> messages;
        // All six battery sensors read one state topic, each through its own key in the value
        // template.
        const QString sujetEtat = sujet_element(reglages, TYPE_SOURCE_BATTERIE, id, QLatin1StringView("state"));
        for (const Grandeur &grandeur : GRANDEURS_BATTERIE)
            messages.append(capteur_de(reglages, appareil, QStringLiteral("batterie_%1").arg(id),
                                       objet.value(QStringLiteral("nom")).toString(), sujetEtat, grandeur));
        return messages;
    }
    }
}

QList<MessageRetenu> configs_alarme(const ReglagesDecouverte &reglages, const AlarmeDecouverte &alarme)
{
    const QString objet = QStringLiteral("alarme_%1").arg(alarme.id);
    QJsonObject config =
        entite(reglages, QLatin1StringView("binary_sensor"), objet, alarme.nom, appareil_bateau(reglages));
    config.insert(QStringLiteral("device_class"), QStringLiteral("problem"));
    // Alarm states come from "<prefixe>/alarms/<id>/state", not from sujet_element.
    config.insert(QStringLiteral("state_topic"),
                  QStringLiteral("%1/alarms/%2/state").arg(reglages.prefixe).arg(alarme.id));
    config.insert(QStringLiteral("payload_on"), QStringLiteral("ON"));
    config.insert(QStringLiteral("payload_off"), QStringLiteral("OFF"));
    return {message(reglages, QLatin1StringView("binary_sensor"), objet, config)};
}

QList<MessageRetenu> SuiviDecouverte::remplacer(const QString &proprietaire, const QList<MessageRetenu> &nouveaux)
{
    QList<MessageRetenu> aPublier;
    // The boat config is sent on the first call only. It is recorded in publies and ordre but
    // owned by no list, so effacer never clears it.
    if (!bateauPublie) {
        bateauPublie = true;
        const QList<MessageRetenu> bateau = configs_bateau(reglages);
        for (const MessageRetenu &m : bateau) {
            publies.insert(m.sujet, m.charge);
            ordre.append(m.sujet);
        }
        aPublier += bateau;
    }

    QSet<QString> presents;
    for (const MessageRetenu &m : nouveaux) {
        presents.insert(m.sujet);
        const auto trouve = publies.constFind(m.sujet);
        // An empty payload goes out once too: it clears what a run of the
        // service with other settings left retained.
        if (trouve == publies.constEnd() || *trouve != m.charge) {
            // A topic joins ordre once, at its first publication, so tout replays configs in that
            // order.
            if (trouve == publies.constEnd())
                ordre.append(m.sujet);
            publies.insert(m.sujet, m.charge);
            aPublier.append(m);
        }
        // Ownership goes to the last list that held the topic, so only that list can clear it.
        proprietaires.insert(m.sujet, proprietaire);
    }
    // What this list published before and no longer holds.
    aPublier += effacer([&](const QString &sujet, const QString &de) {
        return de == proprietaire && !presents.contains(sujet);
    });
    return aPublier;
}

// For each owned topic the predicate selects, returns an empty retained payload and drops the
// ownership. The topic stays in ordre and publies with an empty value.
QList<MessageRetenu> SuiviDecouverte::effacer(const std::function<bool(const QString &, const QString &)> &parti)
{
    QList<MessageRetenu> aPublier;
    for (auto it = proprietaires.begin(); it != proprietaires.end();) {
        if (!parti(it.key(), it.value())) {
            ++it;
            continue;
        }
        // A topic that is already empty is not sent again, though it still loses its owner.
        if (!publies.value(it.key()).isEmpty()) {
            publies.insert(it.key(), QByteArray());
            aPublier.append({it.key(), QByteArray()});
        }
        it = proprietaires.erase(it);
    }
    return aPublier;
}

QList<MessageRetenu> SuiviDecouverte::liste_lue(const FamilleDecouverte &famille, const QList<ObjetJson> &objets)
{
    QList<MessageRetenu> nouveaux;
    for (const ObjetJson &objet : objets)
        nouveaux += configs_element(reglages, famille, QJsonDocument::fromJson(objet.octets).object());
    // The owner name is "elements/<type>/<family id>", so each family replaces only its own
    // configs.
    return remplacer(QStringLiteral("elements/%1/%2").arg(famille.typeSource).arg(famille.id), nouveaux);
}

QList<MessageRetenu> SuiviDecouverte::alarmes_lues(const QList<AlarmeDecouverte> &alarmes)
{
    QList<MessageRetenu> nouveaux;
    for (const AlarmeDecouverte &alarme : alarmes)
        nouveaux += configs_alarme(reglages, alarme);
    // All alarms form one list, so an alarm missing from the next read is cleared.
    return remplacer(QStringLiteral("alarmes"), nouveaux);
}

QList<MessageRetenu> SuiviDecouverte::retrait(int typeSource, qint64 id)
{
    // The object ids of an element's configs start with "<kind>_<key>":
    // "circuit_12", "circuit_12_courant"; "alarme_9" for an alarm event.
    const QString objet = typeSource == 0 ? QStringLiteral("alarme_%1").arg(id)
                                          : QStringLiteral("%1_%2").arg(mot_mqtt_du_type_source(typeSource)).arg(id);
    // Example: with debut "<noeud>/circuit_12", the topics "…/circuit_12/config" and
    // "…/circuit_12_courant/config" match, but "…/circuit_120/config" does not, because the next
    // character is '0'.
    const QString debut = QStringLiteral("%1/").arg(noeud(reglages)) + objet;
    return effacer([&](const QString &sujet, const QString &) {
        const qsizetype position = sujet.indexOf(debut);
        const QChar suite = position < 0 ? QChar() : sujet.at(position + debut.size());
        return position >= 0 && (suite == QLatin1Char('/') || suite == QLatin1Char('_'));
    });
}

QList<MessageRetenu> SuiviDecouverte::tout() const
{
    QList<MessageRetenu> messages;
    // Empty payloads are skipped, so cleared configs are not sent again on a replay.
    for (const QString &sujet : ordre) {
        const QByteArray charge = publies.value(sujet);
        if (!charge.isEmpty())
            messages.append({sujet, charge});
    }
    return messages;
}
