// Clients of the live feed, or of the same GET routes polled, for bench/flux;
// and the writer that changes one circuit every second in the database.
//
//   clients_flux --mode flux|sondage --clients N [--secondes S] [--chauffe S]
//                [--periode MS] [--port P] [--sans-ecrivain] [--bord]
//
// flux: N WebSocket clients on ws://127.0.0.1:<port>/flux, each subscribed to
// every family summary and every element list of the boat in the database.
// sondage: N clients that each request every one of those GET routes once per
// period, one request at a time on a kept-alive connection.
// Once every client is served (all snapshots, or one whole round of GETs),
// after the warm-up, it prints "debut" on a line, measures for S seconds,
// prints "fin", then one JSON line: statements per second on the database
// (MariaDB's Questions, the writer's own left out), the latency from each
// database write to each client's first message (or answer) that shows it,
// and what the clients received. --sans-ecrivain: no writer, the clients
// only follow what changes (another program's writes). --bord: the glance
// too ("bord", /elements/bord), which every view of the dashboard follows
// for its header. MariaDB is reached as root through
// MYSQL_UNIX_PORT, database tidewell.
#include "base_banc.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

QElapsedTimer horloge;

struct Cible
{
    QString sujet;
    QByteArray chemin;
};

// The subjects of the boat: every family summary, every family's element
// list, and the glance when `bord`.
QList<Cible> cibles_du_bateau(bool bord)
{
    QList<Cible> cibles;
    const char *mots[] = {"circuits", "capteurs", "reservoirs", "batteries"};
    for (const char *mot : mots)
        cibles.append({QStringLiteral("familles/%1").arg(QLatin1StringView(mot)),
                       QByteArray("/elements/familles?type=") + mot});
    QSqlQuery familles;
    familles.exec(QStringLiteral("SELECT Cle_primaire, Type_source FROM TB_Familles ORDER BY Cle_primaire"));
    while (familles.next()) {
        const int type = familles.value(1).toInt();
        if (type < 1 || type > 4)
            continue;
        const char *mot = type == 1 ? "circuits" : type == 2 ? "capteurs" : type == 3 ? "reservoirs" : "batteries";
        const int id = familles.value(0).toInt();
        cibles.append({QStringLiteral("elements/%1/%2").arg(QLatin1StringView(mot)).arg(id),
                       QByteArray("/elements?type=") + mot + "&famille=" + QByteArray::number(id)});
    }
    if (bord)
        cibles.append({QStringLiteral("bord"), QByteArrayLiteral("/elements/bord")});
    return cibles;
}

qint64 questions()
{
    QSqlQuery requete;
    if (!requete.exec(QStringLiteral("SHOW GLOBAL STATUS LIKE 'Questions'")) || !requete.next())
        return -1;
    return requete.value(1).toLongLong();
}

double centile(std::vector<double> valeurs, double p)
{
    if (valeurs.empty())
        return -1;
    std::sort(valeurs.begin(), valeurs.end());
    const size_t rang = std::min(valeurs.size() - 1, size_t(p * double(valeurs.size())));
    return valeurs[rang];
}

struct Mesure
{
    bool active = false;
    std::vector<double> latences;
    qint64 messages = 0;
    qint64 octets = 0;
    qint64 reponses = 0;
    qint64 erreurs = 0;
};

// The writer: one circuit shown on the home screen, its voltage changed every
// second to a value never seen before.
struct Ecrivain
{
    int circuit = 0;
    int famille = 0;
    double tension = 0;
    // Every write: its value in thousandths of a volt, and when it returned
    // (ms on `horloge`), with its rank, so that a message showing an older
    // value still counts for that write.
    QHash<qint64, std::pair<int, qint64>> ecrites;
    int rang = -1;
    int ecritures = 0; // during the measure
    bool mesure = false;

    bool preparer()
    {
        QSqlQuery requete;
        if (!requete.exec(QStringLiteral("SELECT Cle_primaire, ID_Famille FROM TB_Circuits "
                                         "WHERE Priorite_affichage_accueil > 0 ORDER BY Cle_primaire LIMIT 1"))
            || !requete.next())
            return false;
        circuit = requete.value(0).toInt();
        famille = requete.value(1).toInt();
        tension = 10 + double(QDateTime::currentMSecsSinceEpoch() % 1000) / 10;
        return true;
    }

    void ecrire()
    {
        tension += 0.001;
        QSqlQuery requete;
        if (!requete.exec(QStringLiteral("UPDATE TB_Circuits SET Tension = %1 WHERE Cle_primaire = %2")
                              .arg(tension, 0, 'f', 3)
                              .arg(circuit))) {
            std::fprintf(stderr, "write: %s\n", qPrintable(requete.lastError().text()));
            return;
        }
        ecrites.insert(std::llround(tension * 1000), {++rang, horloge.elapsed()});
        if (mesure)
            ++ecritures;
    }

    // The write that `circuit`'s object, as the feed or a GET gives it,
    // shows: its rank and when it returned; nothing for another object or
    // value.
    std::optional<std::pair<int, qint64>> montree(const QJsonObject &objet) const
    {
        if (objet.value(QStringLiteral("id")).toInt() != circuit)
            return std::nullopt;
        const auto ecrite = ecrites.constFind(std::llround(objet.value(QStringLiteral("tension")).toDouble() * 1000));
        if (ecrite == ecrites.constEnd())
            return std::nullopt;
        return *ecrite;
    }
};

// Records, for one client, the latency of the first message or answer that
// shows each write (a later write seen first leaves the earlier one unseen).
void noter(const Ecrivain &ecrivain, const QJsonArray &elements, int &dernierVu, Mesure &mesure)
{
    for (const QJsonValue &element : elements) {
        const std::optional<std::pair<int, qint64>> ecrite = ecrivain.montree(element.toObject());
        if (ecrite && ecrite->first > dernierVu) {
            dernierVu = ecrite->first;
            mesure.latences.push_back(double(horloge.elapsed() - ecrite->second));
        }
    }
}


class ClientFlux
{
public:
    ClientFlux(quint16 port, const QList<Cible> &cibles, const Ecrivain &ecrivain, Mesure &mesure)
        : cibles_(cibles), ecrivain_(ecrivain), mesure_(mesure)
    {
        QObject::connect(&socket_, &QWebSocket::connected, &socket_, [this] {
            QJsonArray sujets;
            for (const Cible &cible : cibles_)
                sujets.append(cible.sujet);
            socket_.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{
                {QStringLiteral("id"), 1}, {QStringLiteral("type"), QStringLiteral("abonner")},
                {QStringLiteral("sujets"), sujets}}).toJson(QJsonDocument::Compact)));
        });
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                         [this](const QString &texte) { recevoir(texte); });
        QObject::connect(&socket_, &QWebSocket::disconnected, &socket_, [this] {
            if (mesure_.active)
                ++mesure_.erreurs;
        });
        socket_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/flux").arg(port)));
    }

    bool pret() const { return instantanes_ >= cibles_.size(); }

private:
    void recevoir(const QString &texte)
    {
        const QJsonObject message = QJsonDocument::fromJson(texte.toUtf8()).object();
        const QString type = message.value(QStringLiteral("type")).toString();
        if (type == QLatin1StringView("instantane"))
            ++instantanes_;
        if (!mesure_.active)
            return;
        ++mesure_.messages;
        mesure_.octets += texte.size();
        if (type == QLatin1StringView("erreur") || type == QLatin1StringView("panne"))
            ++mesure_.erreurs;
        const QJsonArray elements = type == QLatin1StringView("changement")
            ? message.value(QStringLiteral("elements")).toArray()
            : message.value(QStringLiteral("donnees")).toObject().value(QStringLiteral("elements")).toArray();
        noter(ecrivain_, elements, vue_, mesure_);
    }

    QWebSocket socket_;
    const QList<Cible> &cibles_;
    const Ecrivain &ecrivain_;
    Mesure &mesure_;
    qsizetype instantanes_ = 0;
    int vue_ = -1;
};

class ClientSondage
{
public:
    ClientSondage(quint16 port, int periodeMs, const QList<Cible> &cibles, const Ecrivain &ecrivain, Mesure &mesure)
        : cibles_(cibles), ecrivain_(ecrivain), mesure_(mesure), periodeMs_(periodeMs)
    {
        QObject::connect(&socket_, &QTcpSocket::connected, &socket_, [this] { tour(); });
        QObject::connect(&socket_, &QTcpSocket::readyRead, &socket_, [this] { lire(); });
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }

    bool pret() const { return tours_ >= 1; }

private:
    void tour()
    {
        debutTour_ = horloge.elapsed();
        suivante_ = 0;
        envoyer();
    }

    void envoyer()
    {
        socket_.write("GET " + cibles_[suivante_].chemin + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    void lire()
    {
        recu_ += socket_.readAll();
        const qsizetype finEntetes = recu_.indexOf("\r\n\r\n");
        if (finEntetes < 0)
            return;
        const QByteArray entetes = recu_.left(finEntetes).toLower();
        const qsizetype position = entetes.indexOf("content-length:");
        const qsizetype longueur = position < 0 ? 0 : entetes.mid(position + 15, entetes.indexOf('\r', position) - position - 15).trimmed().toLongLong();
        if (recu_.size() < finEntetes + 4 + longueur)
            return;
        const QByteArray corps = recu_.mid(finEntetes + 4, longueur);
        const bool ok = recu_.startsWith("HTTP/1.1 200");
        recu_.remove(0, finEntetes + 4 + longueur);
        if (mesure_.active) {
            ++mesure_.reponses;
            mesure_.octets += corps.size();
            if (!ok)
                ++mesure_.erreurs;
            if (corps.contains("\"tension\""))
                noter(ecrivain_, QJsonDocument::fromJson(corps).object().value(QStringLiteral("elements")).toArray(),
                      vue_, mesure_);
        }
        if (++suivante_ < cibles_.size()) {
            envoyer();
            return;
        }
        ++tours_;
        // The next round at the next period, or at once when this one overran.
        const qint64 reste = periodeMs_ - (horloge.elapsed() - debutTour_);
        QTimer::singleShot(std::max<qint64>(0, reste), &socket_, [this] { tour(); });
    }

    QTcpSocket socket_;
    const QList<Cible> &cibles_;
    const Ecrivain &ecrivain_;
    Mesure &mesure_;
    int periodeMs_;
    QByteArray recu_;
    qsizetype suivante_ = 0;
    qint64 debutTour_ = 0;
    int tours_ = 0;
    int vue_ = -1;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser options;
    options.addOptions({{QStringLiteral("mode"), QStringLiteral("flux or sondage"), QStringLiteral("mode")},
                        {QStringLiteral("clients"), QStringLiteral("number of clients"), QStringLiteral("n")},
                        {QStringLiteral("secondes"), QStringLiteral("measure length"), QStringLiteral("s"), QStringLiteral("30")},
                        {QStringLiteral("chauffe"), QStringLiteral("warm-up"), QStringLiteral("s"), QStringLiteral("5")},
                        {QStringLiteral("periode"), QStringLiteral("polling period"), QStringLiteral("ms"), QStringLiteral("1000")},
                        {QStringLiteral("port"), QStringLiteral("service port"), QStringLiteral("port"), QStringLiteral("8080")},
                        {QStringLiteral("sans-ecrivain"), QStringLiteral("no writer")},
                        {QStringLiteral("bord"), QStringLiteral("the glance too, as the dashboard")}});
    options.process(application);
    const QString mode = options.value(QStringLiteral("mode"));
    const int nombre = options.value(QStringLiteral("clients")).toInt();
    const int secondes = options.value(QStringLiteral("secondes")).toInt();
    const int chauffe = options.value(QStringLiteral("chauffe")).toInt();
    const int periode = options.value(QStringLiteral("periode")).toInt();
    const quint16 port = quint16(options.value(QStringLiteral("port")).toUInt());
    if ((mode != QLatin1StringView("flux") && mode != QLatin1StringView("sondage")) || nombre <= 0 || secondes <= 0) {
        std::fprintf(stderr, "usage: clients_flux --mode flux|sondage --clients N [--secondes S]\n");
        return 2;
    }

    if (!ouvrir_base_banc())
        return 1;
    horloge.start();
    const QList<Cible> cibles = cibles_du_bateau(options.isSet(QStringLiteral("bord")));
    Ecrivain ecrivain;
    if (cibles.isEmpty() || !ecrivain.preparer()) {
        std::fprintf(stderr, "no family or no circuit shown on the home screen\n");
        return 1;
    }

    Mesure mesure;
    std::vector<std::unique_ptr<ClientFlux>> fluxs;
    std::vector<std::unique_ptr<ClientSondage>> sondages;
    // One new connection every 5 ms: a burst of hundreds overflows the
    // listening socket's backlog, and a dropped SYN waits seconds for its retry.
    QTimer arrivees;
    QObject::connect(&arrivees, &QTimer::timeout, &arrivees, [&] {
        if (mode == QLatin1StringView("flux"))
            fluxs.push_back(std::make_unique<ClientFlux>(port, cibles, ecrivain, mesure));
        else
            sondages.push_back(std::make_unique<ClientSondage>(port, periode, cibles, ecrivain, mesure));
        if (int(fluxs.size() + sondages.size()) == nombre)
            arrivees.stop();
    });
    arrivees.start(5);
    const auto tous_prets = [&] {
        return int(fluxs.size() + sondages.size()) == nombre
            && std::all_of(fluxs.begin(), fluxs.end(), [](const auto &c) { return c->pret(); })
            && std::all_of(sondages.begin(), sondages.end(), [](const auto &c) { return c->pret(); });
    };
    QElapsedTimer attente;
    attente.start();
    while (!tous_prets()) {
        if (attente.elapsed() > 120000) {
            std::fprintf(stderr, "clients not served within 120 s\n");
            return 1;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    // About one write a second, 1.033 s apart: a writer locked to the feed's
    // period would see one phase of it only; this one sweeps the whole period
    // in turn, so latencies spread as an independent writer's would.
    QTimer minuterie;
    minuterie.setTimerType(Qt::PreciseTimer);
    QObject::connect(&minuterie, &QTimer::timeout, &minuterie, [&] { ecrivain.ecrire(); });
    if (!options.isSet(QStringLiteral("sans-ecrivain")))
        minuterie.start(1033);
    QTimer::singleShot(chauffe * 1000, &application, [&] {
        mesure.active = true;
        ecrivain.mesure = true;
        const qint64 avant = questions();
        const qint64 debut = horloge.elapsed();
        std::printf("debut\n");
        std::fflush(stdout);
        QTimer::singleShot(secondes * 1000, &application, [&, avant, debut] {
            const qint64 apres = questions();
            const double duree = double(horloge.elapsed() - debut) / 1000;
            mesure.active = false;
            std::printf("fin\n");
            std::fflush(stdout);
            // The writer's updates and the two counter reads are not the service's.
            const double instructions = double(apres - avant - ecrivain.ecritures - 2) / duree;
            const QJsonObject resultat{
                {QStringLiteral("mode"), mode},
                {QStringLiteral("clients"), nombre},
                {QStringLiteral("sujets"), int(cibles.size())},
                {QStringLiteral("secondes"), duree},
                {QStringLiteral("instructions_par_s"), instructions},
                {QStringLiteral("ecritures"), ecrivain.ecritures},
                {QStringLiteral("latences"), int(mesure.latences.size())},
                {QStringLiteral("latence_p50_ms"), centile(mesure.latences, 0.50)},
                {QStringLiteral("latence_p99_ms"), centile(mesure.latences, 0.99)},
                {QStringLiteral("latence_max_ms"), centile(mesure.latences, 1.0)},
                {QStringLiteral("messages"), double(mesure.messages)},
                {QStringLiteral("reponses"), double(mesure.reponses)},
                {QStringLiteral("octets"), double(mesure.octets)},
                {QStringLiteral("erreurs"), double(mesure.erreurs)},
            };
            std::printf("%s\n", QJsonDocument(resultat).toJson(QJsonDocument::Compact).constData());
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    });
    return application.exec();
}
