/*
 * MQTT test helpers: the fixture broker's port, a private broker started and stopped by an
 * external script, and a libmosquitto v5 client driven by hand from the test thread. The client's
 * callbacks write into the ClientMqtt passed as user data; its methods poll the network with
 * zero-timeout loop passes between short Qt waits, so the service under test, which shares the
 * thread, keeps running. Subscribe and publish acknowledgements land in one list of message ids
 * that attendre checks, and received messages are kept both in order and as the last payload per
 * topic.
 */
#include "mqtt_test.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <mutex>

namespace mqtt_test {

namespace {

// Waits up to 60 s while events keep being served; a failed start, a crash or a nonzero exit gives
// the script's standard error.
QString script_broker(const QString &action, const QString &dossier)
{
    QProcess script;
    script.start(QStringLiteral(TIDEWELL_MOSQUITTO_PRIVE), {action, dossier});
    if (!script.waitForStarted())
        return script.errorString();
    if (!QTest::qWaitFor([&] { return script.state() == QProcess::NotRunning; }, 60000))
        return QStringLiteral("mosquitto-prive %1: pas de fin après 60 s").arg(action);
    if (script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
        return QString::fromUtf8(script.readAllStandardError()) + script.errorString();
    return {};
}

quint16 lire_port(const QString &dossier)
{
    // The broker's port is read from a file "port" in its directory; a missing file gives 0.
    QFile fichier(dossier + QStringLiteral("/port"));
    if (!fichier.open(QIODevice::ReadOnly))
        return 0;
    return quint16(fichier.readAll().trimmed().toUInt());
}

} // namespace

quint16 port_fixture()
{
    return lire_port(QStringLiteral(TIDEWELL_MOSQUITTO_DIR));
}

QString url(quint16 port)
{
    return QStringLiteral("mqtt://127.0.0.1:%1").arg(port);
}

QString BrokerPrive::demarrer()
{
    if (!dossier_.isValid())
        return dossier_.errorString();
    return script_broker(QStringLiteral("start"), dossier_.path());
}

QString BrokerPrive::arreter()
{
    return script_broker(QStringLiteral("stop"), dossier_.path());
}

quint16 BrokerPrive::port() const
{
    return lire_port(dossier_.path());
}

ClientMqtt::ClientMqtt(quint16 port, const QString &id)
{
    static std::once_flag initialisee;
    // Library initialisation runs once per process, however many clients are made.
    std::call_once(initialisee, [] { mosquitto_lib_init(); });
    const QByteArray texteId = id.toUtf8();
    // An empty id passes null so the library draws one; clean session is on, and this object is
    // the user data every callback receives.
    client_ = mosquitto_new(id.isEmpty() ? nullptr : texteId.constData(), true, this);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(client_, [](mosquitto *, void *objet, int code, int, const mosquitto_property *) {
        // Any nonzero reason code leaves connecte_ false.
        static_cast<ClientMqtt *>(objet)->connecte_ = code == 0;
    });
    mosquitto_subscribe_v5_callback_set(client_, [](mosquitto *, void *objet, int mid, int, const int *,
                                                    const mosquitto_property *) {
        // Subscribe and publish acknowledgements share acquittes_, matched by the message id the
        // sending call returned.
        static_cast<ClientMqtt *>(objet)->acquittes_.append(mid);
    });
    mosquitto_publish_v5_callback_set(client_, [](mosquitto *, void *objet, int mid, int, const mosquitto_property *) {
        static_cast<ClientMqtt *>(objet)->acquittes_.append(mid);
    });
    mosquitto_message_v5_callback_set(client_, [](mosquitto *, void *objet, const mosquitto_message *message,
                                                  const mosquitto_property *) {
        auto *client = static_cast<ClientMqtt *>(objet);
        MessageRecu recu{QString::fromUtf8(message->topic),
                         QByteArray(static_cast<const char *>(message->payload), message->payloadlen), message->retain};
        // derniers_ keeps only the latest payload per topic; messages_ keeps every message in
        // order with its retain flag.
        client->derniers_.insert(recu.sujet, recu.charge);
        client->messages_.append(std::move(recu));
    });
    // Asynchronous: nothing goes out until the loop is served, and connecter waits for the answer;
    // keep-alive 30 s.
    mosquitto_connect_async(client_, "127.0.0.1", port, 30);
}

ClientMqtt::~ClientMqtt()
{
    // Only a connected client sends DISCONNECT; one loop pass writes it out before the client is
    // destroyed.
    if (connecte_) {
        mosquitto_disconnect(client_);
        mosquitto_loop(client_, 0, 1);
    }
    mosquitto_destroy(client_);
}

void ClientMqtt::servir()
{
    // Without waiting: the service under test shares this thread.
    mosquitto_loop(client_, 0, 1);
}

bool ClientMqtt::attendre(const std::function<bool()> &condition, int delaiMs)
{
    // The condition is tested before the deadline, so one already true succeeds even with a delay
    // of 0.
    QElapsedTimer chrono;
    chrono.start();
    for (;;) {
        servir();
        if (condition())
            return true;
        if (chrono.elapsed() > delaiMs)
            return false;
        QTest::qWait(2);
    }
}

bool ClientMqtt::connecter(int delaiMs)
{
    return attendre([this] { return connecte_; }, delaiMs);
}

bool ClientMqtt::abonner(const QString &filtre, int delaiMs)
{
    int mid = 0;
    // QoS 1; the library fills mid, which the SUBACK callback later appends.
    if (mosquitto_subscribe(client_, &mid, filtre.toUtf8().constData(), 1) != MOSQ_ERR_SUCCESS)
        return false;
    return attendre([this, mid] { return acquittes_.contains(mid); }, delaiMs);
}

bool ClientMqtt::publier(const QString &sujet, const QByteArray &charge, bool retenu,
                         const QList<std::pair<QString, QString>> &proprietes, int delaiMs)
{
    mosquitto_property *liste = nullptr;
    // Each pair becomes an MQTT v5 user property; the list is freed whether or not the publish
    // call succeeded.
    for (const auto &[nom, valeur] : proprietes)
        mosquitto_property_add_string_pair(&liste, MQTT_PROP_USER_PROPERTY, nom.toUtf8().constData(),
                                           valeur.toUtf8().constData());
    int mid = 0;
    const int code = mosquitto_publish_v5(client_, &mid, sujet.toUtf8().constData(), int(charge.size()),
                                          charge.constData(), 1, retenu, liste);
    mosquitto_property_free_all(&liste);
    if (code != MOSQ_ERR_SUCCESS)
        return false;
    // At QoS 1 the publish is done when its PUBACK arrives.
    return attendre([this, mid] { return acquittes_.contains(mid); }, delaiMs);
}

std::optional<QByteArray> ClientMqtt::dernier(const QString &sujet) const
{
    const auto trouve = derniers_.constFind(sujet);
    if (trouve == derniers_.cend())
        return std::nullopt;
    return *trouve;
}

bool ClientMqtt::attendre_charge(const QString &sujet, const QByteArray &attendu, int delaiMs)
{
    // A topic not seen yet gives nullopt, which never equals attendu, even an empty one.
    return attendre([&] { return dernier(sujet) == attendu; }, delaiMs);
}

QHash<QString, QByteArray> ClientMqtt::retenus(quint16 port, const QString &filtre, int calmeMs)
{
    ClientMqtt client(port);
    if (!client.connecter() || !client.abonner(filtre))
        return {};
    // vus at -1 makes the first pass start the quiet timer; it restarts on each new message, and
    // the wait ends after calmeMs without one.
    qsizetype vus = -1;
    QElapsedTimer calme;
    client.attendre([&] {
        if (client.messages_.size() != vus) {
            vus = client.messages_.size();
            calme.start();
        }
        return calme.elapsed() >= calmeMs;
    });
    QHash<QString, QByteArray> retenus;
    for (const MessageRecu &message : std::as_const(client.messages_)) {
        if (message.retenu)
            retenus.insert(message.sujet, message.charge);
    }
    return retenus;
}

bool ClientMqtt::effacer_retenus(quint16 port, const QString &filtre)
{
    // Publishing an empty retained payload on each topic found clears that retained message on the
    // broker; the first failure gives false, and no retained topics give true once connected.
    const QHash<QString, QByteArray> retenus = ClientMqtt::retenus(port, filtre, 300);
    ClientMqtt client(port);
    if (!client.connecter())
        return false;
    for (auto retenu = retenus.cbegin(); retenu != retenus.cend(); ++retenu) {
        if (!client.publier(retenu.key(), {}, true))
            return false;
    }
    return true;
}

} // namespace mqtt_test
