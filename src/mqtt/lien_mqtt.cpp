/*
 * Reads and checks the MQTT link's settings from the environment, and drives a libmosquitto client
 * from the Qt event loop. `essayer` resolves the host through Qt; `connecter` then builds a fresh
 * client and starts a non-blocking connect. Socket notifiers call the library's read and write
 * steps, and a one-second timer calls its housekeeping. Every result goes through `traiter`. The
 * library's callbacks move the state through EnCours, Connecte and EnAttente. A loss schedules the
 * next try after a wait that doubles up to a cap. Subscriptions are kept and asked for again at
 * each connection, before the `sur_connexion` calls.
 */
#include "mqtt/lien_mqtt.h"

#include "journal.h"

#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QUrl>
#include <QtGlobal>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int PORT_MQTT = 1883;
constexpr int PORT_MQTTS = 8883;
// Where Debian keeps the system's certificate authorities, hashed.
const char *const REPERTOIRE_CA_SYSTEME = "/etc/ssl/certs";

Echec<QString> refus(const char *variable, const QString &raison)
{
    // E.g. "TIDEWELL_MQTT_PREFIX : <reason>".
    return Echec{QStringLiteral("%1 : %2").arg(QLatin1StringView(variable), raison)};
}

QString texte_erreur(int code)
{
    return QString::fromUtf8(mosquitto_strerror(code));
}

} // namespace

Resultat<> verifier_prefixe(const QString &prefixe)
{
    // libmosquitto refuses a topic with a control character.
    const bool controle = std::any_of(prefixe.cbegin(), prefixe.cend(), [](QChar c) {
        // Catches C0 controls, DEL and the C1 range.
        return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0);
    });
    // The split catches empty levels: "a//b", "/a" and "a/" each yield an empty string.
    if (prefixe.isEmpty() || controle || prefixe.startsWith(QLatin1Char('$')) || prefixe.contains(QLatin1Char('+'))
        || prefixe.contains(QLatin1Char('#')) || prefixe.split(QLatin1Char('/')).contains(QString()))
        return Echec{QStringLiteral("niveaux de sujet non vides, sans + ni # ni caractère de contrôle, ne commençant "
                                    "pas par $ attendus, reçu \"%1\"")
                         .arg(texte_journal(prefixe))};
    return {};
}

Resultat<std::optional<ReglagesMqtt>> lire_reglages_mqtt()
{
    const QString texteUrl = qEnvironmentVariable("TIDEWELL_MQTT_URL");
    if (texteUrl.isEmpty())
        return std::optional<ReglagesMqtt>();
    ReglagesMqtt reglages;
    // Strict parsing decides validity.
    const QUrl url(texteUrl, QUrl::StrictMode);
    // Credentials written into the address would go into the log with it.
    if (!QUrl(texteUrl).userInfo().isEmpty())
        return refus("TIDEWELL_MQTT_URL", QStringLiteral("identifiants dans l'adresse refusés (TIDEWELL_MQTT_USER, "
                                                         "TIDEWELL_MQTT_PASSWORD_FILE)"));
    const QString attendu = QStringLiteral("mqtt://hôte:port ou mqtts://hôte:port attendu, reçu \"%1\"").arg(texteUrl);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment()
        || (!url.path().isEmpty() && url.path() != QLatin1StringView("/")))
        return refus("TIDEWELL_MQTT_URL", attendu);
    if (url.scheme() == QLatin1StringView("mqtts"))
        reglages.tls = true;
    else if (url.scheme() != QLatin1StringView("mqtt"))
        return refus("TIDEWELL_MQTT_URL", attendu);
    reglages.hote = url.host();
    reglages.port = url.port(reglages.tls ? PORT_MQTTS : PORT_MQTT);
    // An explicit ":0" reaches here and is refused.
    if (reglages.port <= 0)
        return refus("TIDEWELL_MQTT_URL", attendu);

    reglages.utilisateur = qEnvironmentVariable("TIDEWELL_MQTT_USER");
    // As the database's: a file, for systemd credentials; never logged.
    if (const QString fichier = qEnvironmentVariable("TIDEWELL_MQTT_PASSWORD_FILE"); !fichier.isEmpty()) {
        QFile f(fichier);
        if (!f.open(QIODevice::ReadOnly))
            return refus("TIDEWELL_MQTT_PASSWORD_FILE", QStringLiteral("%1: %2").arg(fichier, f.errorString()));
        QByteArray contenu = f.readAll();
        // Strips every trailing CR and LF, so "secret\r\n" gives "secret".
        while (contenu.endsWith('\n') || contenu.endsWith('\r'))
            contenu.chop(1);
        reglages.motDePasse = QString::fromUtf8(contenu);
    }
    if (!reglages.motDePasse.isEmpty() && reglages.utilisateur.isEmpty())
        return refus("TIDEWELL_MQTT_PASSWORD_FILE", QStringLiteral("un mot de passe sans TIDEWELL_MQTT_USER"));

    reglages.fichierCa = qEnvironmentVariable("TIDEWELL_MQTT_CA_FILE");
    if (!reglages.fichierCa.isEmpty()) {
        if (!reglages.tls)
            return refus("TIDEWELL_MQTT_CA_FILE", QStringLiteral("réservé à une adresse mqtts://"));
        // Only opened to prove it is readable; the library reads it again at each connection.
        QFile f(reglages.fichierCa);
        if (!f.open(QIODevice::ReadOnly))
            return refus("TIDEWELL_MQTT_CA_FILE", QStringLiteral("%1: %2").arg(reglages.fichierCa, f.errorString()));
    }

    // A variable that is set but empty is not replaced by the default; it becomes "" and fails
    // `verifier_prefixe` below.
    if (qEnvironmentVariableIsSet("TIDEWELL_MQTT_PREFIX"))
        reglages.prefixe = qEnvironmentVariable("TIDEWELL_MQTT_PREFIX");
    if (const Resultat<> prefixe = verifier_prefixe(reglages.prefixe); !prefixe)
        return refus("TIDEWELL_MQTT_PREFIX", prefixe.echec());
    // Tied to the prefix, so two services with different prefixes on one broker do not push each
    // other off.
    reglages.idClient = QStringLiteral("tidewell_api-") + reglages.prefixe;
    return std::optional<ReglagesMqtt>(std::move(reglages));
}

QString adresse_mqtt(const ReglagesMqtt &reglages)
{
    QUrl url;
    url.setScheme(reglages.tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"));
    url.setHost(reglages.hote);
    url.setPort(reglages.port);
    return url.toString();
}

QString sujet_statut(const ReglagesMqtt &reglages)
{
    return reglages.prefixe + QStringLiteral("/status");
}

LienMqtt::LienMqtt(const ReglagesMqtt &reglages, QObject *parent)
    : QObject(parent), reglages_(reglages), attente(reglages.attenteMin)
{
    // The library's global initialisation runs once per process, however many links are built.
    static std::once_flag initialisee;
    std::call_once(initialisee, [] { mosquitto_lib_init(); });

    // Drives the library's keepalive and timeouts through `entretenir`.
    entretien.setInterval(1000);
    connect(&entretien, &QTimer::timeout, this, [this] { entretenir(); });
    reprise.setSingleShot(true);
    connect(&reprise, &QTimer::timeout, this, [this] { essayer(); });
}

LienMqtt::~LienMqtt()
{
    // The state becomes Arrete before disconnecting, so `deconnexion_cb` ignores the close this
    // causes.
    const bool etaitConnecte = etat == Etat::Connecte;
    etat = Etat::Arrete;
    if (etaitConnecte && client) {
        // Not a loss: the broker gives the will ("offline") all the same.
        mosquitto_disconnect_v5(client, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
        // A single write pass sends the DISCONNECT before the client is destroyed.
        mosquitto_loop_write(client, 1);
    }
    delete lecteur;
    delete ecrivain;
    if (client)
        mosquitto_destroy(client);
}

void LienMqtt::demarrer()
{
    // Only a stopped link starts; a second call does nothing.
    if (etat != Etat::Arrete)
        return;
    entretien.start();
    essayer();
}

void LienMqtt::essayer()
{
    etat = Etat::EnCours;
    // Clears the last refusal so a failure of this try is not blamed on the previous one.
    refus.clear();
    ++tentatives_;
    // The library would resolve a name where it is called, waiting on the
    // resolver: Qt resolves it on a thread of its own first.
    if (QHostAddress(reglages_.hote).isNull()) {
        QHostInfo::lookupHost(reglages_.hote, this, [this](const QHostInfo &info) {
            // Drops the answer if the link has changed state while the lookup ran.
            if (etat != Etat::EnCours)
                return;
            if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
                connexion_perdue(info.errorString());
                return;
            }
            // A certificate is checked against the name: mqtts keeps it
            // (the resolver has just answered for it).
            connecter(reglages_.tls ? reglages_.hote : info.addresses().constFirst().toString());
        });
        return;
    }
    connecter(reglages_.hote);
}

void LienMqtt::nouveau_client()
{
    // A new client for each try: the messages a lost connection left
    // unacknowledged are not sent again after the fresher ones that the
    // next connection publishes.
    lacher_socket();
    // Destroying the old client also drops its unsent queue.
    if (client)
        mosquitto_destroy(client);
    const QByteArray id = reglages_.idClient.toUtf8();
    // Clean session on; the library receives `this` as its userdata for the callbacks. An empty id
    // is passed as null, letting libmosquitto pick one.
    client = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
    if (!client)
        return;
    // MQTT 5: reason strings from the broker, and user properties by which a
    // client may name itself on what it publishes.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(client, &LienMqtt::connexion_cb);
    mosquitto_disconnect_v5_callback_set(client, &LienMqtt::deconnexion_cb);
    mosquitto_message_v5_callback_set(client, &LienMqtt::message_cb);
    const QByteArray statut = sujet_statut(reglages_).toUtf8();
    // Retained "offline" at QoS 1, which the broker publishes if the link goes without a normal
    // disconnect.
    mosquitto_will_set_v5(client, statut.constData(), int(STATUT_HORS_LIGNE.size()), STATUT_HORS_LIGNE.constData(), 1,
                          true, nullptr);
    if (!reglages_.utilisateur.isEmpty()) {
        mosquitto_username_pw_set(client, reglages_.utilisateur.toUtf8().constData(),
                                  reglages_.motDePasse.isEmpty() ? nullptr : reglages_.motDePasse.toUtf8().constData());
    }
    if (reglages_.tls) {
        const QByteArray ca = QFile::encodeName(reglages_.fichierCa);
        // Uses the given CA file, otherwise the system directory.
        mosquitto_tls_set(client, ca.isEmpty() ? nullptr : ca.constData(), ca.isEmpty() ? REPERTOIRE_CA_SYSTEME : nullptr,
                          nullptr, nullptr, nullptr);
    }
}

void LienMqtt::connecter(const QString &hote)
{
    nouveau_client();
    if (!client) {
        // `mosquitto_new` failed, so errno gives the reason.
        connexion_perdue(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    const int code = mosquitto_connect_async(client, hote.toUtf8().constData(), reglages_.port, reglages_.keepalive);
    // A pending connection is normal for the asynchronous connect; the socket is watched from here
    // on.
    if (code != MOSQ_ERR_SUCCESS && code != MOSQ_ERR_CONN_PENDING) {
        connexion_perdue(texte_erreur(code));
        return;
    }
    suivre_socket();
}

void LienMqtt::connexion_cb(mosquitto *, void *objet, int code, int, const mosquitto_property *)
{
    // The userdata set in `nouveau_client` is the link itself.
    static_cast<LienMqtt *>(objet)->connexion_etablie(code);
}

void LienMqtt::deconnexion_cb(mosquitto *, void *objet, int code, const mosquitto_property *)
{
    auto *lien = static_cast<LienMqtt *>(objet);
    // Ignored while stopped or already waiting, so one loss is handled once.
    if (lien->etat != Etat::EnCours && lien->etat != Etat::Connecte)
        return;
    // A CONNACK refusal stored by `connexion_etablie` is reported first.
    QString raison = lien->refus;
    // A broker's DISCONNECT brings an MQTT 5 reason code (0x80 and up),
    // such as another client taking this one's id.
    if (raison.isEmpty() && code >= 0x80)
        raison = QString::fromUtf8(mosquitto_reason_string(code));
    if (raison.isEmpty())
        raison = code == MOSQ_ERR_SUCCESS ? QStringLiteral("fermée par le broker") : texte_erreur(code);
    lien->connexion_perdue(raison);
}

void LienMqtt::message_cb(mosquitto *, void *objet, const mosquitto_message *message, const mosquitto_property *props)
{
    auto *lien = static_cast<LienMqtt *>(objet);
    MessageMqtt recu;
    recu.sujet = QString::fromUtf8(message->topic);
    // The payload is copied, so the message outlives the callback.
    recu.charge = QByteArray(static_cast<const char *>(message->payload), message->payloadlen);
    recu.retenu = message->retain;
    char *nom = nullptr;
    char *valeur = nullptr;
    // The library allocates each name and value; they are freed at every step. Later calls skip
    // the property just read.
    for (const mosquitto_property *p =
             mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &nom, &valeur, false);
         p; p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &nom, &valeur, true)) {
        recu.proprietes.append({QString::fromUtf8(nom), QString::fromUtf8(valeur)});
        std::free(nom);
        std::free(valeur);
        nom = valeur = nullptr;
    }
    // A callback may subscribe again: the list is copied.
    const auto abonnements = lien->abonnements;
    // A message matching several filters reaches each of their receivers.
    for (const auto &[filtre, recevoir] : abonnements) {
        bool correspond = false;
        if (mosquitto_topic_matches_sub(filtre.toUtf8().constData(), message->topic, &correspond) == MOSQ_ERR_SUCCESS
            && correspond)
            recevoir(recu);
    }
}

void LienMqtt::connexion_etablie(int code)
{
    // The refusal is only stored; the disconnect callback reports it as the loss.
    if (code != 0) {
        // The broker closes the link next: its refusal is the reason told.
        refus = QStringLiteral("refusée : %1").arg(QString::fromUtf8(mosquitto_reason_string(code)));
        return;
    }
    etat = Etat::Connecte;
    echecSignale = false;
    // A success resets the backoff and the once-only failure log.
    attente = reglages_.attenteMin;
    qInfo("%s", qUtf8Printable(QStringLiteral("MQTT : connecté à %1").arg(adresse_mqtt(reglages_))));
    // Every kept filter is asked for again, since a clean session starts with none.
    for (const auto &[filtre, recevoir] : std::as_const(abonnements))
        mosquitto_subscribe(client, nullptr, filtre.toUtf8().constData(), 1);
    // A copy, so a call that adds a hook does not disturb the loop.
    for (const auto &appel : QList(appelsConnexion))
        appel();
}

void LienMqtt::connexion_perdue(const QString &raison)
{
    const bool etaitConnecte = etat == Etat::Connecte;
    etat = Etat::EnAttente;
    lacher_socket();
    const qint64 ms = attente.count();
    // Whole seconds print plainly, others with decimals: 2000 ms gives "2", 1500 ms gives "1.5".
    const QString delai = ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(double(ms) / 1000.0);
    // Repeated failures before any connection are logged once, until a connection succeeds again.
    if (etaitConnecte) {
        qWarning("%s", qUtf8Printable(
                           QStringLiteral("MQTT : connexion perdue (%1), nouvel essai dans %2 s").arg(raison, delai)));
    } else if (!echecSignale) {
        qWarning("%s", qUtf8Printable(QStringLiteral("MQTT : connexion à %1 impossible (%2), nouvel essai dans %3 s")
                                          .arg(adresse_mqtt(reglages_), raison, delai)));
    }
    echecSignale = true;
    reprise.start(attente);
    // With the defaults: 1, 2, 4, 8, 16, then 30 s, since 32000 is capped to 30000.
    attente = std::min(attente * 2, reglages_.attenteMax);
}

void LienMqtt::traiter(int code)
{
    if (code == MOSQ_ERR_SUCCESS || code == MOSQ_ERR_CONN_PENDING) {
        // The library may now want to write, which the write notifier must follow.
        suivre_socket();
        return;
    }
    // Most losses went through the disconnect callback already.
    if (etat == Etat::EnCours || etat == Etat::Connecte)
        connexion_perdue(refus.isEmpty() ? texte_erreur(code) : refus);
}

void LienMqtt::lire()
{
    traiter(mosquitto_loop_read(client, 1));
}

void LienMqtt::ecrire()
{
    traiter(mosquitto_loop_write(client, 1));
}

void LienMqtt::entretenir()
{
    // Not while the name is being resolved: no client yet.
    if (client && (etat == Etat::EnCours || etat == Etat::Connecte))
        traiter(mosquitto_loop_misc(client));
}

void LienMqtt::suivre_socket()
{
    // The socket changes with each new client, and is negative while there is none.
    const int socket = mosquitto_socket(client);
    if (socket != socketSuivie) {
        lacher_socket();
        if (socket < 0)
            return;
        socketSuivie = socket;
        lecteur = new QSocketNotifier(socket, QSocketNotifier::Read, this);
        connect(lecteur, &QSocketNotifier::activated, this, [this] { lire(); });
        ecrivain = new QSocketNotifier(socket, QSocketNotifier::Write, this);
        connect(ecrivain, &QSocketNotifier::activated, this, [this] { ecrire(); });
    }
    if (ecrivain)
        ecrivain->setEnabled(mosquitto_want_write(client));
}

void LienMqtt::lacher_socket()
{
    // The library has closed the socket, maybe from within a notifier's own
    // signal: the notifiers go once it has returned.
    for (QSocketNotifier *notificateur : {lecteur, ecrivain}) {
        if (notificateur) {
            notificateur->setEnabled(false);
            // `deleteLater`, not `delete`, because this may run inside the notifier's own signal.
            notificateur->deleteLater();
        }
    }
    lecteur = ecrivain = nullptr;
    socketSuivie = -1;
}

bool LienMqtt::publier(const QString &sujet, const QByteArray &charge, bool retenu)
{
    // Nothing is queued while disconnected; the caller publishes again after reconnecting.
    if (etat != Etat::Connecte)
        return false;
    const int code = mosquitto_publish(client, nullptr, sujet.toUtf8().constData(), int(charge.size()),
                                       charge.constData(), 1, retenu);
    // Wakes the write notifier for the queued packet.
    suivre_socket();
    return code == MOSQ_ERR_SUCCESS;
}

void LienMqtt::abonner(const QString &filtre, std::function<void(const MessageMqtt &)> recevoir)
{
    // Kept even while disconnected, so the next connection subscribes it.
    abonnements.append({filtre, std::move(recevoir)});
    if (etat == Etat::Connecte) {
        mosquitto_subscribe(client, nullptr, filtre.toUtf8().constData(), 1);
        suivre_socket();
    }
}

void LienMqtt::sur_connexion(std::function<void()> appel)
{
    // Never removed; each is called on every later connection.
    appelsConnexion.append(std::move(appel));
}
