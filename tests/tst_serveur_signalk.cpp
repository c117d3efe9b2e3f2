// The Signal K server on a server of this program's own with a short feed
// period: the mapping file and the vessel's identity, the model's values in
// SI units at their paths, parts of the model, switching by PUT (HTTP and
// stream), the client's stream messages and path patterns, the stream's
// first values then changes only, the fixed policy, unsubscribing, access
// tokens, and one read per subject per period whatever the number of
// clients.
#include "acces/jetons.h"
#include "base_test.h"
#include "http_test.h"
#include "jetons_test.h"
#include "signalk/flux_signalk.h"
#include "signalk/modele.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <functional>
#include <memory>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// Feed period of the shared server. Tests that wait count in multiples of it, e.g. 3 * 200 ms =
// 600 ms to collect the first burst of values.
constexpr int PERIODE_MS = 200;
// Identity given to configurer_signalk_test. The model's "self", the hello message and every
// delta's context are expected to read "vessels." followed by it.
const QString UUID = QStringLiteral("urn:mrn:signalk:uuid:5a1f2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b");

// Circuits: dimmable at 40 %, on/off and on, off without measures. A
// battery; a tank the map names and one it does not; a temperature from the
// bus (dated), a pressure the map names, a sensor whose unit has no SI
// conversion, and a temperature the map names whose unit is unknown; an
// alarm raised and one back to normal, and an event that is no alarm.
const QStringList BATEAU = {
    QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, Mode_commande, Consigne, Tension, Intensite) VALUES "
                   "(1, 'Salon', 2, 40, 12.5, 1.25), (2, 'Pompe', 1, 100, 12.4, 3), (3, 'Pont', 1, 0, NULL, NULL)"),
    QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Nom, Soc, Tension, Temperature, Courant_differentiel, "
                   "Soh, Autonomie) VALUES (1, 'Service', 49.6, 12.9, 21.5, -3.5, 95, 2.5)"),
    QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, Nom, Niveau, Capacite) VALUES "
                   "(1, 'Eau', 60, 400), (2, 'Gasoil', 25.5, 350)"),
    QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES "
                   "(1, 'T_EAU', '°C', 2), (2, 'P_HUILE', 'bar', 0), (3, 'BRUT', 'xyz', 0), (4, 'T_CALE', '?', 0)"),
    QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, Nom, Type_entrees, Entrees, ID_Variable, Valeur) VALUES "
                   "(1, 'Eau moteur', 7, '130312:2', 1, 18.87228), (2, 'Huile', 1, '', 2, 3.2), "
                   "(3, 'Compteur', 1, '', 3, 7), (4, 'Cale', 1, '', 4, 12)"),
    QStringLiteral("INSERT INTO TB_Nmea2000 (Pgn, Field, Date_maj) VALUES ('130312', '2', '2026-03-04 05:06:07')"),
    QStringLiteral("INSERT INTO TB_Events (Cle_primaire, Nom, Validite, Alarme_source, Etat_test) VALUES "
                   "(1, 'Eau dans la cale', 1, 1, 1), (2, 'Quai', 1, 1, 0), (3, 'Minuterie', 1, 0, 1)"),
};

// Tank 2 goes under tanks.fuel, and sensors 1, 2 and 4 go to the paths named here. Text after '#'
// is a comment, so "# starboard" must not reach the fluid word. Tank 1 and sensor 3 are unnamed
// and stay under the service's own branch.
const QByteArray CARTE = "# the boat's map\n"
                         "reservoir 2 fuel   # starboard\n"
                         "capteur 1 propulsion.port.coolantTemperature\n"
                         "capteur 2 propulsion.port.oilPressure\n"
                         "capteur 4 environment.inside.bilge.temperature\n";

// One token with the "lecture" role and one with "commande". jetons() expects the first to read
// only and the second to also switch circuits.
const QByteArray JETON_LECTURE = "lecture-0123456789abcdefghijklmnopqrstuv";
const QByteArray JETON_COMMANDE = "commande-0123456789abcdefghijklmnopqrstu";

// The value at `chemin` (dot-separated) of a JSON object; undefined when absent.
QJsonValue a(const QJsonObject &objet, const QString &chemin)
{
    // Walks from the object itself, one key per dot-separated word. A word met on a value that is
    // not an object ends the walk as undefined: "a.b" on {"a": 5} gives undefined.
    QJsonValue valeur = objet;
    for (const QString &mot : chemin.split(QLatin1Char('.'))) {
        if (!valeur.isObject())
            return QJsonValue(QJsonValue::Undefined);
        // A missing key yields undefined. That value then fails isObject at the next word, or is
        // returned as is when it was the last word.
        valeur = valeur.toObject().value(mot);
    }
    return valeur;
}

// A client of the Signal K stream: keeps every message.
class ClientSk
{
public:
    // Opens the stream at once. requete is the query after '?', e.g. "subscribe=none" so only the
    // hello comes. autorisation, when not empty, is sent verbatim as the Authorization header,
    // e.g. "Bearer <token>".
    explicit ClientSk(quint16 port, const QString &requete = QStringLiteral("subscribe=self"),
                      const QByteArray &autorisation = {})
    {
        // Each text frame is parsed and stored in arrival order. A frame that is not a JSON object
        // is stored as an empty object, which callers of suivant cannot tell from a timeout.
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_, [this](const QString &texte) {
            messages_.append(QJsonDocument::fromJson(texte.toUtf8()).object());
        });
        // The handlers use socket_ as their context object, so Qt drops the connections when the
        // socket dies with the client.
        QObject::connect(&socket_, &QWebSocket::connected, &socket_, [this] { ouvert_ = true; });
        QObject::connect(&socket_, &QWebSocket::disconnected, &socket_, [this] { ferme_ = true; });
        QNetworkRequest demande(QUrl(QStringLiteral("ws://127.0.0.1:%1/signalk/v1/stream?%2").arg(port).arg(requete)));
        if (!autorisation.isEmpty())
            demande.setRawHeader("Authorization", autorisation);
        socket_.open(demande);
    }
    // True only once connected. False if the server closed first or nothing happened within 10 s,
    // so both a refused handshake and a silent server fail here.
    bool ouvrir() { return QTest::qWaitFor([this] { return ouvert_ || ferme_; }, 10000) && ouvert_; }
    void envoyer(const QJsonObject &message)
    {
        // Compact JSON sent as one text frame.
        socket_.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    void envoyer_binaire(const QByteArray &octets) { socket_.sendBinaryMessage(octets); }
    // Returns the next unread message and advances lus_, or an empty object if none comes within
    // delaiMs. A delay of 0 only takes what is already queued.
    QJsonObject suivant(int delaiMs = 5000)
    {
        if (!QTest::qWaitFor([this] { return lus_ < messages_.size(); }, delaiMs))
            return {};
        return messages_[lus_++];
    }
    // The values of the deltas that come within `delaiMs`, by path, the last
    // one of each path kept, with the number of deltas.
    QHash<QString, QJsonValue> valeurs(int delaiMs, int *deltas = nullptr)
    {
        QHash<QString, QJsonValue> vues;
        // Always waits the full delay, then drains every unread message. A path seen in two deltas
        // keeps the later value. The deltas count is of messages, not of values.
        QTest::qWait(delaiMs);
        for (; lus_ < messages_.size(); ++lus_) {
            if (deltas)
                ++*deltas;
            // Only updates[].values[] are read. Hello messages and request states have no updates,
            // yet they still add to the deltas count.
            for (const QJsonValue &maj : messages_[lus_].value(QStringLiteral("updates")).toArray()) {
                for (const QJsonValue &v : maj.toObject().value(QStringLiteral("values")).toArray())
                    vues.insert(v[QStringLiteral("path")].toString(), v[QStringLiteral("value")]);
            }
        }
        return vues;
    }
    // Only after this returns true does code_fermeture give the code the server closed with.
    bool attendre_fermeture() { return QTest::qWaitFor([this] { return ferme_; }, 10000); }
    int code_fermeture() const { return socket_.closeCode(); }

private:
    QWebSocket socket_;
    QList<QJsonObject> messages_;
    // Index of the first message not yet handed out by suivant or valeurs. messages_ is never
    // trimmed, so everything received stays in memory.
    qsizetype lus_ = 0;
    bool ouvert_ = false;
    bool ferme_ = false;
};

// A stream PUT in the context vessels.self. The server answers each one with a request state
// carrying the same requestId.
QJsonObject put(const QString &id, const QString &chemin, const QJsonValue &valeur)
{
    return {{QStringLiteral("context"), QStringLiteral("vessels.self")},
            {QStringLiteral("requestId"), id},
            {QStringLiteral("put"), QJsonObject{{QStringLiteral("path"), chemin}, {QStringLiteral("value"), valeur}}}};
}

} // namespace

// All tests but flux_rappel and flux_rappel_ecart share one server started in initTestCase. init
// refills the tables before each test, so a write in one test does not reach the next.
class TestSignalK : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void carte_data();
    void carte();
    void carte_exemple();
    void identite_du_navire_data();
    void identite_du_navire();
    void valeurs_du_modele_data();
    void valeurs_du_modele();
    void parties_du_modele_data();
    void parties_du_modele();
    void decouverte_data();
    void decouverte();
    void ecriture_data();
    void ecriture();
    void message_client_data();
    void message_client();
    void motifs_data();
    void motifs();
    void flux_valeurs_puis_changements();
    void flux_politique_fixe_et_desabonnement();
    void flux_put();
    void flux_refuse_data();
    void flux_refuse();
    void jetons();
    void une_lecture_par_periode();
    void flux_abonnements_bornes();
    void flux_put_journal_data();
    void flux_put_journal();
    void compatibilite_data();
    void compatibilite();
    void meta_data();
    void meta();
    void flux_meta();
    void flux_entrees_ecartees();
    void flux_rappel();
    void flux_rappel_ecart();

private:
    // Reloads BATEAU; called by init before every test function and every data row.
    void preparer_bateau();

    // Server with the 200 ms feed period. flux_rappel and flux_rappel_ecart build their own with
    // other settings.
    std::unique_ptr<ServeurTest> serveur;
    // Given to configurer_signalk_test together with CARTE and UUID. It lives as long as the test
    // object.
    QTemporaryDir dossier;
};

void TestSignalK::initTestCase()
{
    // The database comes first: the Signal K set-up and the server both come after it.
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_signalk"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    // Signal K settings are configured before the server exists. The server itself receives only
    // the feed settings.
    const QString signalk = base_test::configurer_signalk_test(dossier, CARTE, UUID);
    QVERIFY2(signalk.isEmpty(), qPrintable(signalk));
    ReglagesFlux flux;
    // A short period so the stream tests can wait a few periods in well under a second each.
    flux.periode = std::chrono::milliseconds(PERIODE_MS);
    serveur = std::make_unique<ServeurTest>(flux);
}

void TestSignalK::init()
{
    preparer_bateau();
    // Waits until the server's http object has no QWebSocket children left. Clients of the
    // previous test are then closed server-side too, and cannot add statements, timers or messages
    // to this one.
    QVERIFY(QTest::qWaitFor([this] { return serveur->http().findChildren<QWebSocket *>().isEmpty(); }, 10000));
}

void TestSignalK::cleanupTestCase()
{
    // Stops the server here, not at destruction. At destruction, dossier, declared after serveur,
    // would be destroyed before it.
    serveur.reset();
}

void TestSignalK::preparer_bateau()
{
    // BATEAU's inserts set no New_consigne, so every test starts with that column null for
    // circuits 1 to 3. ecriture and jetons compare against that null.
    const QString erreur = base_test::remplir_tables(BATEAU);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

void TestSignalK::carte_data()
{
    QTest::addColumn<QByteArray>("contenu");
    // fluides and chemins are the counts expected when the map is accepted.
    QTest::addColumn<QString>("refus"); // empty: accepted
    QTest::addColumn<int>("fluides");
    QTest::addColumn<int>("chemins");

    // A comment-only line, a blank line, leading spaces, a CRLF ending and a trailing comment are
    // all tolerated: one tank and one sensor path are counted.
    QTest::newRow("commentaires et blancs") << QByteArray("# x\n\n  reservoir 3 blackWater # cuve\r\ncapteur 1 a.b\n")
                                            << QString() << 1 << 1;
    // An empty map is accepted with nothing in it.
    QTest::newRow("vide") << QByteArray() << QString() << 0 << 0;
    // A refusal names the line: "cuve" on the second line gives "ligne 2 :". The whole map is
    // refused, so no counts are checked.
    QTest::newRow("mot inconnu") << QByteArray("reservoir 1 fuel\ncuve 2 fuel\n") << "ligne 2 :" << 0 << 0;
    QTest::newRow("mot manquant") << QByteArray("capteur 1\n") << "ligne 1 :" << 0 << 0;
    QTest::newRow("cle non entiere") << QByteArray("reservoir x fuel\n") << "ligne 1 : clé" << 0 << 0;
    QTest::newRow("cle nulle") << QByteArray("reservoir 0 fuel\n") << "ligne 1 : clé" << 0 << 0;
    QTest::newRow("fluide inconnu") << QByteArray("reservoir 1 water\n") << "ligne 1 : fluide inconnu" << 0 << 0;
    // Naming a tank twice is refused at its second line, even with another fluid.
    QTest::newRow("reservoir deux fois") << QByteArray("reservoir 1 fuel\nreservoir 1 gas\n") << "ligne 2 :" << 0 << 0;
    // A path needs at least two words and no '*'. It may not start in the service's own tidewell
    // branch or in notifications.
    QTest::newRow("chemin d'un mot") << QByteArray("capteur 1 temperature\n") << "ligne 1 : chemin" << 0 << 0;
    QTest::newRow("chemin avec *") << QByteArray("capteur 1 environment.*\n") << "ligne 1 : chemin" << 0 << 0;
    QTest::newRow("branche du service") << QByteArray("capteur 1 tidewell.x\n") << "ligne 1 : chemin" << 0 << 0;
    QTest::newRow("notifications") << QByteArray("capteur 1 notifications.x\n") << "ligne 1 : chemin" << 0 << 0;
    // A path can be given to only one sensor; the second claim is refused at its line.
    QTest::newRow("chemin pris deux fois") << QByteArray("capteur 1 a.b\ncapteur 2 a.b\n") << "ligne 2 : chemin déjà pris"
                                           << 0 << 0;
}

void TestSignalK::carte_exemple()
{
    // The example the package ships is one the service takes.
    const Resultat<CarteSignalK> carte = lire_carte_signalk(QStringLiteral(TIDEWELL_EXEMPLE_CARTE));
    // echec is read only when the map was refused, hence the empty string otherwise.
    QVERIFY2(carte, qPrintable(carte ? QString() : carte.echec()));
    QCOMPARE(carte->fluides.size(), 4);
    QCOMPARE(carte->chemins.size(), 5);
}

void TestSignalK::carte()
{
    QFETCH(QByteArray, contenu);
    QFETCH(QString, refus);
    QFETCH(int, fluides);
    QFETCH(int, chemins);
    QTemporaryDir ici;
    // Each row writes its own file in a fresh temporary directory, so the file name found in the
    // refusal is this row's.
    QFile fichier(ici.filePath(QStringLiteral("carte")));
    QVERIFY(fichier.open(QIODevice::WriteOnly));
    fichier.write(contenu);
    fichier.close();
    const Resultat<CarteSignalK> carte = lire_carte_signalk(fichier.fileName());
    if (!refus.isEmpty()) {
        QVERIFY(!carte);
        // The refusal must contain both the expected line text and the full file name.
        QVERIFY2(carte.echec().contains(refus) && carte.echec().contains(fichier.fileName()), qPrintable(carte.echec()));
        return;
    }
    QVERIFY2(carte, qPrintable(carte ? QString() : carte.echec()));
    QCOMPARE(carte->fluides.size(), fluides);
    QCOMPARE(carte->chemins.size(), chemins);
}

void TestSignalK::identite_du_navire_data()
{
    QTest::addColumn<QByteArray>("reglage");
    QTest::addColumn<QString>("uuid"); // empty: refused; "*": derived

    // A bare uuid in upper case is accepted. It comes back lower-cased behind the
    // urn:mrn:signalk:uuid: prefix, equal to UUID.
    QTest::newRow("uuid seul") << QByteArray("5A1F2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B") << UUID;
    QTest::newRow("urn") << UUID.toLatin1() << UUID;
    // Refused like free text, although it has the same shape as an accepted uuid.
    QTest::newRow("version 1") << QByteArray("5a1f2b3c-4d5e-1f60-8a7b-9c0d1e2f3a4b") << QString();
    QTest::newRow("texte") << QByteArray("bateau") << QString();
    // qputenv with an empty value: configurer_signalk must then derive a uuid rather than refuse.
    QTest::newRow("absent") << QByteArray() << QStringLiteral("*");
}

void TestSignalK::identite_du_navire()
{
    QFETCH(QByteArray, reglage);
    QFETCH(QString, uuid);
    // Restores the fixed UUID and reconfigures, even when a QVERIFY returns early, so later tests
    // still see "vessels." + UUID.
    const auto remettre = qScopeGuard([] {
        qputenv("TIDEWELL_SIGNALK_UUID", UUID.toLatin1());
        QVERIFY(configurer_signalk());
    });
    qputenv("TIDEWELL_SIGNALK_UUID", reglage);
    const Resultat<> reglages = configurer_signalk();
    if (uuid.isEmpty()) {
        QVERIFY(!reglages);
        // The refusal names the environment variable.
        QVERIFY2(reglages.echec().contains(QStringLiteral("TIDEWELL_SIGNALK_UUID")), qPrintable(reglages.echec()));
        return;
    }
    QVERIFY(reglages);
    if (uuid != QLatin1StringView("*")) {
        QCOMPARE(reglages_signalk().uuid, uuid);
        return;
    }
    // Derived: the form the standard requires, and the same at each start.
    const QString derive = reglages_signalk().uuid;
    // The URN prefix, then lower-case hex with version digit 4 and variant digit 8, 9, a or b.
    QVERIFY2(QRegularExpression(QStringLiteral("^urn:mrn:signalk:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                               "[0-9a-f]{12}$"))
                 .match(derive)
                 .hasMatch(),
             qPrintable(derive));
    // Configuring again must give the same uuid, so the derivation does not change from one start
    // to the next.
    QVERIFY(configurer_signalk());
    QCOMPARE(reglages_signalk().uuid, derive);
}

void TestSignalK::valeurs_du_modele_data()
{
    QTest::addColumn<QString>("chemin"); // under the vessel
    QTest::addColumn<QJsonValue>("valeur"); // of the leaf; undefined: no such path

    QTest::newRow("nom") << "electrical.switches.1.name" << QJsonValue(QStringLiteral("Salon"));
    QTest::newRow("variateur allume") << "electrical.switches.1.state.value" << QJsonValue(true);
    // Circuit 1's setpoint of 40 % becomes the ratio 0.4.
    QTest::newRow("niveau de variation") << "electrical.switches.1.dimmingLevel.value" << QJsonValue(0.4);
    QTest::newRow("courant du circuit") << "electrical.switches.1.current.value" << QJsonValue(1.25);
    QTest::newRow("interrupteur allume") << "electrical.switches.2.state.value" << QJsonValue(true);
    // Circuit 2 has no dimmer: the dimmingLevel node is absent, not null.
    QTest::newRow("pas de variation sans variateur") << "electrical.switches.2.dimmingLevel" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("eteint") << "electrical.switches.3.state.value" << QJsonValue(false);
    // Circuit 3 has NULL Tension, so it has no voltage node.
    QTest::newRow("tension non mesuree") << "electrical.switches.3.voltage" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("tension batterie") << "electrical.batteries.1.voltage.value" << QJsonValue(12.9);
    QTest::newRow("courant batterie") << "electrical.batteries.1.current.value" << QJsonValue(-3.5);
    // 21.5 °C + 273.15 = 294.65 K.
    QTest::newRow("kelvins") << "electrical.batteries.1.temperature.value" << QJsonValue(294.65);
    // Percentages become ratios: 49.6 gives 0.496 and 95 gives 0.95.
    QTest::newRow("charge en rapport") << "electrical.batteries.1.capacity.stateOfCharge.value" << QJsonValue(0.496);
    QTest::newRow("sante en rapport") << "electrical.batteries.1.capacity.stateOfHealth.value" << QJsonValue(0.95);
    // Autonomie 2.5 becomes 2.5 × 3600 = 9000.
    QTest::newRow("autonomie en secondes") << "electrical.batteries.1.capacity.timeRemaining.value" << QJsonValue(9000);
    // Tank 2 is named fuel by the map. Its level of 25.5 becomes 0.255, and its capacity of 350
    // becomes 0.35, i.e. divided by 1000.
    QTest::newRow("reservoir nomme") << "tanks.fuel.2.currentLevel.value" << QJsonValue(0.255);
    QTest::newRow("m3") << "tanks.fuel.2.capacity.value" << QJsonValue(0.35);
    // Tank 1 is absent from the map, so it stays in the service's branch with 400 → 0.4.
    QTest::newRow("reservoir non nomme") << "tidewell.tanks.1.capacity.value" << QJsonValue(0.4);
    // The name "Eau" is not turned into a standard fluid path.
    QTest::newRow("rien de devine") << "tanks.freshWater" << QJsonValue(QJsonValue::Undefined);
    // 18.87228 °C + 273.15 = 292.02228 K, at the path the map gives sensor 1.
    QTest::newRow("capteur du bus") << "propulsion.port.coolantTemperature.value" << QJsonValue(292.02228);
    // Entrees '130312:2' matches the TB_Nmea2000 row with Pgn 130312 and Field 2. That row's
    // Date_maj becomes the leaf's timestamp, in UTC with milliseconds.
    QTest::newRow("date du bus") << "propulsion.port.coolantTemperature.timestamp"
                                 << QJsonValue(QStringLiteral("2026-03-04T05:06:07.000Z"));
    // 3.2 bar × 100000 = 320000 Pa.
    QTest::newRow("pascals") << "propulsion.port.oilPressure.value" << QJsonValue(320000);
    // "xyz" has no conversion, so the raw 7 stays under tidewell.sensors. The unit is given as a
    // separate text leaf beside it.
    QTest::newRow("unite sans conversion") << "tidewell.sensors.3.reading.value" << QJsonValue(7);
    QTest::newRow("son unite") << "tidewell.sensors.3.unit.value" << QJsonValue(QStringLiteral("xyz"));
    QTest::newRow("son nom") << "tidewell.sensors.3.name" << QJsonValue(QStringLiteral("Compteur"));
    // Named by the map, but its unit cannot be made SI: not on a standard path.
    QTest::newRow("chemin sans conversion") << "environment.inside.bilge" << QJsonValue(QJsonValue::Undefined);
    // Sensor 4 keeps its raw 12 in the service's branch, not at the map's path.
    QTest::newRow("reste chez nous") << "tidewell.sensors.4.reading.value" << QJsonValue(12);
    // Event 1 is an alarm source whose Etat_test is set: state alarm, methods visual and sound,
    // and the event's name as message.
    QTest::newRow("alarme levee") << "notifications.tidewell.1.value"
                                  << QJsonValue(QJsonObject{{QStringLiteral("state"), QStringLiteral("alarm")},
                                                            {QStringLiteral("method"), QJsonArray{QStringLiteral("visual"),
                                                                                                  QStringLiteral("sound")}},
                                                            {QStringLiteral("message"), QStringLiteral("Eau dans la cale")}});
    // Event 2 is an alarm source whose Etat_test is clear: still present, with state normal.
    QTest::newRow("alarme retombee") << "notifications.tidewell.2.value.state" << QJsonValue(QStringLiteral("normal"));
    // Event 3 is no alarm source, so it has no notification at all.
    QTest::newRow("pas une alarme") << "notifications.tidewell.3" << QJsonValue(QJsonValue::Undefined);
}

void TestSignalK::valeurs_du_modele()
{
    QFETCH(QString, chemin);
    QFETCH(QJsonValue, valeur);
    // Each row fetches the whole model again through the trailing-slash form.
    const ReponseHttp reponse = serveur->requete("GET", "/signalk/v1/api/");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("application/json"));
    const QJsonObject modele = reponse.json();
    // "self" points at the vessel key, which is the uuid itself.
    QCOMPARE(modele.value(QStringLiteral("self")).toString(), QStringLiteral("vessels.") + UUID);
    const QJsonObject navire = a(modele, QStringLiteral("vessels.") + UUID).toObject();
    QCOMPARE(navire.value(QStringLiteral("uuid")).toString(), UUID);
    QCOMPARE(a(navire, chemin), valeur);
    if (chemin.endsWith(QLatin1StringView(".value"))) {
        // chopped(6) drops ".value". The remaining leaf must carry the source and a UTC timestamp.
        const QJsonObject feuille = a(navire, chemin.chopped(6)).toObject();
        QCOMPARE(feuille.value(QStringLiteral("$source")).toString(), QStringLiteral("tidewell_api"));
        QVERIFY(feuille.value(QStringLiteral("timestamp")).toString().endsWith(QLatin1Char('Z')));
        QVERIFY(modele.value(QStringLiteral("sources")).toObject().contains(QStringLiteral("tidewell_api")));
    }
}

void TestSignalK::parties_du_modele_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<int>("statut");
    QTest::addColumn<QByteArray>("corps"); // exact; empty: not compared

    // A path down to one member returns that JSON value bare: a number, a boolean or a quoted
    // string.
    QTest::newRow("une valeur seule") << QByteArray("/signalk/v1/api/vessels/self/electrical/batteries/1/voltage/value")
                                      << 200 << QByteArray("12.9");
    QTest::newRow("par l'uuid") << "/signalk/v1/api/vessels/" + UUID.toLatin1() + "/electrical/switches/3/state/value"
                                << 200 << QByteArray("false");
    QTest::newRow("un nom") << QByteArray("/signalk/v1/api/vessels/self/electrical/switches/2/name") << 200
                            << QByteArray("\"Pompe\"");
    QTest::newRow("la version") << QByteArray("/signalk/v1/api/version") << 200 << QByteArray("\"1.7.0\"");
    // Without the trailing slash the root document comes back. Its body is not compared; its
    // version is checked below.
    QTest::newRow("sans barre finale") << QByteArray("/signalk/v1/api") << 200 << QByteArray();
    QTest::newRow("chemin inconnu") << QByteArray("/signalk/v1/api/vessels/self/electrical/inverters") << 404
                                    << QByteArray();
    // A path continuing below a leaf is unknown, even though the leaf exists.
    QTest::newRow("sous une valeur") << QByteArray("/signalk/v1/api/vessels/self/electrical/switches/2/name/x") << 404
                                     << QByteArray();
    // Only "self" and this vessel's uuid name a vessel.
    QTest::newRow("autre navire") << QByteArray("/signalk/v1/api/vessels/other") << 404 << QByteArray();
}

void TestSignalK::parties_du_modele()
{
    QFETCH(QByteArray, cible);
    QFETCH(int, statut);
    QFETCH(QByteArray, corps);
    const ReponseHttp reponse = serveur->requete("GET", cible);
    QCOMPARE(reponse.statut, statut);
    if (!corps.isEmpty())
        QCOMPARE(reponse.corps, corps);
    // Every 404 of the model carries the same JSON message.
    if (statut == 404)
        QCOMPARE(reponse.json().value(QStringLiteral("message")).toString(), QStringLiteral("chemin Signal K inconnu"));
    if (cible == "/signalk/v1/api")
        QCOMPARE(reponse.json().value(QStringLiteral("version")).toString(), QStringLiteral("1.7.0"));
}

void TestSignalK::decouverte_data()
{
    QTest::addColumn<QByteArray>("hote");
    QTest::addColumn<int>("statut");

    QTest::newRow("nom et port") << QByteArray("bateau.local:8080") << 200;
    QTest::newRow("adresse IPv6") << QByteArray("[fe80::1]:8080") << 200;
    QTest::newRow("guillemet") << QByteArray("a\"b") << 400;
    QTest::newRow("chemin") << QByteArray("a/b") << 400;
}

void TestSignalK::decouverte()
{
    QFETCH(QByteArray, hote);
    QFETCH(int, statut);
    // A request of its own: the test client writes Host itself.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, serveur->port());
    QVERIFY(socket.waitForConnected(5000));
    // A bare HTTP/1.1 request whose only header is the Host under test.
    socket.write("GET /signalk HTTP/1.1\r\nHost: " + hote + "\r\n\r\n");
    QByteArray recu;
    ReponseHttp reponse;
    // Reads until lire_reponse_http reports a complete response with a positive count.
    QVERIFY(QTest::qWaitFor([&] {
        recu += socket.readAll();
        return lire_reponse_http(recu, false, reponse) > 0;
    }, 10000));
    // A quote or a slash in Host is refused with 400. Accepted values, the bracketed IPv6 form
    // included, appear verbatim in both endpoint URLs.
    QCOMPARE(reponse.statut, statut);
    if (statut != 200)
        return;
    const QJsonObject document = reponse.json();
    QCOMPARE(a(document, QStringLiteral("endpoints.v1.version")).toString(), QStringLiteral("1.7.0"));
    QCOMPARE(a(document, QStringLiteral("endpoints.v1.signalk-http")).toString(),
             QStringLiteral("http://%1/signalk/v1/api/").arg(QString::fromLatin1(hote)));
    QCOMPARE(a(document, QStringLiteral("endpoints.v1.signalk-ws")).toString(),
             QStringLiteral("ws://%1/signalk/v1/stream").arg(QString::fromLatin1(hote)));
    QCOMPARE(a(document, QStringLiteral("server.id")).toString(), QStringLiteral("tidewell_api"));
}

void TestSignalK::ecriture_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QByteArray>("corps");
    QTest::addColumn<int>("statut");
    QTest::addColumn<QVariant>("consigne"); // New_consigne of circuit 1 afterwards

    const QByteArray etat = "/signalk/v1/api/vessels/self/electrical/switches/1/state";
    const QByteArray variation = "/signalk/v1/api/vessels/self/electrical/switches/1/dimmingLevel";
    // On writes 100 and off writes 0 to New_consigne of circuit 1.
    QTest::newRow("allumer") << etat << QByteArray(R"({"value": true})") << 200 << QVariant(100);
    QTest::newRow("eteindre") << etat << QByteArray(R"({"value": false})") << 200 << QVariant(0);
    QTest::newRow("par l'uuid") << "/signalk/v1/api/vessels/" + UUID.toLatin1() + "/electrical/switches/1/state"
                                << QByteArray(R"({"value": true})") << 200 << QVariant(100);
    // The ratio is scaled by 100 and rounded to nearest with halves up: 0.374 → 37.4 → 37, and
    // 0.375 → 37.5 → 38.
    QTest::newRow("variation arrondie") << variation << QByteArray(R"({"value": 0.374})") << 200 << QVariant(37);
    QTest::newRow("variation au demi") << variation << QByteArray(R"({"value": 0.375})") << 200 << QVariant(38);
    QTest::newRow("variation pleine") << variation << QByteArray(R"({"value": 1})") << 200 << QVariant(100);
    // State takes JSON booleans only: "on" and 1 are refused.
    QTest::newRow("etat en texte") << etat << QByteArray(R"({"value": "on"})") << 400 << QVariant();
    QTest::newRow("etat en nombre") << etat << QByteArray(R"({"value": 1})") << 400 << QVariant();
    // Dimming outside 0 to 1 is refused.
    QTest::newRow("variation au-dela") << variation << QByteArray(R"({"value": 1.5})") << 400 << QVariant();
    QTest::newRow("variation negative") << variation << QByteArray(R"({"value": -0.1})") << 400 << QVariant();
    QTest::newRow("sans value") << etat << QByteArray(R"({"valeur": true})") << 400 << QVariant();
    QTest::newRow("pas du JSON") << etat << QByteArray("true") << 400 << QVariant();
    QTest::newRow("circuit inconnu") << QByteArray("/signalk/v1/api/vessels/self/electrical/switches/9/state")
                                     << QByteArray(R"({"value": true})") << 404 << QVariant();
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would be 1, an existing circuit, so the 404 shows
    // the key is kept whole.
    QTest::newRow("cle au-dela de 32 bits")
        << QByteArray("/signalk/v1/api/vessels/self/electrical/switches/4294967297/state")
        << QByteArray(R"({"value": true})") << 404 << QVariant();
    // A battery's voltage cannot be written: 405 with an Allow header.
    QTest::newRow("chemin non modifiable") << QByteArray("/signalk/v1/api/vessels/self/electrical/batteries/1/voltage")
                                           << QByteArray(R"({"value": 1})") << 405 << QVariant();
    // Another vessel's path gets 405, not 404.
    QTest::newRow("autre navire") << QByteArray("/signalk/v1/api/vessels/autre/electrical/switches/1/state")
                                  << QByteArray(R"({"value": true})") << 405 << QVariant();
    // The path first, whatever the body.
    QTest::newRow("non modifiable, corps illisible")
        << QByteArray("/signalk/v1/api/vessels/self/electrical/batteries/1/voltage") << QByteArray("{") << 405
        << QVariant();
}

void TestSignalK::ecriture()
{
    QFETCH(QByteArray, cible);
    QFETCH(QByteArray, corps);
    QFETCH(int, statut);
    QFETCH(QVariant, consigne);
    // Every answer, success or not, is a request state: COMPLETED, with the HTTP status repeated
    // as statusCode and a requestId.
    const ReponseHttp reponse = serveur->requete("PUT", cible, corps);
    QCOMPARE(reponse.statut, statut);
    const QJsonObject etat = reponse.json();
    QCOMPARE(etat.value(QStringLiteral("state")).toString(), QStringLiteral("COMPLETED"));
    QCOMPARE(etat.value(QStringLiteral("statusCode")).toInt(), statut);
    QVERIFY(!etat.value(QStringLiteral("requestId")).toString().isEmpty());
    // A message is present exactly when the write failed.
    QCOMPARE(etat.contains(QStringLiteral("message")), statut != 200);
    // Allow reads "GET, HEAD" only on a 405. Elsewhere entete gives an empty array.
    QCOMPARE(reponse.entete("Allow"), statut == 405 ? QByteArray("GET, HEAD") : QByteArray());
    const QVariant ecrite = base_test::valeur(QStringLiteral("SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire=1"));
    // A null column is read back as an invalid QVariant, to compare with rows that expect no
    // write.
    QCOMPARE(ecrite.isNull() ? QVariant() : QVariant(ecrite.toInt()), consigne);
    // The acquisition software is asked to apply it, and only then.
    QCOMPARE(base_test::lignes_systeme().contains(QStringLiteral("Synchro=1")), statut == 200);
}

void TestSignalK::message_client_data()
{
    QTest::addColumn<QByteArray>("texte");
    QTest::addColumn<QString>("refus");   // empty: accepted
    QTest::addColumn<int>("abonnements"); // taken
    QTest::addColumn<int>("desabonnements");
    QTest::addColumn<bool>("ecriture");
    QTest::addColumn<QString>("ecartee"); // why an entry was left out; empty: none was, or silently

    // An empty object is a valid message with nothing to do.
    QTest::newRow("vivant") << QByteArray("{}") << QString() << 0 << 0 << false << QString();
    // The first entry leaves policy and period unset, and the end of message_client checks their
    // defaults. The second sets all three.
    QTest::newRow("abonner") << QByteArray(R"({"context": "vessels.self", "subscribe": [{"path": "electrical.*"},
        {"path": "tanks", "period": 5000, "policy": "fixed", "minPeriod": 100}]})") << QString() << 2 << 0 << false
                             << QString();
    // Without a context the entry is still taken.
    QTest::newRow("sans contexte") << QByteArray(R"({"subscribe": [{"path": "*"}]})") << QString() << 1 << 0 << false
                                   << QString();
    QTest::newRow("par l'uuid") << "{\"context\": \"vessels." + UUID.toLatin1() + "\", \"subscribe\": [{\"path\": \"*\"}]}"
                                << QString() << 1 << 0 << false << QString();
    // Another vessel's context: the message is accepted but its entries are not taken, and not
    // reported as left out.
    QTest::newRow("autre navire") << QByteArray(R"({"context": "vessels.urn:mrn:imo:mmsi:227000000",
        "subscribe": [{"path": "*"}]})") << QString() << 0 << 0 << false << QString();
    QTest::newRow("desabonner") << QByteArray(R"({"context": "*", "unsubscribe": [{"path": "*"}]})") << QString() << 0
                                << 1 << false << QString();
    QTest::newRow("put") << QByteArray(R"({"context": "vessels.self", "requestId": "a1",
        "put": {"path": "electrical.switches.1.state", "value": true}})") << QString() << 0 << 0 << true << QString();
    // A put without requestId or without value refuses the whole message. The refusal names the
    // missing member.
    QTest::newRow("put sans requestId") << QByteArray(R"({"put": {"path": "a.b", "value": 1}})") << "requestId" << 0 << 0
                                        << false << QString();
    QTest::newRow("put sans valeur") << QByteArray(R"({"requestId": "a", "put": {"path": "a.b"}})") << "value" << 0 << 0
                                     << false << QString();
    // An entry that cannot be used is left out, the message's others taken.
    QTest::newRow("politique inconnue")
        << QByteArray(R"({"subscribe": [{"path": "*", "policy": "often"}, {"path": "tanks"}]})") << QString() << 1 << 0
        << false << "policy";
    // The period must be an integer of milliseconds above a minimum that 10 ms falls below. Such
    // an entry is left out, with "period" among the reasons.
    QTest::newRow("periode trop courte") << QByteArray(R"({"subscribe": [{"path": "*", "period": 10}]})") << QString()
                                         << 0 << 0 << false << "period";
    QTest::newRow("periode non entiere") << QByteArray(R"({"subscribe": [{"path": "*", "period": 1000.5}]})")
                                         << QString() << 0 << 0 << false << "period";
    // A NUL in the path leaves that entry out; the tanks entry beside it is still taken.
    QTest::newRow("chemin avec caractere de controle")
        << QByteArray(R"({"subscribe": [{"path": "electrical\u00005"}, {"path": "tanks"}]})") << QString() << 1 << 0
        << false << "path";
    // 257 'a's, one over the 256-character limit named in the reason.
    QTest::newRow("chemin trop long")
        << (R"({"subscribe": [{"path": ")" + QByteArray(257, 'a') + R"("}]})") << QString() << 0 << 0 << false
        << "256 caract";
    // A number as path is left out like a bad string.
    QTest::newRow("chemin non texte") << QByteArray(R"({"subscribe": [{"path": 5}, {"path": "tanks"}]})") << QString()
                                      << 1 << 0 << false << "path";
    // No path, or the root's values ("" in Signal K), which this server
    // has none of: left out without a word, as Signal K servers do.
    QTest::newRow("entree sans chemin") << QByteArray(R"({"subscribe": [{"period": 1000}, {"path": "tanks"}]})")
                                        << QString() << 1 << 0 << false << QString();
    // Freeboard-SK's first message: every vessel ("vessels.*" takes this
    // one), the root first.
    QTest::newRow("freeboard") << QByteArray(R"({"context": "vessels.*", "subscribe": [
        {"path": "", "period": 1000, "policy": "fixed"}, {"path": "name", "period": 1000, "policy": "fixed"},
        {"path": "navigation.*", "period": 1000, "policy": "fixed"}]})") << QString() << 2 << 0 << false << QString();
    // "self" alone is taken like vessels.self.
    QTest::newRow("contexte self") << QByteArray(R"({"context": "self", "subscribe": [{"path": "*"}]})") << QString()
                                   << 1 << 0 << false << QString();
    // A pattern context that covers this vessel's URN is taken.
    QTest::newRow("contexte par motif")
        << QByteArray(R"({"context": "vessels.urn:mrn:signalk:uuid:*", "subscribe": [{"path": "*"}]})") << QString()
        << 1 << 0 << false << QString();
    // A context of another kind, atons.*, takes nothing and reports nothing.
    QTest::newRow("autre genre de contexte") << QByteArray(R"({"context": "atons.*", "subscribe": [{"path": "*"}]})")
                                             << QString() << 0 << 0 << false << QString();
    // A subscribe that is not an array, or a message that is not an object, refuses the whole
    // message.
    QTest::newRow("subscribe non tableau") << QByteArray(R"({"subscribe": {"path": "*"}})") << "tableau" << 0 << 0
                                           << false << QString();
    QTest::newRow("pas un objet") << QByteArray("[1]") << "objet" << 0 << 0 << false << QString();
}

void TestSignalK::message_client()
{
    QFETCH(QByteArray, texte);
    QFETCH(QString, refus);
    QFETCH(int, abonnements);
    QFETCH(int, desabonnements);
    QFETCH(bool, ecriture);
    QFETCH(QString, ecartee);
    // Parsing only: no server or socket is involved.
    const Resultat<MessageClientSk> message = lire_message_sk(QString::fromUtf8(texte));
    if (!refus.isEmpty()) {
        QVERIFY(!message);
        QVERIFY2(message.echec().contains(refus), qPrintable(message.echec()));
        return;
    }
    QVERIFY2(message, qPrintable(message ? QString() : message.echec()));
    QCOMPARE(message->abonner.size(), abonnements);
    QCOMPARE(message->desabonner.size(), desabonnements);
    QCOMPARE(message->idRequete.has_value(), ecriture);
    // ecartees is empty exactly when the row expects no reason. contains with an empty string is
    // always true, so the next check bites only when a reason is expected.
    QCOMPARE(message->ecartees.isEmpty(), ecartee.isEmpty());
    QVERIFY2(message->ecartees.join(QLatin1Char(' ')).contains(ecartee), qPrintable(message->ecartees.join(' ')));
    // Only the "abonner" row has two entries with electrical.* first; freeboard starts with
    // "name". There the unset policy and period default to ideal and 1000 ms, while minPeriod 100
    // is kept.
    if (abonnements == 2 && message->abonner[0].motif == QLatin1StringView("electrical.*")) {
        QCOMPARE(message->abonner[0].politique, PolitiqueSk::Ideal);
        QCOMPARE(message->abonner[0].periodeMs, 1000);
        QCOMPARE(message->abonner[1].politique, PolitiqueSk::Fixed);
        QCOMPARE(message->abonner[1].periodeMs, 5000);
        QCOMPARE(message->abonner[1].periodeMinMs, 100);
    }
}

void TestSignalK::motifs_data()
{
    QTest::addColumn<QString>("motif");
    QTest::addColumn<QString>("chemin");
    QTest::addColumn<bool>("pris");

    // Every row but one matches patterns against this battery voltage path.
    const QString tension = QStringLiteral("electrical.batteries.1.voltage");
    QTest::newRow("tout") << "*" << tension << true;
    QTest::newRow("exact") << tension << tension << true;
    // A pattern made of whole leading words takes every path below it. A partial word does not.
    QTest::newRow("branche") << "electrical" << tension << true;
    QTest::newRow("debut de mot") << "electrical.batt" << tension << false;
    // A star may span several words: here it covers "batteries.1".
    QTest::newRow("etoile au milieu") << "electrical.*.voltage" << tension << true;
    QTest::newRow("etoile, autre feuille") << "electrical.*.current" << tension << false;
    // The X in the pattern must not match the dot in the path.
    QTest::newRow("point litteral") << "electricalXbatteries" << "electrical.batteries" << false;
    QTest::newRow("autre branche") << "tanks.*" << tension << false;
    QTest::newRow("etoiles de suite") << "electrical.**.voltage" << tension << true;
    QTest::newRow("etoile en tete") << "*.voltage" << tension << true;
    // A star may match nothing at the end.
    QTest::newRow("etoile vide") << "electrical.batteries.1.voltage*" << tension << true;
    QTest::newRow("branche par etoile") << "electrical.*" << tension << true;
    // A trailing dot leaves a word to match that the path does not have.
    QTest::newRow("point final absent") << "electrical.batteries.1." << tension << false;
    // Many stars and a last character the path lacks: an expression engine
    // that backtracks tries every way to share the path among the stars.
    QTest::newRow("etoiles en nombre") << QString(QStringLiteral("*e").repeated(100) + QStringLiteral("*z")) << tension
                                       << false;
    // "*e*e*e*e" needs four e's in order. The path has five: two in electrical, two in batteries
    // and one in voltage.
    QTest::newRow("etoiles en nombre, pris") << QString(QStringLiteral("*e").repeated(3) + QStringLiteral("*e"))
                                             << tension << true;
}

void TestSignalK::motifs()
{
    QFETCH(QString, motif);
    QFETCH(QString, chemin);
    QFETCH(bool, pris);
    // Goes through lire_message_sk, so the pattern is built exactly as a client's subscription
    // would be.
    const QByteArray texte = QJsonDocument(QJsonObject{{QStringLiteral("subscribe"),
                                                        QJsonArray{QJsonObject{{QStringLiteral("path"), motif}}}}})
                                 .toJson();
    const Resultat<MessageClientSk> message = lire_message_sk(QString::fromUtf8(texte));
    QVERIFY(message && message->abonner.size() == 1);
    QCOMPARE(correspond(message->abonner[0], chemin), pris);
}

void TestSignalK::flux_valeurs_puis_changements()
{
    // The default query, subscribe=self, sends everything.
    ClientSk client(serveur->port());
    QVERIFY(client.ouvrir());
    // The hello comes before any delta.
    const QJsonObject hello = client.suivant();
    QCOMPARE(hello.value(QStringLiteral("name")).toString(), QStringLiteral("tidewell_api"));
    QCOMPARE(hello.value(QStringLiteral("version")).toString(), QStringLiteral("1.7.0"));
    QCOMPARE(hello.value(QStringLiteral("self")).toString(), QStringLiteral("vessels.") + UUID);
    QCOMPARE(hello.value(QStringLiteral("roles")).toArray(), (QJsonArray{QStringLiteral("master"), QStringLiteral("main")}));

    // First every value, each at its path as in the model.
    const QHash<QString, QJsonValue> premieres = client.valeurs(3 * PERIODE_MS);
    QCOMPARE(premieres.value(QStringLiteral("electrical.batteries.1.voltage")), QJsonValue(12.9));
    QCOMPARE(premieres.value(QStringLiteral("electrical.switches.1.name")), QJsonValue(QStringLiteral("Salon")));
    QCOMPARE(premieres.value(QStringLiteral("tanks.fuel.2.currentLevel")), QJsonValue(0.255));
    QCOMPARE(premieres.value(QStringLiteral("notifications.tidewell.1")).toObject().value(QStringLiteral("state")),
             QJsonValue(QStringLiteral("alarm")));
    QCOMPARE(premieres.size(), 34);

    // Then what changed only, with its context and source.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Batteries SET Tension=13.4 WHERE Cle_primaire=1"));
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Events SET Etat_test=0 WHERE Cle_primaire=1"));
    // The first delta after the changes is read whole, to check its context, source and timestamp.
    QJsonObject delta = client.suivant();
    QCOMPARE(delta.value(QStringLiteral("context")).toString(), QStringLiteral("vessels.") + UUID);
    const QJsonObject maj = delta.value(QStringLiteral("updates")).toArray().first().toObject();
    QCOMPARE(maj.value(QStringLiteral("$source")).toString(), QStringLiteral("tidewell_api"));
    QVERIFY(maj.value(QStringLiteral("timestamp")).toString().endsWith(QLatin1Char('Z')));
    // The changes may spread over several deltas and periods. The rest is gathered for four
    // periods and merged with the first delta.
    QHash<QString, QJsonValue> changees = client.valeurs(4 * PERIODE_MS);
    for (const QJsonValue &v : maj.value(QStringLiteral("values")).toArray())
        changees.insert(v[QStringLiteral("path")].toString(), v[QStringLiteral("value")]);
    // Exactly the two changed paths. Any unchanged value sent again would fail here.
    QCOMPARE(changees.keys().size(), 2);
    QCOMPARE(changees.value(QStringLiteral("electrical.batteries.1.voltage")), QJsonValue(13.4));
    QCOMPARE(changees.value(QStringLiteral("notifications.tidewell.1")).toObject().value(QStringLiteral("state")),
             QJsonValue(QStringLiteral("normal")));
    // Nothing more while nothing changes.
    QVERIFY(client.valeurs(3 * PERIODE_MS).isEmpty());
}

void TestSignalK::flux_politique_fixe_et_desabonnement()
{
    // subscribe=none: only the hello comes until the client subscribes.
    ClientSk client(serveur->port(), QStringLiteral("subscribe=none"));
    QVERIFY(client.ouvrir());
    QVERIFY(client.suivant().contains(QStringLiteral("roles")));
    QVERIFY(client.valeurs(3 * PERIODE_MS).isEmpty());

    // Fixed policy with a 300 ms period on one path.
    client.envoyer({{QStringLiteral("context"), QStringLiteral("vessels.self")},
                    {QStringLiteral("subscribe"),
                     QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("electrical.batteries.1.voltage")},
                                            {QStringLiteral("policy"), QStringLiteral("fixed")},
                                            {QStringLiteral("period"), 300}}}}});
    // The value at once, then again each period though it does not change.
    int deltas = 0;
    // Over 1600 ms: one at once, then one every 300 ms, about 1 + 5 = 6.
    const QHash<QString, QJsonValue> vues = client.valeurs(1600, &deltas);
    QCOMPARE(vues.keys(), QStringList{QStringLiteral("electrical.batteries.1.voltage")});
    // About 6; a loaded machine may fire the timer late, never early.
    QVERIFY2(deltas >= 3 && deltas <= 7, qPrintable(QString::number(deltas)));

    // A "*" path with context "*" drops every subscription.
    client.envoyer({{QStringLiteral("context"), QStringLiteral("*")},
                    {QStringLiteral("unsubscribe"), QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("*")}}}}});
    // Gives the unsubscribe a period to apply, then drains what was already sent. Only what comes
    // after the change counts.
    QTest::qWait(PERIODE_MS);
    (void)client.valeurs(0);
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Batteries SET Tension=13.4 WHERE Cle_primaire=1"));
    // The voltage changes, yet nothing comes.
    QVERIFY(client.valeurs(4 * PERIODE_MS).isEmpty());
}

void TestSignalK::flux_put()
{
    ClientSk client(serveur->port(), QStringLiteral("subscribe=none"));
    QVERIFY(client.ouvrir());
    (void)client.suivant();
    struct Cas
    {
        QJsonObject message;
        int statut;
    };
    // One request state per put, in order: 404 for an unknown circuit, 400 for a text state, and
    // 405 for a tank level that cannot be written.
    const QList<Cas> cas = {
        {put(QStringLiteral("a"), QStringLiteral("electrical.switches.3.state"), true), 200},
        {put(QStringLiteral("b"), QStringLiteral("electrical.switches.1.dimmingLevel"), 0.62), 200},
        {put(QStringLiteral("c"), QStringLiteral("electrical.switches.9.state"), true), 404},
        {put(QStringLiteral("d"), QStringLiteral("electrical.switches.1.state"), QStringLiteral("on")), 400},
        {put(QStringLiteral("e"), QStringLiteral("tanks.fuel.2.currentLevel"), 1), 405},
    };
    for (const Cas &un : cas) {
        client.envoyer(un.message);
        const QJsonObject etat = client.suivant();
        QCOMPARE(etat.value(QStringLiteral("requestId")), un.message.value(QStringLiteral("requestId")));
        QCOMPARE(etat.value(QStringLiteral("state")).toString(), QStringLiteral("COMPLETED"));
        QCOMPARE(etat.value(QStringLiteral("statusCode")).toInt(), un.statut);
    }
    // State true on circuit 3 wrote 100, and dimming 0.62 on circuit 1 wrote 62.
    QCOMPARE(base_test::valeur(QStringLiteral("SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire=3")).toInt(), 100);
    QCOMPARE(base_test::valeur(QStringLiteral("SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire=1")).toInt(), 62);

    // A message that cannot be read is answered, and the stream goes on.
    client.envoyer({{QStringLiteral("subscribe"), QStringLiteral("*")}});
    client.envoyer_binaire("\x01\x02");
    for (int i = 0; i < 2; ++i) {
        const QJsonObject refus = client.suivant();
        QCOMPARE(refus.value(QStringLiteral("statusCode")).toInt(), 400);
        QVERIFY(!refus.value(QStringLiteral("message")).toString().isEmpty());
        QVERIFY(!refus.contains(QStringLiteral("requestId")));
    }
    // A valid put after the refusals is still carried out.
    client.envoyer(put(QStringLiteral("f"), QStringLiteral("electrical.switches.2.state"), false));
    QCOMPARE(client.suivant().value(QStringLiteral("statusCode")).toInt(), 200);
}

void TestSignalK::flux_refuse_data()
{
    QTest::addColumn<QString>("requete");
    // The subscribe value must be "self" or "none" exactly: an unknown word or another case is
    // refused.
    QTest::newRow("mot inconnu") << QStringLiteral("subscribe=some");
    QTest::newRow("casse") << QStringLiteral("subscribe=SELF");
}

void TestSignalK::flux_refuse()
{
    QFETCH(QString, requete);
    ClientSk client(serveur->port(), requete);
    // The handshake completes, then the server closes with the policy-violation code.
    QVERIFY(client.ouvrir());
    QVERIFY(client.attendre_fermeture());
    QCOMPARE(client.code_fermeture(), int(QWebSocketProtocol::CloseCodePolicyViolated));
}

void TestSignalK::jetons()
{
    // One line per token: role, token, then a name. The tokens are tied to this local object;
    // compatibilite, further on, expects access open again.
    const JetonsTest jetons("lecture " + JETON_LECTURE + " tablette\ncommande " + JETON_COMMANDE + " barre\n");
    QVERIFY(jetons.actifs());

    // Discovery and the login status stay open; the login status tells a
    // token is needed, and whether the one presented opens anything.
    QCOMPARE(serveur->requete("GET", "/signalk").statut, 200);
    // Returns the JSON body on 200. Otherwise it returns {"statut": code}, so a status other than
    // 200 shows in the comparison.
    const auto etat = [this](const QByteArray &jeton) {
        const ReponseHttp reponse = serveur->requete(
            "GET", "/skServer/loginStatus", {},
            jeton.isEmpty() ? EntetesHttp{} : EntetesHttp{{"Authorization", "Bearer " + jeton}});
        return reponse.statut == 200 ? reponse.json() : QJsonObject{{QStringLiteral("statut"), reponse.statut}};
    };
    // Without a token: notLoggedIn, and authenticationRequired is now true.
    QCOMPARE(etat({}), (QJsonObject{{QStringLiteral("status"), QStringLiteral("notLoggedIn")},
                                   {QStringLiteral("readOnlyAccess"), false},
                                   {QStringLiteral("authenticationRequired"), true},
                                   {QStringLiteral("allowNewUserRegistration"), false},
                                   {QStringLiteral("allowDeviceAccessRequests"), false},
                                   {QStringLiteral("securityWasEnabled"), false}}));
    // An unknown token is treated like none.
    QCOMPARE(etat("inconnu-0123456789abcdefghijklmnopqrstuv").value(QStringLiteral("status")),
             QJsonValue(QStringLiteral("notLoggedIn")));
    QCOMPARE(etat(JETON_LECTURE).value(QStringLiteral("status")), QJsonValue(QStringLiteral("loggedIn")));
    QCOMPARE(etat(JETON_LECTURE).value(QStringLiteral("userLevel")), QJsonValue(QStringLiteral("readonly")));
    QCOMPARE(etat(JETON_COMMANDE).value(QStringLiteral("userLevel")), QJsonValue(QStringLiteral("readwrite")));
    // plugins and unit preferences need a token, though loginStatus does not.
    QCOMPARE(serveur->requete("GET", "/plugins").statut, 401);
    QCOMPARE(serveur->requete("GET", "/signalk/v1/unitpreferences/active").statut, 401);

    // The model needs a token, a switch "commande".
    QCOMPARE(serveur->requete("GET", "/signalk/v1/api/").statut, 401);
    QCOMPARE(serveur->requete("GET", "/signalk/v1/api/", {}, {{"Authorization", "Bearer " + JETON_LECTURE}}).statut, 200);
    const QByteArray cible = "/signalk/v1/api/vessels/self/electrical/switches/3/state";
    const QByteArray corps = R"({"value": true})";
    // The read token's PUT gets 403, and circuit 3's New_consigne stays null.
    QCOMPARE(serveur->requete("PUT", cible, corps, {{"Authorization", "Bearer " + JETON_LECTURE}}).statut, 403);
    QVERIFY(base_test::valeur(QStringLiteral("SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire=3")).isNull());
    QCOMPARE(serveur->requete("PUT", cible, corps, {{"Authorization", "Bearer " + JETON_COMMANDE}}).statut, 200);

    // A stream without a token: the handshake completes, then the server closes with the
    // policy-violation code.
    ClientSk sansJeton(serveur->port());
    QVERIFY(sansJeton.ouvrir());
    QVERIFY(sansJeton.attendre_fermeture());
    QCOMPARE(sansJeton.code_fermeture(), int(QWebSocketProtocol::CloseCodePolicyViolated));

    ClientSk lecteur(serveur->port(), QStringLiteral("subscribe=none"), "Bearer " + JETON_LECTURE);
    QVERIFY(lecteur.ouvrir());
    QVERIFY(lecteur.suivant().contains(QStringLiteral("roles")));
    // Over the stream, the read token's put is answered with 403 and nothing is written.
    lecteur.envoyer(put(QStringLiteral("x"), QStringLiteral("electrical.switches.2.state"), false));
    QCOMPARE(lecteur.suivant().value(QStringLiteral("statusCode")).toInt(), 403);
    QVERIFY(base_test::valeur(QStringLiteral("SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire=2")).isNull());

    ClientSk barre(serveur->port(), QStringLiteral("subscribe=none"), "Bearer " + JETON_COMMANDE);
    QVERIFY(barre.ouvrir());
    (void)barre.suivant();
    barre.envoyer(put(QStringLiteral("y"), QStringLiteral("electrical.switches.2.state"), false));
    // With the commande token the same put succeeds: circuit 2 off writes 0.
    QCOMPARE(barre.suivant().value(QStringLiteral("statusCode")).toInt(), 200);
    QCOMPARE(base_test::valeur(QStringLiteral("SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire=2")).toInt(), 0);
}

void TestSignalK::une_lecture_par_periode()
{
    // Statements over a few periods with one client, then with twenty.
    const auto compter = [this](int clients) {
        // The list belongs to the lambda, so returning destroys the clients and closes their
        // sockets. A client that cannot open ends the count with -1.
        std::vector<std::unique_ptr<ClientSk>> liste;
        for (int i = 0; i < clients; ++i) {
            liste.push_back(std::make_unique<ClientSk>(serveur->port()));
            if (!liste.back()->ouvrir())
                return qint64(-1);
        }
        // Lets the first burst of values pass before counting.
        QTest::qWait(3 * PERIODE_MS);
        const qint64 avant = base_test::questions_service();
        QTest::qWait(10 * PERIODE_MS);
        // Statements counted over ten periods, minus one.
        return base_test::questions_service() - avant - 1;
    };
    const qint64 un = compter(1);
    // The twenty clients must count against a server with no client of the earlier run left.
    QVERIFY(QTest::qWaitFor([this] { return serveur->http().findChildren<QWebSocket *>().isEmpty(); }, 10000));
    const qint64 vingt = compter(20);
    QVERIFY2(un > 0 && vingt > 0, qPrintable(QStringLiteral("%1 %2").arg(un).arg(vingt)));
    // Five subjects, one or two statements each, ten periods: the same count
    // within a period's worth whatever the number of clients.
    QVERIFY2(qAbs(vingt - un) <= 12, qPrintable(QStringLiteral("1 client: %1, 20 clients: %2").arg(un).arg(vingt)));
}

void TestSignalK::flux_abonnements_bornes()
{
    const auto entree = [](const QString &chemin, const QString &politique, int periode) {
        return QJsonObject{{QStringLiteral("path"), chemin}, {QStringLiteral("policy"), politique},
                           {QStringLiteral("period"), periode}};
    };
    const auto message = [](const QJsonArray &entrees) {
        return QJsonObject{{QStringLiteral("context"), QStringLiteral("vessels.self")},
                           {QStringLiteral("subscribe"), entrees}};
    };
    // The request states (refusals) among the messages that come within `delaiMs`.
    const auto refus = [](ClientSk &client, int delaiMs) {
        QList<QJsonObject> etats;
        for (QJsonObject m = client.suivant(delaiMs); !m.isEmpty(); m = client.suivant(delaiMs)) {
            if (m.contains(QStringLiteral("statusCode")))
                etats.append(m);
        }
        return etats;
    };
    ClientSk client(serveur->port(), QStringLiteral("subscribe=none"));
    QVERIFY(client.ouvrir());
    QVERIFY(client.suivant().contains(QStringLiteral("roles")));
    // Timers already on the server, so only those added by this client's subscriptions are
    // counted.
    const qsizetype minuteriesAvant = serveur->http().findChildren<QTimer *>().size();

    // The same entry a hundred times is one entry; with 62 others on four
    // periods that makes 63, under the cap: nothing is refused.
    QJsonArray pareilles;
    for (int i = 0; i < 100; ++i)
        pareilles.append(entree(QStringLiteral("electrical.batteries.1.voltage"), QStringLiteral("instant"), 1000));
    client.envoyer(message(pareilles));
    QJsonArray autres;
    for (int i = 0; i < 62; ++i)
        autres.append(entree(QStringLiteral("inconnu.%1").arg(i), QStringLiteral("fixed"), 1000 + 1000 * (i % 4)));
    client.envoyer(message(autres));
    // No request state within two periods: nothing was refused.
    QVERIFY(refus(client, 2 * PERIODE_MS).isEmpty());

    // A flood: the 64th entry is taken, the rest of every message refused
    // with the cap named, one request state per message.
    for (int m = 0; m < 200; ++m) {
        QJsonArray entrees;
        for (int i = 0; i < 20; ++i)
            entrees.append(entree(m == 0 && i == 0 ? QStringLiteral("electrical.batteries.1.current")
                                                   : QStringLiteral("electrical.batteries.1.temperature.%1.%2").arg(m).arg(i),
                                  m == 0 && i == 0 ? QStringLiteral("instant") : QStringLiteral("ideal"), 100 + 100 * i));
        client.envoyer(message(entrees));
    }
    // Collected until 2 s pass without a message.
    const QList<QJsonObject> etats = refus(client, 2000);
    QCOMPARE(etats.size(), 200);
    for (const QJsonObject &etat : etats) {
        QCOMPARE(etat.value(QStringLiteral("statusCode")).toInt(), 400);
        QCOMPARE(etat.value(QStringLiteral("message")).toString(), QStringLiteral("64 abonnements au plus par connexion"));
    }

    // The server still answers, and holds one timer per distinct period of
    // the entries kept (the fixed ones' 1000 to 4000 ms), not one per entry.
    QCOMPARE(serveur->requete("GET", "/ping").statut, 200);
    // Timers added since the subscriptions began.
    const qsizetype minuteries = serveur->http().findChildren<QTimer *>().size() - minuteriesAvant;
    QVERIFY2(minuteries <= 4, qPrintable(QString::number(minuteries)));

    // The entries kept work: the first message's voltage comes as it changes.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Batteries SET Tension=13.7 WHERE Cle_primaire=1"));
    // The voltage comes from the instant entry in the first message, kept among the first 64.
    QVERIFY(QTest::qWaitFor([&] {
        return client.valeurs(PERIODE_MS).value(QStringLiteral("electrical.batteries.1.voltage")) == QJsonValue(13.7);
    }, 10000));
}

void TestSignalK::flux_put_journal_data()
{
    QTest::addColumn<QString>("chemin");
    QTest::addColumn<QString>("journal");
    // The path carries a newline followed by text shaped like a log line. It must come out as a
    // literal \n, so the log keeps one line.
    QTest::newRow("saut de ligne") << QStringLiteral("a\nÉcriture PUT faux 200 (admin)")
                                   << QStringLiteral("a\\nÉcriture PUT faux 200 (admin)");
    QTest::newRow("retour et tabulation") << QStringLiteral("a\r\tb") << QStringLiteral("a\\r\\tb");
    // A backslash is doubled, so a "\n" typed by the client stays apart from an escaped newline.
    QTest::newRow("barre oblique inverse") << QStringLiteral("a\\nb") << QStringLiteral("a\\\\nb");
    // Other control characters, ESC and DEL included, come out as \x and two hex digits.
    QTest::newRow("autres caracteres de controle") << QStringLiteral("a\x01\x1b[31mb\x7f")
                                                   << QStringLiteral("a\\x01\\x1b[31mb\\x7f");
}

void TestSignalK::flux_put_journal()
{
    // A put's path from the client is logged on one line, its control
    // characters escaped, so that it cannot forge another line.
    QFETCH(QString, chemin);
    QFETCH(QString, journal);
    ClientSk client(serveur->port(), QStringLiteral("subscribe=none"));
    QVERIFY(client.ouvrir());
    (void)client.suivant();
    // The capture starts before the put is sent, so the put's log line is caught.
    CaptureJournal capture;
    client.envoyer(put(QStringLiteral("j"), chemin, true));
    // Waiting for the answer ensures the put was handled before the log is read.
    QCOMPARE(client.suivant().value(QStringLiteral("requestId")).toString(), QStringLiteral("j"));
    QStringList lignes;
    for (const auto &[type, texte] : capture.messages()) {
        if (texte.startsWith(QStringLiteral("Écriture PUT")))
            lignes.append(texte);
    }
    QCOMPARE(lignes.size(), 1);
    // The log line holds the stream route, then the escaped path, then " : ".
    QVERIFY2(lignes[0].startsWith(QStringLiteral("Écriture PUT /signalk/v1/stream ") + journal + QStringLiteral(" : ")),
             qPrintable(lignes[0]));
    // Every character of the line is printable: none below 0x20, and no DEL.
    for (const QChar c : lignes[0])
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f, qPrintable(lignes[0]));
}

void TestSignalK::compatibilite_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QByteArray>("corps"); // exact; empty: checked below

    QTest::newRow("decouverte, barre finale") << QByteArray("/signalk/") << QByteArray();
    // Answers with nothing in them: an empty array for plugins and an empty object for resources.
    QTest::newRow("extensions") << QByteArray("/plugins") << QByteArray("[]");
    QTest::newRow("ressources") << QByteArray("/signalk/v2/api/resources") << QByteArray("{}");
    // Compact JSON with keys in alphabetical order. authenticationRequired is false here, with no
    // tokens in force.
    QTest::newRow("etat de connexion")
        << QByteArray("/skServer/loginStatus")
        << QByteArray(R"({"allowDeviceAccessRequests":false,"allowNewUserRegistration":false,)"
                      R"("authenticationRequired":false,"readOnlyAccess":false,"securityWasEnabled":false,)"
                      R"("status":"notLoggedIn"})");
    QTest::newRow("unites d'affichage") << QByteArray("/signalk/v1/unitpreferences/active") << QByteArray();
}

void TestSignalK::compatibilite()
{
    // What Signal K apps ask a server before they start, with access open.
    QFETCH(QByteArray, cible);
    QFETCH(QByteArray, corps);
    const ReponseHttp reponse = serveur->requete("GET", cible);
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("application/json"));
    if (!corps.isEmpty()) {
        QCOMPARE(reponse.corps, corps);
        return;
    }
    if (cible == "/signalk/") {
        // The same document as without the slash, its version semver.
        QCOMPARE(reponse.corps, serveur->requete("GET", "/signalk").corps);
        const QString version = a(reponse.json(), QStringLiteral("server.version")).toString();
        static const QRegularExpression semver(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
        QVERIFY2(semver.match(version).hasMatch(), qPrintable(version));
        return;
    }
    // The display units: one category for each unit the model's meta names.
    const QJsonObject categories = reponse.json().value(QStringLiteral("categories")).toObject();
    QSet<QString> unitesBase;
    for (const QJsonValue &categorie : categories) {
        unitesBase.insert(categorie[QStringLiteral("baseUnit")].toString());
        QVERIFY(!categorie[QStringLiteral("targetUnit")].toString().isEmpty());
    }
    QSet<QString> unitesModele;
    // Walks the whole model. A "meta" object that has units adds them; other objects are searched
    // deeper.
    const std::function<void(const QJsonObject &)> parcourir = [&](const QJsonObject &objet) {
        for (auto it = objet.begin(); it != objet.end(); ++it) {
            if (it.key() == QLatin1StringView("meta") && it->toObject().contains(QStringLiteral("units")))
                unitesModele.insert(it->toObject().value(QStringLiteral("units")).toString());
            else if (it->isObject())
                parcourir(it->toObject());
        }
    };
    parcourir(serveur->requete("GET", "/signalk/v1/api/").json());
    // Exactly these seven units. Text leaves and states have none.
    QCOMPARE(unitesModele, (QSet<QString>{QStringLiteral("V"), QStringLiteral("A"), QStringLiteral("K"),
                                          QStringLiteral("ratio"), QStringLiteral("s"), QStringLiteral("m3"),
                                          QStringLiteral("Pa")}));
    // Every unit used in the model has a category whose base unit it is.
    QVERIFY(unitesBase.contains(unitesModele));
}

void TestSignalK::meta_data()
{
    QTest::addColumn<QString>("chemin"); // under the vessel
    QTest::addColumn<QString>("unites"); // empty: none
    QTest::addColumn<QString>("description"); // empty: no leaf there, no meta
    QTest::addColumn<QString>("nomAffiche");
    QTest::addColumn<bool>("dansModele"); // the full model holds it too

    // displayName is the quantity then the element's name; named sensors use the sensor's name
    // alone.
    QTest::newRow("tension batterie") << "electrical.batteries.1.voltage" << "V"
                                      << "Voltage measured at or as close as possible to the device"
                                      << "Tension, Service" << true;
    QTest::newRow("courant batterie") << "electrical.batteries.1.current" << "A"
                                      << "Current flowing out (+ve) or in (-ve) to the device. Reversed for "
                                         "batteries (+ve = charging)." << "Courant, Service" << true;
    QTest::newRow("temperature batterie") << "electrical.batteries.1.temperature" << "K"
                                          << "Temperature measured within or on the device" << "Température, Service"
                                          << true;
    QTest::newRow("charge") << "electrical.batteries.1.capacity.stateOfCharge" << "ratio" << "State of charge, 1 = 100%"
                            << "Charge, Service" << true;
    QTest::newRow("autonomie") << "electrical.batteries.1.capacity.timeRemaining" << "s"
                               << "Time to discharge to discharge limit at current rate" << "Autonomie, Service"
                               << true;
    QTest::newRow("courant circuit") << "electrical.switches.1.current" << "A"
                                     << "Current flowing out (+ve) or in (-ve) to the device. Reversed for "
                                        "batteries (+ve = charging)." << "Courant, Salon" << true;
    // A state is a boolean, so it has no units.
    QTest::newRow("etat circuit") << "electrical.switches.2.state" << "" << "Whether the circuit is switched on"
                                  << "État, Pompe" << true;
    QTest::newRow("variation") << "electrical.switches.1.dimmingLevel" << "ratio"
                               << "Dimming level of the circuit, 1 = 100%" << "Variation, Salon" << true;
    QTest::newRow("niveau") << "tanks.fuel.2.currentLevel" << "ratio" << "Level of fluid in tank 0-100%"
                            << "Niveau, Gasoil" << true;
    QTest::newRow("capacite") << "tanks.fuel.2.capacity" << "m3" << "Total capacity" << "Capacité, Gasoil" << true;
    QTest::newRow("reservoir du service") << "tidewell.tanks.1.capacity" << "m3" << "Total capacity" << "Capacité, Eau"
                                          << true;
    QTest::newRow("capteur nomme") << "propulsion.port.coolantTemperature" << "K" << "Coolant temperature"
                                   << "Eau moteur" << true;
    QTest::newRow("pression") << "propulsion.port.oilPressure" << "Pa" << "Oil pressure" << "Huile" << true;
    QTest::newRow("lecture sans conversion") << "tidewell.sensors.3.reading" << "" << "Reading of the sensor"
                                             << "Compteur" << true;
    QTest::newRow("son unite") << "tidewell.sensors.3.unit" << "" << "Unit of the sensor's reading"
                               << "Unité, Compteur" << true;
    // Texts: no units; a name or a notification has no room for its meta
    // in the model, and has it all the same.
    QTest::newRow("nom batterie") << "electrical.batteries.1.name" << ""
                                  << "Unique ID of device (houseBattery, alternator, Generator, solar1, inverter, "
                                     "charger, combiner, etc.)" << "Nom, Service" << false;
    QTest::newRow("nom circuit") << "electrical.switches.3.name" << "" << "Name of the circuit" << "Nom, Pont" << false;
    QTest::newRow("nom reservoir") << "tanks.fuel.2.name" << ""
                                   << "The name of the tank. Useful if multiple tanks of a certain type are on board"
                                   << "Nom, Gasoil" << false;
    QTest::newRow("nom reservoir du service") << "tidewell.tanks.1.name" << ""
                                              << "The name of the tank. Useful if multiple tanks of a certain type "
                                                 "are on board" << "Nom, Eau" << false;
    QTest::newRow("nom capteur") << "tidewell.sensors.3.name" << "" << "Name of the sensor" << "Nom, Compteur" << false;
    QTest::newRow("alarme levee") << "notifications.tidewell.1" << ""
                                  << "Alarm event of the installation: Eau dans la cale" << "Eau dans la cale" << false;
    QTest::newRow("alarme au repos") << "notifications.tidewell.2" << "" << "Alarm event of the installation: Quai"
                                     << "Quai" << false;
    // Nothing there, or no leaf: 404.
    QTest::newRow("chemin inconnu") << "electrical.batteries.1.inconnu" << "" << "" << "" << false;
    QTest::newRow("element inconnu") << "electrical.batteries.9.name" << "" << "" << "" << false;
    QTest::newRow("evenement sans alarme") << "notifications.tidewell.3" << "" << "" << "" << false;
    QTest::newRow("branche") << "electrical.batteries.1" << "" << "" << "" << false;
}

void TestSignalK::meta()
{
    // A path's meta over HTTP, with or without the final slash
    // Instrumentpanel puts, and one of its members; in the full model where
    // the schema leaves room for it.
    QFETCH(QString, chemin);
    QFETCH(QString, unites);
    QFETCH(QString, description);
    QFETCH(QString, nomAffiche);
    QFETCH(bool, dansModele);
    const QJsonObject navire = a(serveur->requete("GET", "/signalk/v1/api/").json(), QStringLiteral("vessels.") + UUID)
                                   .toObject();
    // Dots become slashes, then "/meta" is appended.
    const QByteArray cible = "/signalk/v1/api/vessels/self/" + chemin.toUtf8().replace('.', '/') + "/meta";
    if (description.isEmpty()) {
        // The bare path, the trailing slash and a member all give 404.
        for (const QByteArray &fin : {QByteArray(), QByteArray("/"), QByteArray("/displayName")})
            QCOMPARE(serveur->requete("GET", cible + fin).statut, 404);
        return;
    }
    QVERIFY(!a(navire, chemin).isUndefined());
    QJsonObject attendue{{QStringLiteral("description"), description}, {QStringLiteral("displayName"), nomAffiche}};
    if (!unites.isEmpty())
        attendue.insert(QStringLiteral("units"), unites);
    // Where dansModele is false, a walk through a string gives undefined, read here as an empty
    // object.
    QCOMPARE(a(navire, chemin + QStringLiteral(".meta")).toObject(), dansModele ? attendue : QJsonObject());
    for (const QByteArray &fin : {QByteArray(), QByteArray("/")}) {
        const ReponseHttp reponse = serveur->requete("GET", cible + fin);
        QCOMPARE(reponse.statut, 200);
        QCOMPARE(reponse.json(), attendue);
    }
    const ReponseHttp membre = serveur->requete("GET", cible + "/displayName");
    QCOMPARE(membre.statut, 200);
    // The expected body is nomAffiche as a JSON string: put in an array, written compact, with '['
    // and ']' stripped.
    QCOMPARE(membre.corps, QJsonDocument(QJsonArray{nomAffiche}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
}

void TestSignalK::flux_meta()
{
    // "sendMeta=all": each path's meta goes once, in the update of its
    // first value; without it, none.
    const auto metas = [](const QJsonObject &delta) {
        QHash<QString, QJsonObject> vues;
        for (const QJsonValue &maj : delta.value(QStringLiteral("updates")).toArray()) {
            for (const QJsonValue &m : maj.toObject().value(QStringLiteral("meta")).toArray())
                vues.insert(m[QStringLiteral("path")].toString(), m[QStringLiteral("value")].toObject());
        }
        return vues;
    };
    // What comes until `attendues` paths have their meta, or nothing comes
    // for `delaiMs`.
    const auto lire = [&](ClientSk &client, int delaiMs, qsizetype attendues) {
        QHash<QString, QJsonObject> vues;
        while (vues.size() < attendues) {
            const QJsonObject m = client.suivant(delaiMs);
            if (m.isEmpty())
                break;
            const QHash<QString, QJsonObject> ici = metas(m);
            for (auto it = ici.cbegin(); it != ici.cend(); ++it) {
                if (vues.contains(it.key()))
                    return QHash<QString, QJsonObject>{{QStringLiteral("deux fois"), {}}};
                vues.insert(it.key(), it.value());
            }
        }
        return vues;
    };
    // Both clients subscribe to everything; only one asks for meta.
    ClientSk sans(serveur->port(), QStringLiteral("subscribe=self"));
    ClientSk client(serveur->port(), QStringLiteral("subscribe=self&sendMeta=all"));
    QVERIFY(client.ouvrir());
    QVERIFY(sans.ouvrir());
    // Each path has its meta, names and alarms too.
    const qsizetype attendues = 34;
    QHash<QString, QJsonObject> vues = lire(client, 10000, attendues);
    QVERIFY(!vues.contains(QStringLiteral("deux fois")));
    QCOMPARE(vues.size(), attendues);
    // No meta comes afterwards.
    QVERIFY(lire(client, 3 * PERIODE_MS, attendues).isEmpty());
    QCOMPARE(vues.value(QStringLiteral("electrical.batteries.1.voltage")).value(QStringLiteral("units")),
             QJsonValue(QStringLiteral("V")));
    QCOMPARE(vues.value(QStringLiteral("tanks.fuel.2.capacity")).value(QStringLiteral("displayName")),
             QJsonValue(QStringLiteral("Capacité, Gasoil")));
    QCOMPARE(vues.value(QStringLiteral("electrical.switches.1.name")).value(QStringLiteral("displayName")),
             QJsonValue(QStringLiteral("Nom, Salon")));
    const QJsonObject alarme{
        {QStringLiteral("description"), QStringLiteral("Alarm event of the installation: Eau dans la cale")},
        {QStringLiteral("displayName"), QStringLiteral("Eau dans la cale")}};
    QCOMPARE(vues.value(QStringLiteral("notifications.tidewell.1")), alarme);
    // With delay 0 this reads only what is queued. That client received values, but no meta.
    QVERIFY(lire(sans, 0, attendues).isEmpty());

    // A change brings its value, not the meta again.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Batteries SET Tension=13.1 WHERE Cle_primaire=1"));
    // The change's delta carries the new value without meta.
    const QJsonObject delta = client.suivant(10000);
    QVERIFY(QJsonDocument(delta).toJson().contains("electrical.batteries.1.voltage"));
    QVERIFY(metas(delta).isEmpty());
}

void TestSignalK::flux_entrees_ecartees()
{
    // Freeboard-SK's messages as it sends them: the root path first, other
    // kinds of context after. Its subscriptions are taken, nothing refused.
    ClientSk client(serveur->port(), QStringLiteral("subscribe=none"));
    QVERIFY(client.ouvrir());
    QVERIFY(client.suivant().contains(QStringLiteral("roles")));
    const auto entree = [](const QString &chemin, int periode, const QString &politique = {}) {
        QJsonObject objet{{QStringLiteral("path"), chemin}, {QStringLiteral("period"), periode}};
        if (!politique.isEmpty())
            objet.insert(QStringLiteral("policy"), politique);
        return objet;
    };
    const QString fixe = QStringLiteral("fixed");
    // The root path "" is dropped silently. "name" and navigation.* match nothing here;
    // electrical.batteries.* gives the voltage.
    client.envoyer({{QStringLiteral("context"), QStringLiteral("vessels.*")},
                    {QStringLiteral("subscribe"),
                     QJsonArray{entree(QString(), 1000, fixe), entree(QStringLiteral("name"), 1000, fixe),
                                entree(QStringLiteral("navigation.*"), 1000, fixe),
                                entree(QStringLiteral("electrical.batteries.*"), 1000, fixe)}}});
    client.envoyer({{QStringLiteral("context"), QStringLiteral("vessels.self")},
                    {QStringLiteral("subscribe"), QJsonArray{entree(QStringLiteral("notifications.*"), 1000)}}});
    // Another kind of context: taken by none, with no refusal.
    client.envoyer({{QStringLiteral("context"), QStringLiteral("atons.*")},
                    {QStringLiteral("subscribe"), QJsonArray{entree(QStringLiteral("*"), 60000)}}});
    QHash<QString, QJsonValue> vues;
    QVERIFY(QTest::qWaitFor([&] {
        // Gathers values until both the voltage and the alarm have come.
        vues.insert(client.valeurs(PERIODE_MS));
        return vues.contains(QStringLiteral("electrical.batteries.1.voltage"))
               && vues.contains(QStringLiteral("notifications.tidewell.1"));
    }, 10000));
    // tanks was never subscribed to.
    QVERIFY(!vues.contains(QStringLiteral("tanks.fuel.2.currentLevel")));

    // An entry it cannot use among others: told, and the others taken.
    ClientSk autre(serveur->port(), QStringLiteral("subscribe=none"));
    QVERIFY(autre.ouvrir());
    QVERIFY(autre.suivant().contains(QStringLiteral("roles")));
    // The "often" entry gets one 400 naming policy, while the tanks entry beside it is still
    // taken.
    autre.envoyer({{QStringLiteral("subscribe"), QJsonArray{entree(QStringLiteral("*"), 1000, QStringLiteral("often")),
                                                            entree(QStringLiteral("tanks"), 1000)}}});
    const QJsonObject etat = autre.suivant();
    QCOMPARE(etat.value(QStringLiteral("statusCode")).toInt(), 400);
    QVERIFY2(etat.value(QStringLiteral("message")).toString().contains(QStringLiteral("policy")),
             qPrintable(etat.value(QStringLiteral("message")).toString()));
    QVERIFY(QTest::qWaitFor(
        [&] { return autre.valeurs(PERIODE_MS).contains(QStringLiteral("tanks.fuel.2.currentLevel")); }, 10000));
}

void TestSignalK::flux_rappel()
{
    // A value that does not change goes out again, as a bus repeats it:
    // a client that starts showing it late gets it. Here after 1 s.
    ReglagesFlux reglages;
    reglages.periode = std::chrono::milliseconds(PERIODE_MS);
    // Unchanged values are sent again every second.
    reglages.rappelSignalK = std::chrono::milliseconds(1000);
    ServeurTest ici(reglages);
    ClientSk client(ici.port(), QStringLiteral("subscribe=self&sendMeta=all"));
    QVERIFY(client.ouvrir());
    QVERIFY(client.suivant().contains(QStringLiteral("roles")));
    const QString tension = QStringLiteral("electrical.batteries.1.voltage");
    // The first send, which carries its meta since sendMeta=all.
    QVERIFY(QTest::qWaitFor([&] { return client.valeurs(PERIODE_MS).contains(tension); }, 10000));
    // Then, nothing changing, the same value again, without its meta.
    QJsonArray majs;
    QVERIFY(QTest::qWaitFor([&] {
        // Drains what has come and keeps the last message naming the voltage path. The path is
        // matched in quotes so that a longer path does not count.
        for (QJsonObject m = client.suivant(0); !m.isEmpty(); m = client.suivant(0)) {
            if (QJsonDocument(m).toJson().contains("\"" + tension.toUtf8() + "\""))
                majs = m.value(QStringLiteral("updates")).toArray();
        }
        return !majs.isEmpty();
    }, 10000));
    for (const QJsonValue &maj : std::as_const(majs)) {
        QVERIFY(!maj.toObject().contains(QStringLiteral("meta")));
        for (const QJsonValue &v : maj.toObject().value(QStringLiteral("values")).toArray()) {
            // The repeated value is still 12.9, with no change made.
            if (v[QStringLiteral("path")] == tension)
                QCOMPARE(v[QStringLiteral("value")], QJsonValue(12.9));
        }
    }
}

void TestSignalK::flux_rappel_ecart()
{
    // Never longer than the period between two sends of an unchanged value,
    // whenever it first went out: an app that shows it late waits for it at
    // most that long.
    constexpr int RAPPEL_MS = 3000;
    ReglagesFlux reglages;
    reglages.periode = std::chrono::milliseconds(PERIODE_MS);
    reglages.rappelSignalK = std::chrono::milliseconds(RAPPEL_MS);
    ServeurTest ici(reglages);
    ClientSk client(ici.port());
    QVERIFY(client.ouvrir());
    const QByteArray tension = QByteArrayLiteral("\"electrical.batteries.1.voltage\"");
    QElapsedTimer horloge;
    horloge.start();
    QList<qint64> envois;
    // Records the time of each message naming the voltage path; three sends are needed within 18
    // s.
    QVERIFY(QTest::qWaitFor([&] {
        for (QJsonObject m = client.suivant(0); !m.isEmpty(); m = client.suivant(0)) {
            if (QJsonDocument(m).toJson().contains(tension))
                envois.append(horloge.elapsed());
        }
        return envois.size() >= 3;
    }, 6 * RAPPEL_MS));
    // Room for a loaded machine, well short of a second period.
    for (qsizetype i = 1; i < envois.size(); ++i)
        QVERIFY2(envois[i] - envois[i - 1] <= RAPPEL_MS * 3 / 2,
                 qPrintable(QStringLiteral("sent at %1 ms then %2 ms").arg(envois[i - 1]).arg(envois[i])));
}

QTEST_MAIN(TestSignalK)
#include "tst_serveur_signalk.moc"
