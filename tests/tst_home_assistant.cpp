// Home Assistant through the fixture's Mosquitto: the discovery configs of each kind
// retained on the broker, circuit commands on "<prefix>/circuit/<key>/set"
// writing the set-point and "Synchro" as the route does, refusals published
// on ".../error" with nothing written, and no command taken while commands
// are off. Writes to TB_Circuits and TB_Systeme are recorded by triggers.
#include "base_test.h"
#include "elements/codes.h"
#include "flux/flux.h"
#include "http_test.h"
#include "mqtt/commandes.h"
#include "mqtt/home_assistant.h"
#include "mqtt/lien_mqtt.h"
#include "mqtt/salle_mqtt.h"
#include "mqtt_test.h"
#include "routes.h"

#include <QHttpServer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The UUID is handed to configurer_signalk_test, and NOEUD is built from it. NOEUD is the third
// level of every discovery config topic the tests look for, and the value expected in via_device,
// so the two must stay in step.
const QString UUID = QStringLiteral("3d1f6a2b-8c4e-4f10-9a2b-0c1d2e3f4a5b");
const QString NOEUD = QStringLiteral("tidewell_") + UUID;
// PERIODE_MS is the engine's flux period set in initTestCase. DELAI_MS bounds every wait in this
// file, 20 seconds each.
constexpr int PERIODE_MS = 300;
constexpr int DELAI_MS = 20000;

// The rows seeded once for the whole run. Circuit 1 (Mode_commande 2) is expected as a light and
// circuit 2 (Mode_commande 1) as a switch under "ha". The expected writes such as "circuit 2 100
// 44 7" carry this table's Old_consigne 44 and Validation_cdes_events 7 unless a command gives
// old_consigne. Reservoir 2 is deleted and put back by config_effacee_au_retrait.
const QStringList BATEAU = {
    QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES "
                   "(1, 'Éclairage', 1, 1), (2, 'Parc', 4, 1), (3, 'Eau', 3, 1), (4, 'Moteur', 2, 1)"),
    QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Mode_commande, "
                   "Consigne, New_consigne, Old_consigne, Validation_cdes_events, Tension, Intensite) VALUES "
                   "(1, 'Salon', 1, 1, 2, 40, 55, 44, 7, 12.5, 1.25), (2, 'Pompe', 1, 2, 1, 0, 55, 44, 7, 12.4, 0)"),
    QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Soc, Tension) VALUES "
                   "(1, 'Service', 2, 80, 12.9)"),
    QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Niveau, Capacite) VALUES "
                   "(1, 'Eau douce', 3, 60, 400), (2, 'Eaux grises', 3, 10, 80)"),
    QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES "
                   "(1, 'P_HUILE', 'bar', 0)"),
    QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Type_entrees, "
                   "ID_Variable, Valeur, Precision_affichage_accueil) VALUES (1, 'Huile', 4, 1, 1, 1, 3.2, 1)"),
    QStringLiteral("INSERT INTO TB_Events (Cle_primaire, Nom, Validite, Alarme_source, Etat_test) VALUES "
                   "(1, 'Eau dans la cale', 1, 1, 1)"),
};

// A client of the broker that keeps what it receives: the retained topics as
// they stand (a cleared one removed) and every message in order.
class Observateur
{
public:
    // The link gets no parent. Its "#" callback is registered before demarrer(), so messages the
    // broker hands over right after subscribing, retained ones included, reach the callback.
    explicit Observateur(quint16 port) : lien(reglages(port), nullptr)
    {
        lien.abonner(QStringLiteral("#"), [this](const MessageMqtt &message) {
            // Every message, retained or not, is kept in order in recus. An empty payload is how a
            // retained topic is cleared, so it removes the key from retenus; note that any empty
            // message, even one sent without retain, does so.
            recus.append(message);
            if (message.charge.isEmpty())
                retenus.remove(message.sujet);
            else
                retenus.insert(message.sujet, message.charge);
        });
        lien.demarrer();
    }

    // The baseline every client here starts from: the loopback broker on the fixture's port. Each
    // room copies it and then sets its own prefixe and idClient, since two MQTT clients with the
    // same id cannot both stay connected to a broker.
    static ReglagesMqtt reglages(quint16 port)
    {
        ReglagesMqtt r;
        r.hote = QStringLiteral("127.0.0.1");
        r.port = port;
        r.prefixe = QStringLiteral("observateur");
        r.idClient = QStringLiteral("observateur-essai");
        return r;
    }

    // The messages received on `sujet` so far.
    QList<QByteArray> sur(const QString &sujet) const
    {
        // This is a linear scan in arrival order, so last() on the result is the latest message on
        // that topic.
        QList<QByteArray> charges;
        for (const MessageMqtt &message : recus) {
            if (message.sujet == sujet)
                charges.append(message.charge);
        }
        return charges;
    }

    LienMqtt lien;
    QHash<QString, QByteArray> retenus;
    QList<MessageMqtt> recus;
};

// A line of the log holds `texte`.
bool contient(const CaptureJournal &journal, const QString &texte)
{
    // The match is on a substring, so a shorter text also matches any longer line that holds it.
    const QList<std::pair<QtMsgType, QString>> messages = journal.messages();
    return std::any_of(messages.cbegin(), messages.cend(),
                       [&](const std::pair<QtMsgType, QString> &m) { return m.second.contains(texte); });
}

QJsonObject json(const QByteArray &octets)
{
    // QJsonDocument::fromJson yields a null document on bad input, and object() then gives an
    // empty object, so a payload that is not JSON fails the later contains checks instead of
    // crashing.
    return QJsonDocument::fromJson(octets).object();
}

} // namespace

// One engine, one HTTP server and two rooms are built once in initTestCase and shared by every
// test function. Each function therefore relies on init() emptying the write journal and the log
// capture first.
class TestHomeAssistant : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void decouverte_par_genre_data();
    void decouverte_par_genre();
    void config_effacee_au_retrait();
    void commandes_data();
    void commandes();
    void commande_retenue_refusee();
    void commandes_desactivees();
    void emetteur_declare();
    void config_ancienne_effacee();
    void commandes_en_nombre();

private:
    // Both rooms connected (a room subscribes on connecting, before it
    // publishes) and their circuits' configs out.
    bool salles_pretes()
    {
        // The two configs come one from each room: the light config from "essai" (under "ha") and
        // the circuit_2 config from "inerte" (under "ha-inerte"). Both present means both rooms
        // are connected and publishing.
        return QTest::qWaitFor(
            [this] {
                return observateur->retenus.contains(QStringLiteral("ha/light/%1/circuit_1/config").arg(NOEUD))
                       && observateur->retenus.contains(
                           QStringLiteral("ha-inerte/binary_sensor/%1/circuit_2/config").arg(NOEUD));
            },
            DELAI_MS);
    }

    quint16 port = 0;
    // This points at the engine returned by enregistrer_flux; this class never deletes it.
    Moteur *moteur = nullptr;
    std::unique_ptr<QHttpServer> http;
    std::unique_ptr<Observateur> observateur;
    std::unique_ptr<CaptureJournal> journal;
    // The temporary directory handed to configurer_signalk_test. As a member it lasts as long as
    // the test object.
    QTemporaryDir dossier;
    // These are the log lines written while the rooms started. They are saved before the first
    // init() empties the capture, and commandes_desactivees reads them.
    QStringList lignesDemarrage;
};

void TestHomeAssistant::initTestCase()
{
    // The setup order is: prepare the database, create the write journal and its triggers, write
    // the Signal K settings, then fill the tables. Each step reports a non-empty string on
    // failure.
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_home_assistant"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    const QString ecritures = base_test::creer_journal_ecritures();
    QVERIFY2(ecritures.isEmpty(), qPrintable(ecritures));
    const QString signalk = base_test::configurer_signalk_test(dossier, QByteArray(), UUID);
    QVERIFY2(signalk.isEmpty(), qPrintable(signalk));
    const QString bateau = base_test::remplir_tables(BATEAU);
    QVERIFY2(bateau.isEmpty(), qPrintable(bateau));

    // A port of 0 means the fixture has no broker, and the whole case stops here.
    port = mqtt_test::port_fixture();
    QVERIFY(port != 0);
    observateur = std::make_unique<Observateur>(port);
    // The log capture is created before the rooms are, so their startup lines end up in
    // lignesDemarrage.
    journal = std::make_unique<CaptureJournal>();

    ReglagesFlux flux;
    flux.periode = std::chrono::milliseconds(PERIODE_MS);
    http = std::make_unique<QHttpServer>();
    enregistrer_routes(*http);
    moteur = &enregistrer_flux(*http, flux);

    // Two services' rooms on the engine: "essai" takes commands, "inerte"
    // (the default settings) does not.
    for (const bool commandes : {true, false}) {
        // The settings come out as prefixe "essai" with idClient "tidewell-essai" and discovery
        // prefix "ha" with commands on, or "inerte" with "tidewell-inerte" and "ha-inerte" with
        // commands off.
        ReglagesMqtt mqtt = Observateur::reglages(port);
        mqtt.prefixe = commandes ? QStringLiteral("essai") : QStringLiteral("inerte");
        mqtt.idClient = QStringLiteral("tidewell-") + mqtt.prefixe;
        ReglagesDecouverte ha;
        ha.prefixeDecouverte = commandes ? QStringLiteral("ha") : QStringLiteral("ha-inerte");
        ha.commandes = commandes;
        // The room is created with new and given http.get(), whereas the rooms made inside tests
        // pass nullptr and are held by unique_ptr.
        auto *salle = new SalleMqtt(*moteur, mqtt, http.get());
        brancher_home_assistant(*salle, ha);
        salle->demarrer();
    }
    for (const auto &[type, texte] : journal->messages())
        lignesDemarrage << texte;
}

void TestHomeAssistant::init()
{
    // init() runs before every test function and before every data row, so each row starts with no
    // recorded writes and an empty log.
    const QString erreur = base_test::vider_journal_ecritures();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    journal->vider();
}

void TestHomeAssistant::cleanupTestCase()
{
    // The log capture is released first, then the HTTP server along with whatever it holds, and
    // the observer last.
    journal.reset();
    http.reset();
    observateur.reset();
}

void TestHomeAssistant::decouverte_par_genre_data()
{
    QTest::addColumn<QString>("sujet");
    QTest::addColumn<QString>("etat"); // the state topic it reads
    QTest::addColumn<QStringList>("cles");

    // These are the keys every entity config must carry. The "bateau" row does not use them and
    // lists its own keys, with no availability_topic.
    const QStringList base = {"name", "unique_id", "device", "origin", "availability_topic"};
    // The result is "<discovery prefix>/<component>/<node>/<object>/config". For example,
    // config("ha", "light", "circuit_1") gives "ha/light/" + NOEUD + "/circuit_1/config".
    const auto config = [](const char *prefixe, const char *composant, const char *objet) {
        return QStringLiteral("%1/%2/%3/%4/config").arg(QLatin1StringView(prefixe), QLatin1StringView(composant), NOEUD,
                                                        QLatin1StringView(objet));
    };
    QTest::newRow("variateur") << config("ha", "light", "circuit_1") << "essai/circuit/1/state"
                               << base + QStringList{"command_topic", "brightness_command_topic", "brightness_scale",
                                                     "on_command_type"};
    QTest::newRow("interrupteur") << config("ha", "switch", "circuit_2") << "essai/circuit/2/state"
                                  << base + QStringList{"command_topic", "value_template"};
    QTest::newRow("courant") << config("ha", "sensor", "circuit_1_courant") << "essai/circuit/1/state"
                             << base + QStringList{"device_class", "unit_of_measurement", "state_class"};
    QTest::newRow("batterie") << config("ha", "sensor", "batterie_1_charge") << "essai/batterie/1/state"
                              << base + QStringList{"device_class", "unit_of_measurement", "state_class"};
    QTest::newRow("reservoir") << config("ha", "sensor", "reservoir_1_niveau") << "essai/reservoir/1/state"
                               << base + QStringList{"unit_of_measurement", "state_class"};
    QTest::newRow("capteur") << config("ha", "sensor", "capteur_1") << "essai/capteur/1/state"
                             << base + QStringList{"device_class", "unit_of_measurement", "state_class"};
    QTest::newRow("alarme") << config("ha", "binary_sensor", "alarme_1") << "essai/alarms/1/state"
                            << base + QStringList{"device_class", "payload_on", "payload_off"};
    QTest::newRow("bateau") << config("ha", "binary_sensor", "liaison") << "essai/status"
                            << QStringList{"name", "unique_id", "device", "device_class"};
    // Commands off: the circuit's state only.
    QTest::newRow("circuit sans commandes") << config("ha-inerte", "binary_sensor", "circuit_1")
                                            << "inerte/circuit/1/state" << base + QStringList{"device_class"};
}

void TestHomeAssistant::decouverte_par_genre()
{
    QFETCH(QString, sujet);
    QFETCH(QString, etat);
    QFETCH(QStringList, cles);

    // Configs are retained, so waiting on retenus also covers a config that was published before
    // the observer subscribed.
    QTRY_VERIFY_WITH_TIMEOUT(observateur->retenus.contains(sujet), DELAI_MS);
    const QJsonObject config = json(observateur->retenus.value(sujet));
    for (const QString &cle : std::as_const(cles))
        QVERIFY2(config.contains(cle), qPrintable(cle));
    QCOMPARE(config.value(QStringLiteral("state_topic")).toString(), etat);
    // What the entity reads is on the broker.
    QTRY_VERIFY_WITH_TIMEOUT(observateur->retenus.contains(etat), DELAI_MS);
    if (sujet.contains(QLatin1StringView("/light/")))
        QCOMPARE(config.value(QStringLiteral("on_command_type")).toString(), QStringLiteral("brightness"));
    // Only the "ha" light config of circuit 1 is checked for its device chain, and for the absence
    // of a switch config for the same circuit.
    if (sujet.contains(QLatin1StringView("/circuit_1/config")) && sujet.startsWith(QLatin1StringView("ha/"))) {
        // Under the family's device, under the boat's.
        const QJsonObject appareil = config.value(QStringLiteral("device")).toObject();
        QCOMPARE(appareil.value(QStringLiteral("name")).toString(), QStringLiteral("Éclairage"));
        QCOMPARE(appareil.value(QStringLiteral("via_device")).toString(), NOEUD);
        // The other components of the circuit hold nothing.
        QVERIFY(!observateur->retenus.contains(QStringLiteral("ha/switch/%1/circuit_1/config").arg(NOEUD)));
    }
}

void TestHomeAssistant::config_effacee_au_retrait()
{
    // Reservoir 2 must have a config before the delete, or the later wait for its removal would
    // pass at once.
    const QString sujet = QStringLiteral("ha/sensor/%1/reservoir_2_niveau/config").arg(NOEUD);
    QTRY_VERIFY_WITH_TIMEOUT(observateur->retenus.contains(sujet), DELAI_MS);
    // Removing the row must lead to the config being cleared with an empty retained payload, which
    // takes the key out of retenus. Reservoir 1 must keep its config.
    VERIFIER_SQL(QStringLiteral("DELETE FROM TB_Reservoirs WHERE Cle_primaire=2"));
    QTRY_VERIFY_WITH_TIMEOUT(!observateur->retenus.contains(sujet), DELAI_MS);
    QVERIFY(observateur->retenus.contains(QStringLiteral("ha/sensor/%1/reservoir_1_niveau/config").arg(NOEUD)));
    // The row is put back and its config awaited again, so the tests that run later see the same
    // boat.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Niveau, Capacite) VALUES "
                                "(2, 'Eaux grises', 3, 10, 80)"));
    QTRY_VERIFY_WITH_TIMEOUT(observateur->retenus.contains(sujet), DELAI_MS);
}

void TestHomeAssistant::commandes_data()
{
    QTest::addColumn<QString>("cle");
    QTest::addColumn<QByteArray>("charge");
    QTest::addColumn<QStringList>("ecrit"); // in order; none on a refusal
    QTest::addColumn<QString>("erreur");    // published on .../error; empty: none
    QTest::addColumn<int>("statut");        // in the log line

    const QString synchro = QStringLiteral("Synchro=1");
    // ON writes set-point 100 and OFF writes 0. Each write is followed by the "Synchro=1" write to
    // TB_Systeme.
    QTest::newRow("ON") << "2" << QByteArray("ON") << QStringList{"circuit 2 100 44 7", synchro} << QString() << 200;
    QTest::newRow("OFF") << "2" << QByteArray("OFF") << QStringList{"circuit 2 0 44 7", synchro} << QString() << 200;
    // A slider of Home Assistant: the level alone (on_command_type "brightness").
    QTest::newRow("luminosite") << "1" << QByteArray("40") << QStringList{"circuit 1 40 44 7", synchro} << QString()
                                << 200;
    // Because the JSON form gives old_consigne 40, the written line shows 40 where the other rows
    // show the table's 44.
    QTest::newRow("consigne") << "1" << QByteArray(R"({"consigne": 65, "old_consigne": 40})")
                              << QStringList{"circuit 1 65 40 7", synchro} << QString() << 200;
    // An unknown key and a non-numeric key are both refused with 404 "circuit introuvable".
    QTest::newRow("circuit inconnu") << "99" << QByteArray("ON") << QStringList() << "circuit introuvable" << 404;
    QTest::newRow("cle non numerique") << "abc" << QByteArray("ON") << QStringList() << "circuit introuvable" << 404;
    QTest::newRow("charge invalide") << "1" << QByteArray("allume") << QStringList()
                                     << "commande invalide (attendu : ON, OFF, une luminosité de 0 à 100 ou "
                                        "{\"consigne\": n})"
                                     << 400;
    // The payload 255 is numeric but outside 0 to 100, so it is refused with 400 rather than
    // rescaled.
    QTest::newRow("luminosite hors echelle") << "1" << QByteArray("255") << QStringList()
                                             << "commande invalide (attendu : ON, OFF, une luminosité de 0 à 100 ou "
                                                "{\"consigne\": n})"
                                             << 400;
    // The string "40" is refused with the same message a PATCH body would get, because consigne
    // must be a JSON integer.
    QTest::newRow("JSON du PATCH refuse") << "1" << QByteArray(R"({"consigne": "40"})") << QStringList()
                                          << "valeur invalide pour 'consigne' (nombre entier attendu)" << 400;
    // The 1000-byte payload is over the 256-byte cap and gets 413.
    QTest::newRow("trop long") << "1" << QByteArray(1000, '1') << QStringList()
                               << "commande trop longue (256 octets au plus)" << 413;
}

void TestHomeAssistant::commandes()
{
    QFETCH(QString, cle);
    QFETCH(QByteArray, charge);
    QFETCH(QStringList, ecrit);
    QFETCH(QString, erreur);
    QFETCH(int, statut);

    // Commands are published only once both rooms are subscribed; a command published earlier
    // would reach no one.
    QVERIFY(salles_pretes());
    const QString sujet = QStringLiteral("essai/circuit/%1/set").arg(cle);
    const QString sujetErreur = QStringLiteral("essai/circuit/%1/error").arg(cle);
    // The error topic's messages build up across rows in recus, so the count is taken beforehand
    // and one more is expected.
    const qsizetype erreursAvant = observateur->sur(sujetErreur).size();
    // The command is published without retain; a retained command is refused, as
    // commande_retenue_refusee shows.
    QVERIFY(observateur->lien.publier(sujet, charge, false));

    // For example, the unknown-circuit row waits for "Écriture MQTT essai/circuit/99/set : 404".
    const QString ligne = QStringLiteral("Écriture MQTT %1 : %2").arg(sujet).arg(statut);
    QTRY_VERIFY_WITH_TIMEOUT(contient(*journal, ligne), DELAI_MS);
    if (erreur.isEmpty()) {
        // The writes are compared as an ordered list: the circuit line first, then Synchro.
        QTRY_COMPARE_WITH_TIMEOUT(base_test::ecritures(), ecrit, DELAI_MS);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(observateur->sur(sujetErreur).size(), erreursAvant + 1, DELAI_MS);
        QCOMPARE(QString::fromUtf8(observateur->sur(sujetErreur).last()), erreur);
        // A refusal must leave the write journal empty.
        QCOMPARE(base_test::ecritures(), QStringList());
    }
    // The line says who: the service's own client on the broker.
    QVERIFY(contient(*journal, 
        QStringLiteral("(client MQTT tidewell-essai sur mqtt://127.0.0.1:%1)").arg(port)));
}

// A command left retained on the broker is carried out once, as it comes;
// the broker hands it again to every new subscription (a restart of the
// service), which must not switch the circuit again.
void TestHomeAssistant::commande_retenue_refusee()
{
    QVERIFY(salles_pretes());
    const QString sujet = QStringLiteral("essai/circuit/2/set");
    const QString sujetErreur = QStringLiteral("essai/circuit/2/error");
    // The command is published retained on purpose. The room already subscribed receives it as a
    // live message and carries it out once.
    QVERIFY(observateur->lien.publier(sujet, QByteArrayLiteral("ON"), true));
    QTRY_COMPARE_WITH_TIMEOUT(base_test::ecritures(),
                              (QStringList{QStringLiteral("circuit 2 100 44 7"), QStringLiteral("Synchro=1")}),
                              DELAI_MS);
    // The journal is emptied so the check below sees only what the second room does.
    QVERIFY(base_test::vider_journal_ecritures().isEmpty());

    // Another service's room on the same prefix subscribes: it gets the
    // command as retained.
    const qsizetype avant = observateur->sur(sujetErreur).size();
    ReglagesMqtt mqtt = Observateur::reglages(port);
    mqtt.prefixe = QStringLiteral("essai");
    mqtt.idClient = QStringLiteral("tidewell-essai-bis");
    ReglagesDecouverte ha;
    ha.prefixeDecouverte = QStringLiteral("ha");
    ha.commandes = true;
    // The new room gets an engine of its own with default flux settings. Only its link is started,
    // with salle->lien().demarrer(), not salle->demarrer() as in initTestCase.
    Moteur moteur(ReglagesFlux(), nullptr);
    auto salle = std::make_unique<SalleMqtt>(moteur, mqtt, nullptr);
    brancher_home_assistant(*salle, ha);
    salle->lien().demarrer();
    QTRY_COMPARE_WITH_TIMEOUT(observateur->sur(sujetErreur).size(), avant + 1, DELAI_MS);
    QCOMPARE(QString::fromUtf8(observateur->sur(sujetErreur).last()),
             QStringLiteral("commande retenue refusée (à publier sans retain)"));
    QVERIFY(contient(*journal, QStringLiteral("Écriture MQTT essai/circuit/2/set : 400 commande retenue refusée")));
    QCOMPARE(base_test::ecritures(), QStringList());
    // The room is destroyed first, then the retained command is cleared with an empty retained
    // payload. Otherwise every later subscriber on "essai" would receive it.
    salle.reset();
    QVERIFY(observateur->lien.publier(sujet, QByteArray(), true));
}

void TestHomeAssistant::commandes_desactivees()
{
    QVERIFY2(lignesDemarrage.contains(
                 QStringLiteral("Commandes MQTT désactivées (TIDEWELL_MQTT_COMMANDS=1 pour les activer)")),
             qPrintable(lignesDemarrage.join(QLatin1Char('\n'))));
    // The startup lines must hold both announcements, one per room: commands off for "inerte" and
    // on for "essai".
    QVERIFY(lignesDemarrage.contains(QStringLiteral("Commandes MQTT activées sur essai/circuit/+/set")));
    QVERIFY(salles_pretes());

    // The room without commands subscribes to nothing: its command goes
    // nowhere. The one after it, to the room that takes commands, comes
    // through the same broker after it, and through the one database
    // thread after it had there been a first.
    QVERIFY(observateur->lien.publier(QStringLiteral("inerte/circuit/1/set"), QByteArrayLiteral("OFF"), false));
    QVERIFY(observateur->lien.publier(QStringLiteral("essai/circuit/2/set"), QByteArrayLiteral("ON"), false));
    QTRY_COMPARE_WITH_TIMEOUT(base_test::ecritures(),
                              (QStringList{QStringLiteral("circuit 2 100 44 7"), QStringLiteral("Synchro=1")}),
                              DELAI_MS);
    // Nothing about "inerte/circuit" may reach the log, and no error may be published for it: the
    // command was simply never received.
    QVERIFY(!contient(*journal, QStringLiteral("inerte/circuit")));
    QVERIFY(observateur->sur(QStringLiteral("inerte/circuit/1/error")).isEmpty());
}

// An MQTT 5 client may name itself: the line repeats it as what it says,
// with nothing in it that could end the line (MQTT refuses control
// characters there, not a line separator).
void TestHomeAssistant::emetteur_declare()
{
    QVERIFY(salles_pretes());
    // This client can attach MQTT 5 user properties to a publish, which LienMqtt is not used for
    // here.
    mqtt_test::ClientMqtt client(port);
    QVERIFY(client.connecter());
    // The declared client_id holds U+2028, a line separator.
    QVERIFY(client.publier(QStringLiteral("essai/circuit/2/set"), QByteArrayLiteral("OFF"), false,
                           {{QStringLiteral("client_id"), QStringLiteral("ha-1\u2028faux")}}));
    QTRY_VERIFY_WITH_TIMEOUT(
        contient(*journal, QStringLiteral("Écriture MQTT essai/circuit/2/set : 200 (client MQTT tidewell-essai sur "
                                          "mqtt://127.0.0.1:%1, client_id déclaré ha-1\\u{2028}faux)")
                               .arg(port)),
        DELAI_MS);
    QTRY_COMPARE_WITH_TIMEOUT(base_test::ecritures(),
                              (QStringList{QStringLiteral("circuit 2 0 44 7"), QStringLiteral("Synchro=1")}), DELAI_MS);
}

// Configs the broker kept from a run of the service before this one, of
// elements removed meanwhile, are cleared once everything has been read;
// the others stay.
void TestHomeAssistant::config_ancienne_effacee()
{
    // Reservoir 77 does not exist in BATEAU, so its config stands for one kept from an earlier
    // run.
    const QString ancienne = QStringLiteral("ha-reprise/sensor/%1/reservoir_77_niveau/config").arg(NOEUD);
    const QString actuelle = QStringLiteral("ha-reprise/sensor/%1/reservoir_1_niveau/config").arg(NOEUD);
    // The observer publishes it retained, and the wait makes sure the broker holds it before the
    // new room starts.
    QVERIFY(observateur->lien.publier(ancienne, QByteArrayLiteral("{\"name\": \"Ancien\"}"), true));
    QTRY_VERIFY_WITH_TIMEOUT(observateur->retenus.contains(ancienne), DELAI_MS);

    ReglagesMqtt mqtt = Observateur::reglages(port);
    mqtt.prefixe = QStringLiteral("reprise");
    mqtt.idClient = QStringLiteral("tidewell-reprise");
    ReglagesDecouverte ha;
    ha.prefixeDecouverte = QStringLiteral("ha-reprise");
    // This room shares the test's engine under the prefix "reprise". ha.commandes is left at its
    // default.
    auto salle = std::make_unique<SalleMqtt>(*moteur, mqtt, nullptr);
    brancher_home_assistant(*salle, ha);
    salle->demarrer();
    // Once the room has read everything, the stale config must be cleared while reservoir 1's
    // config stays.
    QTRY_VERIFY_WITH_TIMEOUT(!observateur->retenus.contains(ancienne), DELAI_MS);
    QVERIFY(observateur->retenus.contains(actuelle));
    salle.reset();
}

// Commands that come faster than the database thread takes them: past the
// cap each is refused at once, and those taken are all carried out.
void TestHomeAssistant::commandes_en_nombre()
{
    // CommandesMqtt is driven directly, with no broker. The callback records each error as
    // "<topic> <payload>".
    ReglagesDecouverte reglages;
    reglages.prefixe = QStringLiteral("essai");
    reglages.commandes = true;
    QStringList erreurs;
    CommandesMqtt commandes(reglages, QStringLiteral("client MQTT x"),
                            [&](const QString &sujet, const QByteArray &charge) {
                                erreurs.append(sujet + QLatin1Char(' ') + QString::fromUtf8(charge));
                            });
    // No event is served in between: none of the results is back yet.
    for (int i = 0; i < COMMANDES_MQTT_EN_ATTENTE_MAX + 3; ++i)
        commandes.recevoir(QStringLiteral("essai/circuit/2/set"), QByteArray::number(i % 100));
    // Exactly the cap is pending, and the three extra commands were refused at once,
    // synchronously, one message each.
    QCOMPARE(commandes.en_cours(), COMMANDES_MQTT_EN_ATTENTE_MAX);
    const QString refus = QStringLiteral("essai/circuit/2/error trop de commandes en attente (%1 au plus)")
                              .arg(COMMANDES_MQTT_EN_ATTENTE_MAX);
    QCOMPARE(erreurs, (QStringList{refus, refus, refus}));
    // Serving events lets the database thread finish. Each accepted command then ends with one
    // "Synchro=1" write, and no further error appears.
    QTRY_COMPARE_WITH_TIMEOUT(commandes.en_cours(), 0, DELAI_MS);
    QCOMPARE(base_test::ecritures().count(QStringLiteral("Synchro=1")), COMMANDES_MQTT_EN_ATTENTE_MAX);
    QCOMPARE(erreurs.size(), 3);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestHomeAssistant)
#include "tst_home_assistant.moc"
