// Home Assistant discovery payloads and the reading of circuit commands, with
// no broker: each config checked field by field against Home Assistant's
// documented rules, the units mapped, the configs published once and cleared
// when their element goes, and the command payloads read.
#include "elements/codes.h"
#include "mqtt/commandes.h"
#include "mqtt/decouverte.h"
#include "mqtt/home_assistant.h"
#include "mqtt/salle_mqtt.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

// A fixed boat id. Every unique_id and device id below is built from it, so the tests can predict
// them.
const QString UUID = QStringLiteral("6f1c2f1e-2d7a-4c55-9b0e-1f2a3b4c5d6e");

// "bord" prefixes the service's own topics and "ha" is the discovery prefix. commandes decides
// whether circuits are published as entities that Home Assistant can command.
ReglagesDecouverte reglages(bool commandes)
{
    ReglagesDecouverte r;
    r.prefixe = QStringLiteral("bord");
    r.prefixeDecouverte = QStringLiteral("ha");
    r.idBateau = UUID;
    r.commandes = commandes;
    return r;
}

// The rules of Home Assistant's documentation, as tables.
//
// Keys a config must hold, per component: the configuration variables marked
// required on the pages "MQTT Light" (command_topic), "MQTT Sensor" and "MQTT
// Binary sensor" (state_topic); "MQTT Switch" requires none, but a switch
// without command_topic switches nothing. Every entity here also needs a
// unique_id and a device with identifiers: the device part of each of these
// pages says the device registry only takes an entity with a unique_id, and
// a device with identifiers or connections.
const QHash<QString, QStringList> CLES_REQUISES = {
    {QStringLiteral("light"), {QStringLiteral("command_topic")}},
    {QStringLiteral("switch"), {QStringLiteral("command_topic")}},
    {QStringLiteral("sensor"), {QStringLiteral("state_topic")}},
    {QStringLiteral("binary_sensor"), {QStringLiteral("state_topic")}},
};

// The device classes of the page "Binary sensor" used here.
const QStringList CLASSES_BINAIRES = {QStringLiteral("problem"), QStringLiteral("power"),
                                      QStringLiteral("connectivity")};

// Sensor device classes and their units (page "Sensor", list of device
// classes), and the state classes each takes (the same page's state classes:
// "measurement" is refused for energy, which is a total; duration and
// distance take any).
struct ClasseCapteur
{
    // The units that the device class accepts.
    QStringList unites;
    QStringList etats; // empty: none allowed but no state class at all
};
// The three state classes a sensor may take; a sensor with no device class may take any of them.
const QStringList TOUS_ETATS = {QStringLiteral("measurement"), QStringLiteral("total"),
                                QStringLiteral("total_increasing")};
const QStringList MESURE = {QStringLiteral("measurement")};
// Each device class with its units and state classes. In defauts, a class outside this table is a
// fault.
const QHash<QString, ClasseCapteur> CLASSES_CAPTEURS = {
    {QStringLiteral("battery"), {{QStringLiteral("%")}, MESURE}},
    {QStringLiteral("voltage"), {{"V", "mV", "µV", "kV", "MV"}, MESURE}},
    {QStringLiteral("current"), {{"A", "mA"}, MESURE}},
    {QStringLiteral("power"), {{"mW", "W", "kW", "MW", "GW", "TW"}, MESURE}},
    {QStringLiteral("temperature"), {{"°C", "°F", "K"}, MESURE}},
    {QStringLiteral("duration"), {{"d", "h", "min", "s", "ms", "µs"}, TOUS_ETATS}},
    {QStringLiteral("pressure"), {{"Pa", "kPa", "hPa", "bar", "cbar", "mbar", "mmHg", "inHg", "psi"}, MESURE}},
    {QStringLiteral("frequency"), {{"Hz", "kHz", "MHz", "GHz"}, MESURE}},
    {QStringLiteral("speed"), {{"ft/s", "in/d", "in/h", "in/s", "km/h", "kn", "m/s", "mph", "mm/d", "mm/s"}, MESURE}},
    {QStringLiteral("distance"), {{"km", "m", "cm", "mm", "mi", "nmi", "yd", "in"}, TOUS_ETATS}},
    {QStringLiteral("energy"),
     {{"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh"},
      {QStringLiteral("total"), QStringLiteral("total_increasing")}}},
    {QStringLiteral("volume_storage"), {{"L", "mL", "gal", "fl. oz.", "m³", "ft³", "CCF"}, MESURE}},
};

// The component and object id of a config topic
// "<discovery prefix>/<component>/<node>/<object>/config"; node and object
// ids of the characters the discovery page allows.
bool lire_sujet_config(const QString &sujet, QString &composant, QString &objet)
{
    // Matches, for example, "ha/sensor/tidewell_<boat id>/circuit_12_courant/config", giving
    // "sensor" and "circuit_12_courant". The node must start with "tidewell_", and hyphens are
    // allowed so the boat id fits.
    static const QRegularExpression forme(
        QStringLiteral("^ha/(light|switch|sensor|binary_sensor)/tidewell_[a-zA-Z0-9_-]+/([a-zA-Z0-9_-]+)/config$"));
    const QRegularExpressionMatch m = forme.match(sujet);
    // Any other topic, including one with another prefix or component, is not a config topic.
    if (!m.hasMatch())
        return false;
    composant = m.captured(1);
    objet = m.captured(2);
    return true;
}

// What Home Assistant would refuse or misread in one config, in words; empty
// when nothing.
QStringList defauts(const QString &sujet, const QByteArray &charge)
{
    // Faults are collected rather than stopping at the first one, so one failing config reports
    // all of them.
    QStringList fautes;
    QString composant, objet;
    // An unreadable topic is the only fault reported, because the component decides every later
    // check.
    if (!lire_sujet_config(sujet, composant, objet))
        return {QStringLiteral("sujet ") + sujet};
    QJsonParseError analyse;
    const QJsonObject c = QJsonDocument::fromJson(charge, &analyse).object();
    // Unparsable JSON likewise stops the checks.
    if (analyse.error != QJsonParseError::NoError)
        return {QStringLiteral("JSON")};

    // Required keys must hold non-empty strings; a number or an object in their place counts as
    // absent.
    for (const QString &cle : CLES_REQUISES.value(composant)) {
        if (c.value(cle).toString().isEmpty())
            fautes << cle;
    }
    if (c.value(QStringLiteral("unique_id")).toString().isEmpty())
        fautes << QStringLiteral("unique_id");
    if (c.value(QStringLiteral("name")).toString().isEmpty())
        fautes << QStringLiteral("name");
    const QJsonObject appareil = c.value(QStringLiteral("device")).toObject();
    // The device identifiers must be a non-empty array.
    if (appareil.value(QStringLiteral("identifiers")).toArray().isEmpty())
        fautes << QStringLiteral("device.identifiers");
    if (appareil.value(QStringLiteral("name")).toString().isEmpty())
        fautes << QStringLiteral("device.name");
    if (c.value(QStringLiteral("origin")).toObject().value(QStringLiteral("name")).toString().isEmpty())
        fautes << QStringLiteral("origin.name");
    // "default_entity_id" names the entity in its own domain.
    if (!c.value(QStringLiteral("default_entity_id")).toString().startsWith(composant + QLatin1Char('.')))
        fautes << QStringLiteral("default_entity_id");
    // The service's availability, except on the entity that shows it.
    if (objet != QLatin1StringView("liaison")
        && (c.value(QStringLiteral("availability_topic")).toString() != QLatin1StringView("bord/status")
            || c.value(QStringLiteral("payload_available")).toString() != QLatin1StringView("online")
            || c.value(QStringLiteral("payload_not_available")).toString() != QLatin1StringView("offline")))
        fautes << QStringLiteral("availability");

    // A string read from an absent key is empty, so an empty class, unit or state class means the
    // key is absent.
    const QString classe = c.value(QStringLiteral("device_class")).toString();
    const QString unite = c.value(QStringLiteral("unit_of_measurement")).toString();
    const QString etat = c.value(QStringLiteral("state_class")).toString();
    // A sensor with a device class needs a unit from that class's list and, if it has one, a state
    // class the class allows; energy with "measurement", for example, is a fault.
    if (composant == QLatin1StringView("sensor")) {
        if (!classe.isEmpty()) {
            if (!CLASSES_CAPTEURS.contains(classe))
                fautes << QStringLiteral("device_class ") + classe;
            else if (!CLASSES_CAPTEURS.value(classe).unites.contains(unite))
                fautes << QStringLiteral("unité %1 pour %2").arg(unite, classe);
            else if (!etat.isEmpty() && !CLASSES_CAPTEURS.value(classe).etats.contains(etat))
                fautes << QStringLiteral("state_class %1 pour %2").arg(etat, classe);
        } else if (!etat.isEmpty() && !TOUS_ETATS.contains(etat)) {
            fautes << QStringLiteral("state_class ") + etat;
        }
        // Every sensor must say how to extract its value from the state payload.
        if (c.value(QStringLiteral("value_template")).toString().isEmpty())
            fautes << QStringLiteral("value_template");
    } else if (composant == QLatin1StringView("binary_sensor")) {
        // A binary sensor must have one of the three classes; having none at all is also a fault.
        if (!CLASSES_BINAIRES.contains(classe))
            fautes << QStringLiteral("device_class ") + classe;
    } else if (!classe.isEmpty() || !unite.isEmpty() || !etat.isEmpty()) {
        fautes << QStringLiteral("classe sur ") + composant;
    }
    if (composant == QLatin1StringView("light") && c.contains(QStringLiteral("brightness_command_topic"))) {
        // Without brightness_scale Home Assistant uses 255, hence this default: a dimmable light
        // must state 100.
        const int echelle = c.value(QStringLiteral("brightness_scale")).toInt(255);
        if (echelle != 100)
            fautes << QStringLiteral("brightness_scale");
        const QString type = c.value(QStringLiteral("on_command_type")).toString();
        // Only "brightness" sends the level alone; curseur_garde_la_consigne shows why the other
        // types fail.
        if (type != QLatin1StringView("brightness"))
            fautes << QStringLiteral("on_command_type ") + type;
    }
    return fautes;
}

QJsonObject objet_json(const char *texte)
{
    // An invalid text gives an empty object.
    return QJsonDocument::fromJson(QByteArray(texte)).object();
}

// Circuit 12 has mode_commande 1: it is published as a switch, or as a binary sensor without
// commands.
const char *const CIRCUIT = R"({"consigne": 0, "etat": 0, "id": 12, "intensite": 1.5, "mode_commande": 1,
    "nom": "Feux de pont", "old_consigne": 0, "tension": 12.6})";
// Circuit 13 has mode_commande 2: it is published as a light, or as a binary sensor without
// commands.
const char *const VARIATEUR = R"({"consigne": 40, "etat": 0, "id": 13, "intensite": 0.4, "mode_commande": 2,
    "nom": "Éclairage carré", "old_consigne": 60, "tension": 12.5})";
const char *const BATTERIE = R"({"etat": 0, "id": 3, "niveau": 87, "nom": "Parc service", "tension": 12.9})";
const char *const RESERVOIR = R"({"capacite": 200, "id": 5, "niveau": 62.5, "nom": "Eau douce"})";

// Sensor objects of one unit.
QJsonObject capteur(const QString &unite, const QString &valeurTexte = QString())
{
    // Sensor 7 with a numeric value; a non-empty valeurTexte turns it into a sensor of texts.
    return {{QStringLiteral("id"), 7},
            {QStringLiteral("nom"), QStringLiteral("Capteur")},
            {QStringLiteral("unite"), unite},
            {QStringLiteral("valeur"), QStringLiteral("12.5")},
            {QStringLiteral("valeur_texte"), valeurTexte}};
}

// The config (payload not empty) published on the topic that ends with
// `fin`, as an object.
QJsonObject config_de(const QList<MessageRetenu> &messages, const QString &fin)
{
    // Clearing messages, which have an empty payload, are skipped so that the config in force is
    // found; no match gives an empty object.
    for (const MessageRetenu &m : messages) {
        if (m.sujet.endsWith(fin) && !m.charge.isEmpty())
            return QJsonDocument::fromJson(m.charge).object();
    }
    return {};
}

// How Home Assistant's light turns on with a level (page "MQTT Light",
// on_command_type): "last" sends the level then ON, "first" ON then the
// level, "brightness" the level alone. Brightness scaled to
// brightness_scale.
QList<QByteArray> messages_allumage(const QString &type, int niveau)
{
    // Any type other than "first" and "brightness" is treated as "last", Home Assistant's default.
    const QByteArray valeur = QByteArray::number(niveau);
    if (type == QLatin1StringView("first"))
        return {QByteArrayLiteral("ON"), valeur};
    if (type == QLatin1StringView("brightness"))
        return {valeur};
    return {valeur, QByteArrayLiteral("ON")};
}

} // namespace

class TestDecouverte : public QObject
{
    Q_OBJECT

private slots:
    void configs_conformes_data();
    void configs_conformes();
    void unites_capteur_data();
    void unites_capteur();
    void circuit_selon_commandes_data();
    void circuit_selon_commandes();
    void curseur_garde_la_consigne_data();
    void curseur_garde_la_consigne();
    void identifiants_stables();
    void suivi_publie_les_changements();
    void suivi_efface_les_disparus();
    void commande_lue_data();
    void commande_lue();
    void sujet_commande_data();
    void sujet_commande();
    void lecture_reglages_data();
    void lecture_reglages();
};

void TestDecouverte::configs_conformes_data()
{
    QTest::addColumn<bool>("commandes");
    QTest::addColumn<int>("typeSource");
    QTest::addColumn<QJsonObject>("objet");
    QTest::addColumn<QStringList>("objets"); // object ids of the configs published, in order

    // Expected configs in publication order, written as "component object"; clearing messages are
    // not listed.
    QTest::newRow("interrupteur") << true << TYPE_SOURCE_CIRCUIT << objet_json(CIRCUIT)
                                  << QStringList{"switch circuit_12", "sensor circuit_12_courant",
                                                 "sensor circuit_12_tension"};
    QTest::newRow("variateur") << true << TYPE_SOURCE_CIRCUIT << objet_json(VARIATEUR)
                               << QStringList{"light circuit_13", "sensor circuit_13_courant",
                                              "sensor circuit_13_tension"};
    QTest::newRow("circuit sans commandes")
        << false << TYPE_SOURCE_CIRCUIT << objet_json(VARIATEUR)
        << QStringList{"binary_sensor circuit_13", "sensor circuit_13_courant", "sensor circuit_13_tension"};
    // Battery 3 gives six sensors, in this order.
    QTest::newRow("batterie") << false << TYPE_SOURCE_BATTERIE << objet_json(BATTERIE)
                              << QStringList{"sensor batterie_3_charge",    "sensor batterie_3_tension",
                                             "sensor batterie_3_courant",   "sensor batterie_3_puissance",
                                             "sensor batterie_3_temperature", "sensor batterie_3_autonomie"};
    QTest::newRow("reservoir") << false << TYPE_SOURCE_RESERVOIR << objet_json(RESERVOIR)
                               << QStringList{"sensor reservoir_5_niveau"};
    // One row per unit, including units that Home Assistant lacks and the empty unit; each gives
    // one sensor that must still pass defauts.
    for (const char *unite : {"°C", "°F", "bar", "tr/min", "nd", "lit.", "Imp. Ga", "Wh", "h", "%", ""})
        QTest::addRow("capteur en '%s'", unite) << false << TYPE_SOURCE_CAPTEUR << capteur(QString::fromUtf8(unite))
                                               << QStringList{"sensor capteur_7"};
    QTest::newRow("capteur a textes") << false << TYPE_SOURCE_CAPTEUR << capteur(QString(), QStringLiteral("Marche"))
                                      << QStringList{"sensor capteur_7"};
}

void TestDecouverte::configs_conformes()
{
    QFETCH(bool, commandes);
    QFETCH(int, typeSource);
    QFETCH(QJsonObject, objet);
    QFETCH(QStringList, objets);

    // Family 4 of the element's type, named "Famille".
    const FamilleDecouverte famille{typeSource, 4, QStringLiteral("Famille")};
    const QList<MessageRetenu> messages = configs_element(reglages(commandes), famille, objet);
    QStringList publies;
    for (const MessageRetenu &m : messages) {
        // Empty payloads clear topics and are not checked.
        if (m.charge.isEmpty())
            continue;
        QString composant, objetHa;
        QVERIFY2(lire_sujet_config(m.sujet, composant, objetHa), qPrintable(m.sujet));
        publies << composant + QLatin1Char(' ') + objetHa;
        const QStringList fautes = defauts(m.sujet, m.charge);
        QVERIFY2(fautes.isEmpty(), qPrintable(m.sujet + QStringLiteral(": ") + fautes.join(QStringLiteral(", "))));

        // The family's device, under the boat's.
        const QJsonObject c = QJsonDocument::fromJson(m.charge).object();
        const QJsonObject appareil = c.value(QStringLiteral("device")).toObject();
        // Each element's entities hang on the family's device, "tidewell_<boat id>_famille_4".
        QCOMPARE(appareil.value(QStringLiteral("identifiers")).toArray(),
                 QJsonArray{QStringLiteral("tidewell_%1_famille_4").arg(UUID)});
        QCOMPARE(appareil.value(QStringLiteral("name")).toString(), QStringLiteral("Famille"));
        // via_device links the family's device to the boat's device.
        QCOMPARE(appareil.value(QStringLiteral("via_device")).toString(), QStringLiteral("tidewell_") + UUID);
        // Its values come from the element's state topic.
        const QString etat = QStringLiteral("bord/%1/%2/state")
                                 .arg(mot_mqtt_du_type_source(typeSource))
                                 .arg(objet.value(QStringLiteral("id")).toInt());
        // state_topic is "bord/<the type's word>/<id>/state"; for reservoir 5, for example, the
        // last two levels are "5/state".
        QCOMPARE(c.value(QStringLiteral("state_topic")).toString(), etat);
    }
    QCOMPARE(publies, objets);

    // The boat's own entity and an alarm, by the same rules.
    for (const MessageRetenu &m : configs_bateau(reglages(commandes)) + configs_alarme(reglages(commandes), {9, "Cale"})) {
        const QStringList fautes = defauts(m.sujet, m.charge);
        QVERIFY2(fautes.isEmpty(), qPrintable(m.sujet + QStringLiteral(": ") + fautes.join(QStringLiteral(", "))));
    }
    const QJsonObject alarme = config_de(configs_alarme(reglages(commandes), {9, QStringLiteral("Cale")}), "alarme_9/config");
    // An alarm is a problem binary sensor on "bord/alarms/<id>/state", attached directly to the
    // boat's device.
    QCOMPARE(alarme.value(QStringLiteral("device_class")).toString(), QStringLiteral("problem"));
    QCOMPARE(alarme.value(QStringLiteral("state_topic")).toString(), QStringLiteral("bord/alarms/9/state"));
    QCOMPARE(alarme.value(QStringLiteral("device")).toObject().value(QStringLiteral("identifiers")).toArray(),
             QJsonArray{QStringLiteral("tidewell_") + UUID});
}

void TestDecouverte::unites_capteur_data()
{
    QTest::addColumn<QString>("unite");
    QTest::addColumn<QString>("valeurTexte");
    QTest::addColumn<QString>("uniteHa"); // none: absent
    QTest::addColumn<QString>("classe");
    QTest::addColumn<QString>("etat");
    QTest::addColumn<QString>("modele");

    // Numeric sensors read "valeur" from the state payload.
    const QString valeur = QStringLiteral("{{ value_json.valeur }}");
    QTest::newRow("°C") << "°C" << "" << "°C" << "temperature" << "measurement" << valeur;
    QTest::newRow("°F") << "°F" << "" << "°F" << "temperature" << "measurement" << valeur;
    QTest::newRow("bar") << "bar" << "" << "bar" << "pressure" << "measurement" << valeur;
    QTest::newRow("V") << "V" << "" << "V" << "voltage" << "measurement" << valeur;
    // Knots, as the service writes them in French.
    QTest::newRow("nd") << "nd" << "" << "kn" << "speed" << "measurement" << valeur;
    // "lit." and, in the next row, "US Ga" become Home Assistant's "L" and "gal", with
    // volume_storage.
    QTest::newRow("litres") << "lit." << "" << "L" << "volume_storage" << "measurement" << valeur;
    QTest::newRow("gallons US") << "US Ga" << "" << "gal" << "volume_storage" << "measurement" << valeur;
    // Home Assistant has no imperial gallon, nor revolutions.
    QTest::newRow("gallons imperiaux") << "Imp. Ga" << "" << "Imp. Ga" << "" << "measurement" << valeur;
    // A unit without a device class keeps its own text and still gets the state class measurement.
    QTest::newRow("tr/min") << "tr/min" << "" << "tr/min" << "" << "measurement" << valeur;
    // A ratio of anything: humidity, moisture and battery have their own.
    QTest::newRow("%") << "%" << "" << "%" << "" << "measurement" << valeur;
    // Energy is a total and "measurement" is refused for it, so no state class is given.
    QTest::newRow("energie") << "kWh" << "" << "kWh" << "energy" << "" << valeur;
    QTest::newRow("sans unite") << "" << "" << "" << "" << "measurement" << valeur;
    // A sensor of texts has no unit, class or state class, and its template reads "valeur_texte".
    QTest::newRow("textes") << "" << "Marche" << "" << "" << "" << QStringLiteral("{{ value_json.valeur_texte }}");
}

void TestDecouverte::unites_capteur()
{
    QFETCH(QString, unite);
    QFETCH(QString, valeurTexte);
    QFETCH(QString, uniteHa);
    QFETCH(QString, classe);
    QFETCH(QString, etat);
    QFETCH(QString, modele);

    const QList<MessageRetenu> messages = configs_element(
        reglages(false), {TYPE_SOURCE_CAPTEUR, 4, QStringLiteral("Moteurs")}, capteur(unite, valeurTexte));
    // A sensor publishes one config and no clearing message.
    QCOMPARE(messages.size(), 1);
    const QJsonObject c = QJsonDocument::fromJson(messages.first().charge).object();
    QCOMPARE(c.value(QStringLiteral("unit_of_measurement")).toString(), uniteHa);
    // The unit and class keys are left out when empty, not written as empty strings.
    QCOMPARE(c.contains(QStringLiteral("unit_of_measurement")), !uniteHa.isEmpty());
    QCOMPARE(c.value(QStringLiteral("device_class")).toString(), classe);
    QCOMPARE(c.contains(QStringLiteral("device_class")), !classe.isEmpty());
    QCOMPARE(c.value(QStringLiteral("state_class")).toString(), etat);
    QCOMPARE(c.value(QStringLiteral("value_template")).toString(), modele);
}

// A circuit has one of three components; the other two are cleared, so that
// a circuit that became dimmable, or commands turned off, leaves no stale
// entity behind.
void TestDecouverte::circuit_selon_commandes_data()
{
    QTest::addColumn<bool>("commandes");
    QTest::addColumn<QJsonObject>("objet");
    QTest::addColumn<QString>("composant");

    QTest::newRow("interrupteur") << true << objet_json(CIRCUIT) << "switch";
    QTest::newRow("variateur") << true << objet_json(VARIATEUR) << "light";
    QTest::newRow("interrupteur sans commandes") << false << objet_json(CIRCUIT) << "binary_sensor";
    QTest::newRow("variateur sans commandes") << false << objet_json(VARIATEUR) << "binary_sensor";
}

void TestDecouverte::circuit_selon_commandes()
{
    QFETCH(bool, commandes);
    QFETCH(QJsonObject, objet);
    QFETCH(QString, composant);

    // The circuit's id, used to build the three topics below.
    const int id = objet.value(QStringLiteral("id")).toInt();
    const QList<MessageRetenu> messages =
        configs_element(reglages(commandes), {TYPE_SOURCE_CIRCUIT, 4, QString()}, objet);
    // All three component topics are in the list. Only the chosen one has a payload; the other two
    // are cleared.
    for (const QString &autre : {QStringLiteral("switch"), QStringLiteral("light"), QStringLiteral("binary_sensor")}) {
        const QString sujet = QStringLiteral("ha/%1/tidewell_%2/circuit_%3/config").arg(autre, UUID).arg(id);
        const auto trouve = std::find_if(messages.cbegin(), messages.cend(),
                                         [&](const MessageRetenu &m) { return m.sujet == sujet; });
        QVERIFY2(trouve != messages.cend(), qPrintable(sujet));
        QCOMPARE(trouve->charge.isEmpty(), autre != composant);
    }
    // The one non-empty config among the three.
    const QJsonObject c = config_de(messages, QStringLiteral("/circuit_%1/config").arg(id));
    if (commandes) {
        // Commands arrive on "bord/circuit/<id>/set", with ON and OFF as payloads.
        QCOMPARE(c.value(QStringLiteral("command_topic")).toString(), QStringLiteral("bord/circuit/%1/set").arg(id));
        QCOMPARE(c.value(QStringLiteral("payload_on")).toString(), QStringLiteral("ON"));
        QCOMPARE(c.value(QStringLiteral("payload_off")).toString(), QStringLiteral("OFF"));
    } else {
        QVERIFY(!c.contains(QStringLiteral("command_topic")));
        // Read-only circuits show their on state as a power binary sensor.
        QCOMPARE(c.value(QStringLiteral("device_class")).toString(), QStringLiteral("power"));
    }
    // A family without a name gets one.
    QCOMPARE(c.value(QStringLiteral("device")).toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("Famille 4"));
}

// What Home Assistant sends when its slider moves to `niveau`, read as the
// commands read it: the last one written leaves the set-point at the level.
void TestDecouverte::curseur_garde_la_consigne_data()
{
    QTest::addColumn<int>("niveau");
    QTest::newRow("1") << 1;
    QTest::newRow("40") << 40;
    QTest::newRow("99") << 99;
    QTest::newRow("100") << 100;
}

void TestDecouverte::curseur_garde_la_consigne()
{
    QFETCH(int, niveau);
    // The family name is left empty, and the config of light circuit 13 is looked up by its topic.
    const QJsonObject c = config_de(configs_element(reglages(true), {TYPE_SOURCE_CIRCUIT, 4, QString()},
                                                    objet_json(VARIATEUR)),
                                    QStringLiteral("light/tidewell_%1/circuit_13/config").arg(UUID));
    // The level and on/off share one command topic, so every message from the slider goes through
    // the same reader.
    QCOMPARE(c.value(QStringLiteral("brightness_command_topic")).toString(), c.value(QStringLiteral("command_topic")).toString());
    // Levels run 0..100 like the set-point, not over Home Assistant's 0..255.
    QCOMPARE(c.value(QStringLiteral("brightness_scale")).toInt(), 100);

    // Reads each message in order, and the last set-point read wins. The result is -1 if any
    // message is refused or none sets a set-point.
    const auto consigne_finale = [](const QString &type, int niveau) {
        std::optional<int> consigne;
        for (const QByteArray &charge : messages_allumage(type, niveau)) {
            const Resultat<CommandeCircuit> commande = lire_commande_mqtt(charge);
            if (!commande)
                return -1;
            consigne = commande->consigne;
        }
        return consigne.value_or(-1);
    };
    // With the published type, the level sent is the set-point kept: 40 stays 40.
    QCOMPARE(consigne_finale(c.value(QStringLiteral("on_command_type")).toString(), niveau), niveau);
    // What the default would do, and why it is not taken: ON after the level.
    if (niveau != 100)
        QCOMPARE(consigne_finale(QStringLiteral("last"), niveau), 100);

    // The brightness Home Assistant reads back: the set-point while on,
    // nothing (its last level kept) while off.
    QCOMPARE(c.value(QStringLiteral("brightness_state_topic")).toString(), QStringLiteral("bord/circuit/13/state"));
    // The brightness template gives nothing while the set-point is 0, so Home Assistant keeps its
    // last level instead of reading 0.
    QCOMPARE(c.value(QStringLiteral("brightness_value_template")).toString(),
             QStringLiteral("{% if value_json.consigne > 0 %}{{ value_json.consigne }}{% endif %}"));
    // On/off comes from the set-point: 0 is OFF, and any positive value is ON.
    QCOMPARE(c.value(QStringLiteral("state_value_template")).toString(),
             QStringLiteral("{{ 'ON' if value_json.consigne > 0 else 'OFF' }}"));
}

// The same boat and elements give the same bytes and ids (a restart changes
// nothing in Home Assistant); ids differ between entities and between boats.
void TestDecouverte::identifiants_stables()
{
    // Every config for one set of settings: the boat's, an alarm's, and those of each sample
    // element.
    const auto tous = [](const ReglagesDecouverte &r) {
        QList<MessageRetenu> messages = configs_bateau(r) + configs_alarme(r, {9, QStringLiteral("Cale")});
        for (const auto &[type, texte] : {std::pair{TYPE_SOURCE_CIRCUIT, CIRCUIT}, {TYPE_SOURCE_CIRCUIT, VARIATEUR},
                                          {TYPE_SOURCE_BATTERIE, BATTERIE}, {TYPE_SOURCE_RESERVOIR, RESERVOIR}})
            messages += configs_element(r, {type, 4, QStringLiteral("F")}, objet_json(texte));
        messages += configs_element(r, {TYPE_SOURCE_CAPTEUR, 4, QStringLiteral("F")}, capteur(QStringLiteral("V")));
        return messages;
    };
    // Two independent runs with the same settings.
    const QList<MessageRetenu> premiers = tous(reglages(true));
    const QList<MessageRetenu> seconds = tous(reglages(true));
    QCOMPARE(premiers.size(), seconds.size());
    QSet<QString> ids;
    int nbConfigs = 0;
    // Position by position, the topic and the bytes must be the same.
    for (qsizetype i = 0; i < premiers.size(); ++i) {
        QCOMPARE(premiers[i].sujet, seconds[i].sujet);
        QCOMPARE(premiers[i].charge, seconds[i].charge);
        if (premiers[i].charge.isEmpty())
            continue;
        ++nbConfigs;
        const QString id = QJsonDocument::fromJson(premiers[i].charge).object().value(QStringLiteral("unique_id")).toString();
        // Each unique_id starts with "tidewell_", the boat id and "_".
        QVERIFY2(id.startsWith(QStringLiteral("tidewell_") + UUID + QLatin1Char('_')), qPrintable(id));
        ids.insert(id);
    }
    // There are as many distinct ids as configs, so no two entities share one.
    QCOMPARE(ids.size(), nbConfigs);

    ReglagesDecouverte autre = reglages(true);
    // With another boat id, none of its ids may match the first boat's.
    autre.idBateau = QStringLiteral("0a1b2c3d-0000-4000-8000-000000000001");
    for (const MessageRetenu &m : tous(autre)) {
        if (!m.charge.isEmpty())
            QVERIFY(!ids.contains(QJsonDocument::fromJson(m.charge).object().value(QStringLiteral("unique_id")).toString()));
    }
}

void TestDecouverte::suivi_publie_les_changements()
{
    // The tracker remembers the configs in force. It returns only what has to be published: new or
    // changed configs, and empty payloads for those that are gone.
    SuiviDecouverte suivi(reglages(true));
    const FamilleDecouverte famille{TYPE_SOURCE_BATTERIE, 12, QStringLiteral("Parc")};
    const QList<ObjetJson> objets{{3, QByteArray(BATTERIE)}};

    // First read: the boat's entity and the battery's six sensors.
    const QList<MessageRetenu> premiers = suivi.liste_lue(famille, objets);
    // Six battery sensors plus the boat's entity; the boat's entity, on ".../liaison/config",
    // comes first.
    QCOMPARE(premiers.size(), 7);
    QVERIFY(premiers.first().sujet.endsWith(QStringLiteral("/liaison/config")));
    // Values change, configs do not: nothing to publish.
    QVERIFY(suivi.liste_lue(famille, {{3, R"({"id": 3, "niveau": 12, "nom": "Parc service", "tension": 11.9})"}})
                .isEmpty());
    // Renamed: each of its configs again.
    const QList<MessageRetenu> renomme =
        suivi.liste_lue(famille, {{3, R"({"id": 3, "niveau": 12, "nom": "Parc moteur", "tension": 11.9})"}});
    // A new name changes all six battery configs; the boat's config is unchanged and is not sent.
    QCOMPARE(renomme.size(), 6);
    QVERIFY(renomme.first().charge.contains("Parc moteur"));
    // Everything in force, for a broker that lost it.
    QCOMPARE(suivi.tout().size(), 7);
}

void TestDecouverte::suivi_efface_les_disparus()
{
    SuiviDecouverte suivi(reglages(true));
    const FamilleDecouverte eau{TYPE_SOURCE_RESERVOIR, 10, QStringLiteral("Eau")};
    const FamilleDecouverte carburant{TYPE_SOURCE_RESERVOIR, 11, QStringLiteral("Carburant")};
    const QByteArray avant(R"({"id": 5, "niveau": 60, "nom": "Avant"})");
    const QByteArray arriere(R"({"id": 6, "niveau": 40, "nom": "Arrière"})");
    // Tanks 5 and 6 are first read in family 10.
    suivi.liste_lue(eau, {{5, avant}, {6, arriere}});

    // Tank 6 moves to the other family: its config there, with its new
    // device; the first family's next read leaves it alone.
    const QList<MessageRetenu> deplace = suivi.liste_lue(carburant, {{6, arriere}});
    // The move gives a single message: tank 6's config with family 11's device, and no clearing
    // message.
    QCOMPARE(deplace.size(), 1);
    QVERIFY(deplace.first().charge.contains("famille_11"));
    // Family 10 is read with tank 5 only. Tank 6 now belongs to family 11, so nothing is cleared.
    QVERIFY(suivi.liste_lue(eau, {{5, avant}}).isEmpty());

    // Tank 5 removed: its config cleared, once.
    const QList<MessageRetenu> retire = suivi.liste_lue(eau, {});
    // Only tank 5's config is cleared, with an empty payload on its topic; repeating the read
    // returns nothing.
    QCOMPARE(retire.size(), 1);
    QCOMPARE(retire.first().sujet, QStringLiteral("ha/sensor/tidewell_%1/reservoir_5_niveau/config").arg(UUID));
    QVERIFY(retire.first().charge.isEmpty());
    QVERIFY(suivi.liste_lue(eau, {}).isEmpty());

    // Alarm events the same way.
    QCOMPARE(suivi.alarmes_lues({{1, QStringLiteral("Cale")}, {2, QStringLiteral("Incendie")}}).size(), 2);
    // Alarm 1 is gone from the list, so its config is cleared, once.
    const QList<MessageRetenu> alarmes = suivi.alarmes_lues({{2, QStringLiteral("Incendie")}});
    QCOMPARE(alarmes.size(), 1);
    QVERIFY(alarmes.first().sujet.contains(QStringLiteral("/alarme_1/")));
    QVERIFY(alarmes.first().charge.isEmpty());

    // In force: the boat's, tank 6's, alarm 2's.
    QCOMPARE(suivi.tout().size(), 3);

    // A family gone with its elements: each element's configs cleared, and
    // only its own (circuit 1, not circuit 12).
    const FamilleDecouverte feux{TYPE_SOURCE_CIRCUIT, 2, QStringLiteral("Feux")};
    // Family 2 holds circuit 1 (a switch, three configs) and circuit 12 (a light, three configs).
    suivi.liste_lue(feux, {{1, R"({"id": 1, "mode_commande": 1, "nom": "Feux"})"},
                           {12, R"({"id": 12, "mode_commande": 2, "nom": "Pont"})"}});
    // Removing circuit 1 clears only its own three configs; circuit 12 keeps its configs, although
    // their object ids also begin with "circuit_1".
    const QList<MessageRetenu> parti = suivi.retrait(TYPE_SOURCE_CIRCUIT, 1);
    QStringList effaces;
    for (const MessageRetenu &m : parti) {
        QVERIFY(m.charge.isEmpty());
        // Sections 1 and 3 of the topic are the component and the object id.
        effaces << m.sujet.section(QLatin1Char('/'), 1, 1) + QLatin1Char(' ') + m.sujet.section(QLatin1Char('/'), 3, 3);
    }
    effaces.sort();
    QCOMPARE(effaces, (QStringList{"sensor circuit_1_courant", "sensor circuit_1_tension", "switch circuit_1"}));
    // A second removal finds nothing left to clear.
    QVERIFY(suivi.retrait(TYPE_SOURCE_CIRCUIT, 1).isEmpty());
    // By the counts, nine configs are in force before these removals. Circuit 1's three go, then
    // this call clears one more, alarm 2's, which leaves five.
    QCOMPARE(suivi.retrait(0, 2).size(), 1);
    QCOMPARE(suivi.tout().size(), 5); // the boat's, tank 6's, circuit 12's three
}

void TestDecouverte::commande_lue_data()
{
    QTest::addColumn<QByteArray>("charge");
    QTest::addColumn<int>("consigne"); // -1: refused
    QTest::addColumn<QString>("message");

    // The message for any payload that is not ON, OFF, a level or a JSON object.
    const QString invalide =
        QStringLiteral("commande invalide (attendu : ON, OFF, une luminosité de 0 à 100 ou {\"consigne\": n})");
    // ON is set-point 100 and OFF is 0; bare digits are a level, and leading zeros are allowed.
    QTest::newRow("ON") << QByteArray("ON") << 100 << QString();
    QTest::newRow("OFF") << QByteArray("OFF") << 0 << QString();
    QTest::newRow("0") << QByteArray("0") << 0 << QString();
    QTest::newRow("40") << QByteArray("40") << 40 << QString();
    QTest::newRow("100") << QByteArray("100") << 100 << QString();
    QTest::newRow("007") << QByteArray("007") << 7 << QString();
    QTest::newRow("consigne") << QByteArray(R"({"consigne": 55})") << 55 << QString();
    // As the route: a set-point beyond 100 is 100.
    QTest::newRow("consigne 150") << QByteArray(R"({"consigne": 150})") << 100 << QString();
    // Refused: levels outside 0..100, a sign, a fraction, lower case, a trailing space, an empty
    // payload, or other text.
    QTest::newRow("101") << QByteArray("101") << -1 << invalide;
    QTest::newRow("255") << QByteArray("255") << -1 << invalide;
    QTest::newRow("-1") << QByteArray("-1") << -1 << invalide;
    QTest::newRow("+5") << QByteArray("+5") << -1 << invalide;
    QTest::newRow("40.5") << QByteArray("40.5") << -1 << invalide;
    QTest::newRow("on") << QByteArray("on") << -1 << invalide;
    QTest::newRow("ON espace") << QByteArray("ON ") << -1 << invalide;
    QTest::newRow("vide") << QByteArray() << -1 << invalide;
    QTest::newRow("texte") << QByteArray("allume") << -1 << invalide;
    // Three bytes with a NUL in the middle are refused, not read as 4 or 40.
    QTest::newRow("octets nuls") << QByteArray("4\0" "0", 3) << -1 << invalide;
    // A JSON object is the route's body, with the route's messages.
    QTest::newRow("JSON tronque") << QByteArray(R"({"consigne": 4)") << -1
                                  << QStringLiteral("corps de requête JSON invalide");
    // JSON objects are read as the HTTP body is, so they get the route's messages.
    QTest::newRow("objet vide") << QByteArray("{}") << -1
                                << QStringLiteral("aucun champ reconnu (attendu : consigne, validation_cdes_events)");
    QTest::newRow("consigne texte") << QByteArray(R"({"consigne": "40"})") << -1
                                    << QStringLiteral("valeur invalide pour 'consigne' (nombre entier attendu)");
    // `{"consigne": 30` is 15 bytes; then come TAILLE_MAX_COMMANDE_MQTT − 16 spaces and "}",
    // exactly the limit.
    const QByteArray maxi = R"({"consigne": 30)" + QByteArray(TAILLE_MAX_COMMANDE_MQTT - 16, ' ') + "}";
    QCOMPARE(maxi.size(), TAILLE_MAX_COMMANDE_MQTT);
    QTest::newRow("256 octets") << maxi << 30 << QString();
    // One byte more is refused for its length before its content is read; the ON row shows the
    // same for a plain payload.
    QTest::newRow("257 octets") << QByteArray(maxi).insert(1, ' ') << -1
                                << QStringLiteral("commande trop longue (256 octets au plus)");
    QTest::newRow("ON trop long") << QByteArray("ON").append(QByteArray(300, ' ')) << -1
                                  << QStringLiteral("commande trop longue (256 octets au plus)");
}

void TestDecouverte::commande_lue()
{
    QFETCH(QByteArray, charge);
    QFETCH(int, consigne);
    QFETCH(QString, message);

    const Resultat<CommandeCircuit> commande = lire_commande_mqtt(charge);
    if (consigne < 0) {
        QVERIFY(!commande);
        QCOMPARE(commande.echec(), message);
    } else {
        QVERIFY2(commande, qPrintable(commande ? QString() : commande.echec()));
        QCOMPARE(commande->consigne, std::optional<int>(consigne));
        // An MQTT command never sets the mode.
        QVERIFY(!commande->mode);
    }
}

void TestDecouverte::sujet_commande_data()
{
    QTest::addColumn<QString>("sujet");
    QTest::addColumn<QString>("cle"); // none: not a command topic

    // The key is taken as text; whether it names a circuit is checked later, as the route does.
    QTest::newRow("cle") << "bord/circuit/12/set" << "12";
    // The command checks the key as the route does ("circuit introuvable").
    QTest::newRow("cle non numerique") << "bord/circuit/abc/set" << "abc";
    // Not a command topic: another prefix, another last level, another element type, an empty key,
    // or an extra level.
    QTest::newRow("autre prefixe") << "tidewell/circuit/12/set" << QString();
    QTest::newRow("etat") << "bord/circuit/12/state" << QString();
    QTest::newRow("erreur") << "bord/circuit/12/error" << QString();
    QTest::newRow("batterie") << "bord/batterie/12/set" << QString();
    QTest::newRow("sans cle") << "bord/circuit//set" << QString();
    QTest::newRow("deux niveaux") << "bord/circuit/1/2/set" << QString();
}

void TestDecouverte::sujet_commande()
{
    QFETCH(QString, sujet);
    QFETCH(QString, cle);
    QCOMPARE(cle_du_sujet_commande(reglages(true), sujet).value_or(QString()), cle);
    // The subscription covers one key level under bord/circuit.
    QCOMPARE(filtre_commandes(reglages(true)), QStringLiteral("bord/circuit/+/set"));
}

void TestDecouverte::lecture_reglages_data()
{
    QTest::addColumn<QByteArray>("prefixe");   // TIDEWELL_MQTT_DISCOVERY_PREFIX
    QTest::addColumn<QByteArray>("commandes"); // TIDEWELL_MQTT_COMMANDS
    QTest::addColumn<QString>("prefixeLu");
    QTest::addColumn<bool>("commandesLues");
    QTest::addColumn<QString>("refus"); // empty: taken

    const QString refusPrefixe = QStringLiteral("TIDEWELL_MQTT_DISCOVERY_PREFIX : niveaux de sujet non vides, sans + "
                                                "ni # ni caractère de contrôle, ne commençant pas par $ attendus, "
                                                "reçu \"%1\"");
    // Empty variables give the discovery prefix "homeassistant" and commands off.
    QTest::newRow("defauts") << QByteArray() << QByteArray() << "homeassistant" << false << QString();
    QTest::newRow("reglees") << QByteArray("bord/ha") << QByteArray("1") << "bord/ha" << true << QString();
    QTest::newRow("commandes 0") << QByteArray() << QByteArray("0") << "homeassistant" << false << QString();
    // Only "1" and "0" are taken; "oui" and "true" are refused, with the value quoted.
    QTest::newRow("commandes oui") << QByteArray() << QByteArray("oui") << "" << false
                                   << QStringLiteral("TIDEWELL_MQTT_COMMANDS : 1 ou 0 attendu, reçu \"oui\"");
    QTest::newRow("commandes true") << QByteArray() << QByteArray("true") << "" << false
                                    << QStringLiteral("TIDEWELL_MQTT_COMMANDS : 1 ou 0 attendu, reçu \"true\"");
    // The prefix is refused for wildcards, a leading $, an empty level, a trailing slash, or a
    // control character, which the message shows escaped as \n.
    QTest::newRow("joker") << QByteArray("ha/#") << QByteArray() << "" << false << refusPrefixe.arg("ha/#");
    QTest::newRow("plus") << QByteArray("ha/+") << QByteArray() << "" << false << refusPrefixe.arg("ha/+");
    QTest::newRow("dollar") << QByteArray("$SYS") << QByteArray() << "" << false << refusPrefixe.arg("$SYS");
    QTest::newRow("niveau vide") << QByteArray("ha//x") << QByteArray() << "" << false << refusPrefixe.arg("ha//x");
    QTest::newRow("barre finale") << QByteArray("ha/") << QByteArray() << "" << false << refusPrefixe.arg("ha/");
    QTest::newRow("saut de ligne") << QByteArray("ha\nx") << QByteArray() << "" << false << refusPrefixe.arg("ha\\nx");
}

void TestDecouverte::lecture_reglages()
{
    QFETCH(QByteArray, prefixe);
    QFETCH(QByteArray, commandes);
    QFETCH(QString, prefixeLu);
    QFETCH(bool, commandesLues);
    QFETCH(QString, refus);

    // Rows with no value set the variable to empty. Both variables are unset right after reading,
    // before any check can end the slot.
    qputenv("TIDEWELL_MQTT_DISCOVERY_PREFIX", prefixe);
    qputenv("TIDEWELL_MQTT_COMMANDS", commandes);
    const Resultat<ReglagesDecouverte> lus = lire_reglages_home_assistant();
    qunsetenv("TIDEWELL_MQTT_DISCOVERY_PREFIX");
    qunsetenv("TIDEWELL_MQTT_COMMANDS");
    if (!refus.isEmpty()) {
        QVERIFY(!lus);
        QCOMPARE(lus.echec(), refus);
        return;
    }
    QVERIFY2(lus, qPrintable(lus ? QString() : lus.echec()));
    QCOMPARE(lus->prefixeDecouverte, prefixeLu);
    QCOMPARE(lus->commandes, commandesLues);
}

QTEST_GUILESS_MAIN(TestDecouverte)
#include "tst_decouverte.moc"
