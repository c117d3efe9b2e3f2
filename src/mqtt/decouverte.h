#pragma once

#include "web/json.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <functional>

// Home Assistant's MQTT discovery: what makes the boat appear in it without
// configuration. One retained config per entity at
// "<discovery prefix>/<component>/tidewell_<boat>/<object>/config"; the
// entity reads its values from the state topics of the MQTT link
// ("<prefix>/<kind>/<id>/state", "<prefix>/alarms/<id>/state") and is
// available while "<prefix>/status" says "online". Devices: the boat, and
// under it (via_device) one device per family of elements. The boat's id
// (the Signal K vessel's uuid, stable across restarts) and the element's key
// make the unique_id, so that Home Assistant keeps an entity's settings
// across restarts of the service. Pure functions: nothing here publishes.

struct ReglagesDecouverte
{
    QString prefixe = QStringLiteral("tidewell");                 // TIDEWELL_MQTT_PREFIX
    QString prefixeDecouverte = QStringLiteral("homeassistant");  // TIDEWELL_MQTT_DISCOVERY_PREFIX
    QString idBateau;    // the vessel's uuid, without its "urn:mrn:signalk:uuid:" prefix
    bool commandes = false; // TIDEWELL_MQTT_COMMANDS=1: circuits take commands
};

// One retained message; an empty payload clears the topic (for a config:
// Home Assistant removes the entity).
struct MessageRetenu
{
    QString sujet;
    QByteArray charge;
};

// A family of elements, one device in Home Assistant.
struct FamilleDecouverte
{
    int typeSource = 0; // TYPE_SOURCE_*
    int id = 0;
    QString nom;        // empty: "Famille <id>"
};

// An alarm event, a binary sensor on the boat's device.
struct AlarmeDecouverte
{
    int id = 0;
    QString nom;
};

// "<prefix>/<kind>/<id>/<fin>" ("state", "set", "error").
QString sujet_element(const ReglagesDecouverte &reglages, int typeSource, qint64 id, QLatin1StringView fin);

// The boat's own entity (the link to the service, ON while "<prefix>/status"
// says "online"), which declares the boat's device that the families hang
// from.
QList<MessageRetenu> configs_bateau(const ReglagesDecouverte &reglages);

// The configs of one element of `famille`, from its object as /elements
// gives it. A circuit: a light with brightness (Mode_commande dimmer) or a
// switch while commands are on, a binary sensor (power) while they are off,
// the two others of these three cleared; and sensors of its current and
// voltage. A battery: state of charge, voltage, current, power, temperature
// and time to go. A tank: its level. A sensor element: its value, with its
// unit (and the device class Home Assistant accepts for that unit, if any),
// or as text when it has text values.
QList<MessageRetenu> configs_element(const ReglagesDecouverte &reglages, const FamilleDecouverte &famille,
                                   const QJsonObject &objet);

// The config of an alarm event: a binary sensor of class "problem".
QList<MessageRetenu> configs_alarme(const ReglagesDecouverte &reglages, const AlarmeDecouverte &alarme);

// What has been published, so that a config goes out when it changes only,
// and an element gone from its list (removed from the database, or moved to
// another family) gets its configs cleared.
class SuiviDecouverte
{
public:
    explicit SuiviDecouverte(ReglagesDecouverte reglages) : reglages(std::move(reglages)) {}

    const ReglagesDecouverte &reglages_decouverte() const { return reglages; }

    // A read of the element list of `famille`: the messages to publish.
    QList<MessageRetenu> liste_lue(const FamilleDecouverte &famille, const QList<ObjetJson> &objets);
    // A read of the alarm events (all of them): the messages to publish.
    QList<MessageRetenu> alarmes_lues(const QList<AlarmeDecouverte> &alarmes);
    // The element (typeSource 0: the alarm event) left the database, its
    // family with it: its configs cleared.
    QList<MessageRetenu> retrait(int typeSource, qint64 id);
    // Every config in force, the boat's first, in order of first
    // publication (the room itself publishes them again at each connection).
    QList<MessageRetenu> tout() const;

private:
    QList<MessageRetenu> remplacer(const QString &proprietaire, const QList<MessageRetenu> &nouveaux);
    // Forgets the topics for which `parti(topic, its list)` holds: the
    // clearing of those still published.
    QList<MessageRetenu> effacer(const std::function<bool(const QString &, const QString &)> &parti);

    ReglagesDecouverte reglages;
    QHash<QString, QByteArray> publies;      // topic -> payload last published
    QHash<QString, QString> proprietaires;   // topic -> the list whose read published it
    QList<QString> ordre;                    // topics in order of first publication
    bool bateauPublie = false;
};
