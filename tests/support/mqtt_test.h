#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <utility>

struct mosquitto;

// MQTT side of the tests: the private Mosquitto that the CTest fixture
// started (scripts/mosquitto-prive, its port in TIDEWELL_MOSQUITTO_DIR/port),
// brokers of a test's own, and a small client on libmosquitto whose calls
// wait, with a time limit, while the event loop keeps serving (the service
// under test runs in the same thread).
namespace mqtt_test {

// The fixture broker's port; 0 when its port file cannot be read.
quint16 port_fixture();

// "mqtt://127.0.0.1:<port>".
QString url(quint16 port);

// A broker of the test's own, in a temporary directory, for tests that stop
// and start it; the fixture's broker is never touched.
class BrokerPrive
{
public:
    BrokerPrive() = default;
    ~BrokerPrive() { (void)arreter(); }
    BrokerPrive(const BrokerPrive &) = delete;
    BrokerPrive &operator=(const BrokerPrive &) = delete;

    // Starts it (again on the same port once it has one). Give an error
    // text, empty on success; each serves events while it waits.
    QString demarrer();
    QString arreter();
    quint16 port() const;
    // Where it lives: a certificate and its key put there as serveur.pem and
    // serveur.key before the start make it a TLS broker.
    QString dossier() const { return dossier_.path(); }

private:
    QTemporaryDir dossier_{QStringLiteral("/tmp/tidewell-mosquitto-XXXXXX")};
};

struct MessageRecu
{
    QString sujet;
    QByteArray charge;
    bool retenu = false;
};

class ClientMqtt
{
public:
    // Not connected yet; `id` empty: one the broker gives.
    explicit ClientMqtt(quint16 port, const QString &id = {});
    ~ClientMqtt();
    ClientMqtt(const ClientMqtt &) = delete;
    ClientMqtt &operator=(const ClientMqtt &) = delete;

    // Each waits up to `delaiMs` for the broker's answer; true when it came.
    bool connecter(int delaiMs = 10000);
    bool abonner(const QString &filtre, int delaiMs = 10000);
    // QoS 1, `proprietes` as MQTT 5 user properties; waits for PUBACK.
    bool publier(const QString &sujet, const QByteArray &charge, bool retenu = false,
                 const QList<std::pair<QString, QString>> &proprietes = {}, int delaiMs = 10000);

    // Serves the client and the event loop until `condition` holds or
    // `delaiMs` runs out; gives the condition's last value.
    bool attendre(const std::function<bool()> &condition, int delaiMs = 30000);
    // The last payload received on `sujet`; none when nothing came.
    std::optional<QByteArray> dernier(const QString &sujet) const;
    // Waits until the last payload on `sujet` is `attendu`.
    bool attendre_charge(const QString &sujet, const QByteArray &attendu, int delaiMs = 30000);
    const QList<MessageRecu> &messages() const { return messages_; }
    void oublier() { messages_.clear(); derniers_.clear(); }

    // What the broker holds retained under `filtre`, as a new subscriber
    // gets it: subscribes, then collects until `calmeMs` pass without a
    // message. Uses a connection of its own.
    static QHash<QString, QByteArray> retenus(quint16 port, const QString &filtre, int calmeMs = 500);
    // Clears every retained message under `filtre` (a test's prefix left
    // from an earlier run on a broker still up); true when all went.
    static bool effacer_retenus(quint16 port, const QString &filtre);

private:
    void servir();

    mosquitto *client_ = nullptr;
    bool connecte_ = false;
    QList<int> acquittes_; // message ids of SUBACK and PUBACK
    QList<MessageRecu> messages_;
    QHash<QString, QByteArray> derniers_;
};

} // namespace mqtt_test
