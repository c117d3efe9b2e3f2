// The MQTT subscriber of bench/mqtt, on libmosquitto (MQTT 3.1.1, so that a
// message the broker forwards live is never marked retained).
//
//   abonne_mqtt --mode latence [--ecritures N] [--intervalle MS] [--port P] [--prefixe T]
//   abonne_mqtt --mode debit [--secondes S] [--chauffe S] [--port P] [--prefixe T]
//
// latence: takes the first circuit whose retained state the broker holds,
// then N times writes a value never seen before into its current
// (TB_Circuits.Intensite, MariaDB as root through MYSQL_UNIX_PORT, database
// tidewell), one write every MS ms, and times each from the statement's
// return to the arrival of the state message carrying that value; puts the
// current back at the end. Prints one JSON line.
// debit: subscribed to "<prefix>/#" and "homeassistant/#", counts the
// messages forwarded live (the retained ones of the subscription aside):
// after the warm-up it prints "debut", counts for S seconds, prints "fin",
// then one JSON line, with the messages by kind of topic.
#include "base_banc.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <mosquitto.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

QElapsedTimer horloge;

struct Etat
{
    QString prefixe;
    // latence: the circuit followed, and each value seen (thousandths of an
    // ampere) with its arrival (ns on `horloge`).
    int circuit = 0;
    QHash<qint64, qint64> arrivees;
    // debit
    bool compte = false;
    qint64 messages = 0;
    qint64 octets = 0;
    qint64 retenus = 0;
    QHash<QString, qint64> parGenre;
};

// "circuit", "batterie", ..., "alarms", "status", or "homeassistant".
QString genre(const QString &prefixe, const QString &sujet)
{
    if (sujet.startsWith(QLatin1StringView("homeassistant/")))
        return QStringLiteral("homeassistant");
    const QStringList niveaux = sujet.mid(prefixe.size() + 1).split(QLatin1Char('/'));
    return niveaux.value(0);
}

void message_cb(mosquitto *, void *objet, const mosquitto_message *message)
{
    const qint64 maintenant = horloge.nsecsElapsed();
    auto &etat = *static_cast<Etat *>(objet);
    const QString sujet = QString::fromUtf8(message->topic);
    const QByteArray charge(static_cast<const char *>(message->payload), message->payloadlen);
    if (etat.circuit == 0 && message->retain && sujet.startsWith(etat.prefixe + QStringLiteral("/circuit/"))
        && sujet.endsWith(QLatin1StringView("/state")) && !charge.isEmpty()) {
        etat.circuit = sujet.section(QLatin1Char('/'), -2, -2).toInt();
    }
    if (etat.circuit != 0 && sujet == etat.prefixe + QStringLiteral("/circuit/%1/state").arg(etat.circuit)) {
        const QJsonObject objet = QJsonDocument::fromJson(charge).object();
        const qint64 valeur = std::llround(objet.value(QLatin1StringView("intensite")).toDouble() * 1000);
        if (!etat.arrivees.contains(valeur))
            etat.arrivees.insert(valeur, maintenant);
    }
    if (message->retain) {
        ++etat.retenus;
        return;
    }
    if (etat.compte) {
        ++etat.messages;
        etat.octets += message->payloadlen;
        ++etat.parGenre[genre(etat.prefixe, sujet)];
    }
}

// Serves the client for `ms` milliseconds, or until `fin` holds.
template<typename Condition>
bool servir(mosquitto *client, qint64 ms, Condition fin)
{
    const qint64 limite = horloge.elapsed() + ms;
    while (horloge.elapsed() < limite) {
        if (fin())
            return true;
        const int code = mosquitto_loop(client, 5, 1);
        if (code != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "broker: %s\n", mosquitto_strerror(code));
            return false;
        }
    }
    return fin();
}

double centile(std::vector<double> valeurs, double rang)
{
    if (valeurs.empty())
        return 0;
    std::sort(valeurs.begin(), valeurs.end());
    const auto indice = std::min(valeurs.size() - 1, size_t(std::ceil(rang * double(valeurs.size())) - 1));
    return valeurs[rang <= 0 ? 0 : indice];
}

int latence(mosquitto *client, Etat &etat, int ecritures, int intervalle)
{
    if (!servir(client, 10000, [&] { return etat.circuit != 0; })) {
        std::fprintf(stderr, "no retained circuit state within 10 s\n");
        return 1;
    }
    QSqlQuery requete;
    if (!requete.exec(QStringLiteral("SELECT Intensite FROM TB_Circuits WHERE Cle_primaire = %1").arg(etat.circuit))
        || !requete.next()) {
        std::fprintf(stderr, "database: %s\n", qPrintable(requete.lastError().text()));
        return 1;
    }
    const QVariant ancienne = requete.value(0);
    // Values never seen on this circuit: 100 A and up, a thousandth apart.
    const double base = 100 + double(QDateTime::currentMSecsSinceEpoch() % 100000) / 1000;
    std::vector<double> latences;
    int perdues = 0;
    for (int rang = 1; rang <= ecritures; ++rang) {
        const double valeur = base + double(rang) / 1000;
        const qint64 cle = std::llround(valeur * 1000);
        const qint64 debutPas = horloge.elapsed();
        if (!requete.exec(QStringLiteral("UPDATE TB_Circuits SET Intensite = %1 WHERE Cle_primaire = %2")
                              .arg(valeur, 0, 'f', 3)
                              .arg(etat.circuit))) {
            std::fprintf(stderr, "write: %s\n", qPrintable(requete.lastError().text()));
            return 1;
        }
        const qint64 ecrite = horloge.nsecsElapsed();
        if (servir(client, 5000, [&] { return etat.arrivees.contains(cle); }))
            latences.push_back(double(etat.arrivees.value(cle) - ecrite) / 1e6);
        else
            ++perdues;
        servir(client, std::max<qint64>(0, debutPas + intervalle - horloge.elapsed()), [] { return false; });
    }
    QSqlQuery remise;
    remise.prepare(QStringLiteral("UPDATE TB_Circuits SET Intensite = :valeur WHERE Cle_primaire = :id"));
    remise.bindValue(QStringLiteral(":valeur"), ancienne);
    remise.bindValue(QStringLiteral(":id"), etat.circuit);
    remise.exec();
    const QJsonObject resultat{
        {QStringLiteral("circuit"), etat.circuit},
        {QStringLiteral("ecritures"), ecritures},
        {QStringLiteral("latences"), int(latences.size())},
        {QStringLiteral("perdues"), perdues},
        {QStringLiteral("latence_min_ms"), centile(latences, 0)},
        {QStringLiteral("latence_p50_ms"), centile(latences, 0.50)},
        {QStringLiteral("latence_p99_ms"), centile(latences, 0.99)},
        {QStringLiteral("latence_max_ms"), centile(latences, 1.0)},
    };
    std::printf("%s\n", QJsonDocument(resultat).toJson(QJsonDocument::Compact).constData());
    return 0;
}

int debit(mosquitto *client, Etat &etat, int secondes, int chauffe)
{
    servir(client, qint64(chauffe) * 1000, [] { return false; });
    etat.compte = true;
    const qint64 debut = horloge.nsecsElapsed();
    std::printf("debut\n");
    std::fflush(stdout);
    if (!servir(client, qint64(secondes) * 1000, [] { return false; }) && horloge.elapsed() < secondes * 1000)
        return 1;
    etat.compte = false;
    const double duree = double(horloge.nsecsElapsed() - debut) / 1e9;
    std::printf("fin\n");
    std::fflush(stdout);
    QJsonObject parGenre;
    for (auto it = etat.parGenre.cbegin(); it != etat.parGenre.cend(); ++it)
        parGenre.insert(it.key(), double(it.value()));
    const QJsonObject resultat{
        {QStringLiteral("secondes"), duree},
        {QStringLiteral("messages"), double(etat.messages)},
        {QStringLiteral("octets"), double(etat.octets)},
        {QStringLiteral("retenus"), double(etat.retenus)},
        {QStringLiteral("par_genre"), parGenre},
    };
    std::printf("%s\n", QJsonDocument(resultat).toJson(QJsonDocument::Compact).constData());
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser options;
    options.addHelpOption();
    options.addOptions({{QStringLiteral("mode"), QStringLiteral("latence or debit"), QStringLiteral("mode")},
                        {QStringLiteral("ecritures"), QStringLiteral("writes (latence)"), QStringLiteral("n"), QStringLiteral("60")},
                        {QStringLiteral("intervalle"), QStringLiteral("between writes"), QStringLiteral("ms"), QStringLiteral("1033")},
                        {QStringLiteral("secondes"), QStringLiteral("measure length (debit)"), QStringLiteral("s"), QStringLiteral("60")},
                        {QStringLiteral("chauffe"), QStringLiteral("warm-up (debit)"), QStringLiteral("s"), QStringLiteral("5")},
                        {QStringLiteral("port"), QStringLiteral("broker port"), QStringLiteral("port"), QStringLiteral("1883")},
                        {QStringLiteral("prefixe"), QStringLiteral("topic prefix"), QStringLiteral("prefix"), QStringLiteral("tidewell")}});
    options.process(application);
    const QString mode = options.value(QStringLiteral("mode"));
    if (mode != QLatin1StringView("latence") && mode != QLatin1StringView("debit")) {
        std::fprintf(stderr, "usage: abonne_mqtt --mode latence|debit\n");
        return 2;
    }
    horloge.start();

    if (mode == QLatin1StringView("latence")) {
        if (!ouvrir_base_banc())
            return 1;
    }

    mosquitto_lib_init();
    Etat etat;
    etat.prefixe = options.value(QStringLiteral("prefixe"));
    mosquitto *client = mosquitto_new(nullptr, true, &etat);
    mosquitto_message_callback_set(client, message_cb);
    int code = mosquitto_connect(client, "127.0.0.1", options.value(QStringLiteral("port")).toInt(), 30);
    if (code == MOSQ_ERR_SUCCESS) {
        const QByteArray filtre = (etat.prefixe + QStringLiteral("/#")).toUtf8();
        code = mosquitto_subscribe(client, nullptr, filtre.constData(), 1);
    }
    if (code == MOSQ_ERR_SUCCESS && mode == QLatin1StringView("debit"))
        code = mosquitto_subscribe(client, nullptr, "homeassistant/#", 1);
    if (code != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "broker: %s\n", mosquitto_strerror(code));
        return 1;
    }
    const int sortie = mode == QLatin1StringView("latence")
        ? latence(client, etat, options.value(QStringLiteral("ecritures")).toInt(),
                  options.value(QStringLiteral("intervalle")).toInt())
        : debit(client, etat, options.value(QStringLiteral("secondes")).toInt(),
                options.value(QStringLiteral("chauffe")).toInt());
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    return sortie;
}
