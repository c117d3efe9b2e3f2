#pragma once

#include "resultat.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class QSocketNotifier;
struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

// The link to the boat's MQTT broker, on Eclipse's libmosquitto, driven from
// the event loop through the client's socket: no thread of the library's
// own, nothing that waits. A lost broker costs the rest of the service
// nothing: the link tries again later, a little later each time, and logs
// each change of its state once.

struct ReglagesMqtt
{
    QString hote;
    int port = 1883;
    bool tls = false;
    QString utilisateur;
    QString motDePasse;
    // Certificate authorities for mqtts; empty: the system's (/etc/ssl/certs).
    QString fichierCa;
    // First level(s) of every topic of the service.
    QString prefixe = QStringLiteral("tidewell");
    // One per service and prefix on a broker: a second client with the same
    // id would push the first one off.
    QString idClient;
    // The wait before a new try: the first, doubled at each failure up to
    // the last.
    std::chrono::milliseconds attenteMin{1000};
    std::chrono::milliseconds attenteMax{30000};
    // Seconds; the broker drops a silent client past one and a half of it,
    // and the link gives up a silent broker past it.
    int keepalive = 30;
};

// TIDEWELL_MQTT_URL ("mqtt://host[:port]" or "mqtts://host[:port]"; 1883 and
// 8883 by default; unset or empty: no link), TIDEWELL_MQTT_USER,
// TIDEWELL_MQTT_PASSWORD_FILE (a file holding the password, its trailing line
// feed dropped), TIDEWELL_MQTT_CA_FILE (mqtts only) and TIDEWELL_MQTT_PREFIX
// (default "tidewell": topic levels, none empty, no wildcard, not starting
// with "$"). None when the link is off; the reason, naming the variable,
// when a value is refused: the service must not start then.
Resultat<std::optional<ReglagesMqtt>> lire_reglages_mqtt();

// Topic levels put before every topic of the service (TIDEWELL_MQTT_PREFIX,
// TIDEWELL_MQTT_DISCOVERY_PREFIX): none empty, no wildcard, no control
// character, not starting with "$". Why not otherwise, the text quoted.
Resultat<> verifier_prefixe(const QString &prefixe);

// "mqtt://host:port", for the log lines (never a credential).
QString adresse_mqtt(const ReglagesMqtt &reglages);

// A message received on a subscribed filter. The broker does not tell who
// published it; with MQTT 5 a client may say so in its user properties.
struct MessageMqtt
{
    QString sujet;
    QByteArray charge;
    bool retenu = false;
    // MQTT 5 user properties, in their order.
    QList<std::pair<QString, QString>> proprietes;
};

// "<prefix>/status": "online" while the service serves live values,
// "offline" otherwise, also as the link's last will.
QString sujet_statut(const ReglagesMqtt &reglages);
inline const QByteArray STATUT_EN_LIGNE = QByteArrayLiteral("online");
inline const QByteArray STATUT_HORS_LIGNE = QByteArrayLiteral("offline");

class LienMqtt : public QObject
{
public:
    LienMqtt(const ReglagesMqtt &reglages, QObject *parent);
    // Leaves the broker with its last will, so that "offline" stands.
    ~LienMqtt() override;
    LienMqtt(const LienMqtt &) = delete;
    LienMqtt &operator=(const LienMqtt &) = delete;

    // Starts trying to connect; nothing waits for the broker.
    void demarrer();
    bool connecte() const { return etat == Etat::Connecte; }
    // Connections tried since the start.
    int tentatives() const { return tentatives_; }
    const ReglagesMqtt &reglages() const { return reglages_; }

    // Publishes at QoS 1 when connected; false when not (nothing is kept:
    // the owner publishes again on the next connection).
    bool publier(const QString &sujet, const QByteArray &charge, bool retenu);
    // Subscribes `filtre` at QoS 1, now and after each reconnection;
    // `recevoir` gets each message that matches it.
    void abonner(const QString &filtre, std::function<void(const MessageMqtt &)> recevoir);
    // Called after each connection, once the subscriptions are asked for:
    // the broker may have lost everything, its retained messages included.
    void sur_connexion(std::function<void()> appel);

private:
    enum class Etat { Arrete, EnCours, Connecte, EnAttente };

    static void connexion_cb(mosquitto *, void *objet, int code, int drapeaux, const mosquitto_property *);
    static void deconnexion_cb(mosquitto *, void *objet, int code, const mosquitto_property *);
    static void message_cb(mosquitto *, void *objet, const mosquitto_message *message, const mosquitto_property *);

    void essayer();
    void nouveau_client();
    void connecter(const QString &hote);
    void connexion_etablie(int code);
    void connexion_perdue(const QString &raison);
    void traiter(int code);
    void lire();
    void ecrire();
    void entretenir();
    void suivre_socket();
    void lacher_socket();

    const ReglagesMqtt reglages_;
    mosquitto *client = nullptr;
    Etat etat = Etat::Arrete;
    // Logged once per change: a failure is told when the link was connected
    // or had not failed yet since the last change.
    bool echecSignale = false;
    QString refus; // the broker's refusal of the last CONNECT, for the log
    std::chrono::milliseconds attente;
    int tentatives_ = 0;
    int socketSuivie = -1;
    QSocketNotifier *lecteur = nullptr;
    QSocketNotifier *ecrivain = nullptr;
    QTimer entretien; // keepalive and retries of the library
    QTimer reprise;   // the next try
    QList<std::pair<QString, std::function<void(const MessageMqtt &)>>> abonnements;
    QList<std::function<void()>> appelsConnexion;
};
