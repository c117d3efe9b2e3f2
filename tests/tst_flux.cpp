// The live feed on /flux, against a server of this program's own with a short
// period and a MariaDB server of its own (stopped and started again by one
// case): snapshots that are the GET answers, changes by object, membership
// changes, unsubscribing, refused requests, a client that stops reading, the
// database going away and back, a command seen before the next period, one
// read per period whatever the number of clients (counted with the server's
// own statement counter), the limits and the access tokens. Every message the
// clients received is checked at the end against the JSON Schemas of
// docs/flux.md.
#include "acces/jetons.h"
#include "base_test.h"
#include "flux/sujets.h"
#include "http_test.h"
#include "jetons_test.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int PERIODE_MS = 200;

// Every message a client of this program received, for the schema check.
QList<QByteArray> &messages_recus()
{
    static QList<QByteArray> liste;
    return liste;
}

// A small boat: two circuit families, a battery bank, a sensor, a tank, and
// an alarm notified by e-mail with one occurrence an hour ago and one older
// than the alert subject's day.
const QStringList BATEAU = {
    QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES "
                   "(1, 'Eclairage', 1, 1), (2, 'Pompes', 1, 2), (3, 'Parc', 4, 1), (4, 'Mesures', 2, 1), "
                   "(5, 'Cuves', 3, 1)"),
    QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, "
                   "Etat_commande_carte, Etat_systeme, Consigne, Old_consigne, Tension, Intensite) VALUES "
                   "(1, 'Feux', 1, 1, 0, 0, 0, 100, 0, 12.5, 1.25), (2, 'Salon', 1, 2, 0, 0, 0, 50, 0, 12.4, 0.5), "
                   "(3, 'Pont', 1, 3, 0, 0, 0, 0, 0, 0, 0), (4, 'Cale', 2, 1, 0, 0, 0, 0, 0, 0, 0)"),
    QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, "
                   "Type, Soc, Tension, Tension_nominale) VALUES "
                   "(1, 'Service', 3, 1, 0, 1, 87.5, 12.9, 12), (2, 'Moteur', 3, 2, 0, 1, 99, 13.1, 12)"),
    QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES (3, 'TENSION', 'V', 0)"),
    QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, "
                   "Etat_systeme, Type_entrees, Entrees, ID_Variable, Valeur, Precision_affichage_accueil, "
                   "Precision_affichage_mesures) VALUES (1, 'Quai', 4, 1, 0, 0, 0, '', 3, 230.4, 1, 1)"),
    QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, "
                   "Etat_systeme, Etat_entrees, Niveau, Capacite, Logique) VALUES (1, 'Eau', 5, 1, 0, 0, 60, 400, 0)"),
    QStringLiteral("INSERT INTO TB_Events (Cle_primaire, Nom, Alarme_email, Alarme_sms, Texte_email, Texte_sms) "
                   "VALUES (1, 'Cale', 1, 0, 'Eau dans la cale', '')"),
    QStringLiteral("INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) VALUES "
                   "(UTC_TIMESTAMP() - INTERVAL 1 HOUR, 1, 6, 1), (UTC_TIMESTAMP() - INTERVAL 30 HOUR, 1, 6, 1)"),
};

// The GET of the alert subject: the last 24 hours.
QByteArray cible_alertes()
{
    const QString depuis = QDateTime::currentDateTimeUtc().addSecs(-24 * 3600).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return "/alertes?depuis=" + QUrl::toPercentEncoding(depuis);
}

// A GET answer's body as it stands at depth 1 of a message: each line after
// the first four spaces further right, no final line feed.
QByteArray a_la_profondeur_1(QByteArray corps)
{
    corps.chop(1);
    corps.replace("\n", "\n    ");
    return corps;
}

QByteArray demande(qint64 id, const char *type, const QStringList &sujets)
{
    QJsonObject objet{{QStringLiteral("id"), id}, {QStringLiteral("type"), QLatin1StringView(type)},
                      {QStringLiteral("sujets"), QJsonArray::fromStringList(sujets)}};
    return QJsonDocument(objet).toJson(QJsonDocument::Compact);
}

// A client of the feed through QWebSocket (which answers pings by itself):
// keeps every message and checks that "seq" runs 1, 2, 3...
class ClientFlux
{
public:
    explicit ClientFlux(quint16 port, const QByteArray &chemin = "/flux", const QByteArray &autorisation = {})
    {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_, [this](const QString &texte) {
            const QByteArray octets = texte.toUtf8();
            messages_recus().append(octets);
            const QJsonObject message = QJsonDocument::fromJson(octets).object();
            const qint64 seq = message.value(QStringLiteral("seq")).toInteger(-1);
            if (seq != dernierSeq_ + 1)
                seqRompu_ = true;
            dernierSeq_ = seq;
            textes_.append(octets);
            messages_.append(message);
        });
        QObject::connect(&socket_, &QWebSocket::connected, &socket_, [this] { ouvert_ = true; });
        QObject::connect(&socket_, &QWebSocket::disconnected, &socket_, [this] { ferme_ = true; });
        QNetworkRequest requete(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(QLatin1StringView(chemin))));
        if (!autorisation.isEmpty())
            requete.setRawHeader("Authorization", autorisation);
        socket_.open(requete);
    }

    // The upgrade went through (the service may have closed it since).
    bool ouvrir()
    {
        return QTest::qWaitFor([this] { return ouvert_ || ferme_; }, 10000) && ouvert_;
    }
    void envoyer(const QByteArray &texte) { socket_.sendTextMessage(QString::fromUtf8(texte)); }
    void envoyer_binaire(const QByteArray &octets) { socket_.sendBinaryMessage(octets); }

    // The next message not yet taken; an empty object when none came in time.
    QJsonObject suivant(int delaiMs = 5000)
    {
        if (!QTest::qWaitFor([this] { return lus_ < messages_.size(); }, delaiMs))
            return {};
        return messages_[lus_++];
    }
    // The text of the message suivant() gave last.
    QByteArray texte() const { return textes_.value(lus_ - 1); }
    // True when no message came within `delaiMs`.
    bool silencieux(int delaiMs)
    {
        QTest::qWait(delaiMs);
        return lus_ == messages_.size();
    }
    bool attendre_fermeture(int delaiMs = 10000)
    {
        return QTest::qWaitFor([this] { return ferme_; }, delaiMs);
    }
    bool ferme() const { return ferme_; }
    int code_fermeture() const { return socket_.closeCode(); }
    bool seq_continu() const { return !seqRompu_; }

private:
    QWebSocket socket_;
    QList<QByteArray> textes_;
    QList<QJsonObject> messages_;
    qsizetype lus_ = 0;
    qint64 dernierSeq_ = 0;
    bool seqRompu_ = false;
    bool ouvert_ = false;
    bool ferme_ = false;
};

// A client of its own on a socket with a tiny receive buffer, that takes
// bytes only when told to, so that the service sees it stop reading; it never
// answers a ping.
class ClientBrut
{
public:
    explicit ClientBrut(quint16 port)
    {
        const int descripteur = ::socket(AF_INET, SOCK_STREAM, 0);
        const int taille = 4096;
        ::setsockopt(descripteur, SOL_SOCKET, SO_RCVBUF, &taille, sizeof taille);
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_port = htons(port);
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The listening socket accepts in the kernel: no event loop needed.
        if (::connect(descripteur, reinterpret_cast<sockaddr *>(&adresse), sizeof adresse) != 0
            || !socket_.setSocketDescriptor(descripteur))
            ::close(descripteur);
        socket_.setReadBufferSize(1024);
    }

    // Sends the upgrade request and reads the answer's header.
    bool ouvrir(const QByteArray &chemin = "/flux")
    {
        socket_.write("GET " + chemin + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray entete;
        const bool lue = QTest::qWaitFor([&] {
            entete += socket_.readAll();
            return entete.contains("\r\n\r\n") || socket_.state() != QAbstractSocket::ConnectedState;
        }, 10000);
        const qsizetype fin = entete.indexOf("\r\n\r\n");
        if (!lue || fin < 0)
            return false;
        recu_ = entete.mid(fin + 4);
        return entete.startsWith("HTTP/1.1 101");
    }

    // A masked text frame, as a client must send.
    void envoyer(const QByteArray &texte)
    {
        const char cle[4] = {0x11, 0x22, 0x33, 0x44};
        QByteArray trame;
        trame.append(char(0x81));
        if (texte.size() < 126) {
            trame.append(char(0x80 | texte.size()));
        } else {
            trame.append(char(0x80 | 126));
            trame.append(char(texte.size() >> 8));
            trame.append(char(texte.size() & 0xff));
        }
        trame.append(cle, 4);
        for (qsizetype i = 0; i < texte.size(); ++i)
            trame.append(char(texte[i] ^ cle[i % 4]));
        socket_.write(trame);
    }

    // From now on, takes everything that comes and decodes it, with a
    // receive buffer that lets the backlog come in a few reads.
    void lire()
    {
        const int taille = 4 * 1024 * 1024;
        ::setsockopt(int(socket_.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &taille, sizeof taille);
        socket_.setReadBufferSize(0);
    }

    // Waits until `condition` holds on the messages decoded so far, reading
    // meanwhile if lire() was called.
    bool attendre(const std::function<bool()> &condition, int delaiMs)
    {
        return QTest::qWaitFor([&] {
            decoder();
            return condition();
        }, delaiMs);
    }

    const QList<QByteArray> &messages() const { return messages_; }
    bool ferme() const { return ferme_ || socket_.state() != QAbstractSocket::ConnectedState; }
    int code_fermeture() const { return codeFermeture_; }

private:
    void decoder()
    {
        if (socket_.readBufferSize() == 0)
            recu_ += socket_.readAll();
        for (;;) {
            if (recu_.size() < 2)
                return;
            const quint8 code = quint8(recu_[0]) & 0x0f;
            qint64 longueur = quint8(recu_[1]) & 0x7f;
            qsizetype debut = 2;
            if (longueur == 126) {
                if (recu_.size() < 4)
                    return;
                longueur = (quint8(recu_[2]) << 8) | quint8(recu_[3]);
                debut = 4;
            } else if (longueur == 127) {
                if (recu_.size() < 10)
                    return;
                longueur = 0;
                for (int i = 2; i < 10; ++i)
                    longueur = (longueur << 8) | quint8(recu_[i]);
                debut = 10;
            }
            if (recu_.size() < debut + longueur)
                return;
            const QByteArray charge = recu_.mid(debut, longueur);
            const bool fin = quint8(recu_[0]) & 0x80;
            recu_.remove(0, debut + longueur);
            if (code == 0x1 || code == 0x0) {
                enCours_ += charge;
                if (fin) {
                    messages_recus().append(enCours_);
                    messages_.append(std::exchange(enCours_, {}));
                }
            } else if (code == 0x8) {
                ferme_ = true;
                codeFermeture_ = charge.size() >= 2 ? (quint8(charge[0]) << 8) | quint8(charge[1]) : 1005;
            }
        }
    }

    QTcpSocket socket_;
    QByteArray recu_;
    QByteArray enCours_;
    QList<QByteArray> messages_;
    bool ferme_ = false;
    int codeFermeture_ = -1;
};

QJsonObject json(const QByteArray &texte)
{
    return QJsonDocument::fromJson(texte).object();
}

// The element list a client of one element subject holds after `messages`:
// its last snapshot's, with the changes that came after it in place.
QJsonValue etat_du_client(const QList<QByteArray> &messages)
{
    const QString cle = QStringLiteral("elements");
    qsizetype debut = messages.size() - 1;
    while (debut >= 0 && json(messages[debut]).value(QStringLiteral("type")) != QStringLiteral("instantane"))
        --debut;
    if (debut < 0)
        return {};
    QJsonArray elements = json(messages[debut]).value(QStringLiteral("donnees")).toObject().value(cle).toArray();
    for (qsizetype i = debut + 1; i < messages.size(); ++i) {
        for (const QJsonValue &change : json(messages[i]).value(cle).toArray()) {
            for (qsizetype j = 0; j < elements.size(); ++j) {
                if (elements[j].toObject().value(QStringLiteral("id")) == change.toObject().value(QStringLiteral("id")))
                    elements[j] = change;
            }
        }
    }
    return elements;
}

// What is wrong with `message` as the snapshot of `sujet` whose GET answer is
// `reponse`: empty when its "donnees" are that body, byte for byte.
QString ecart_instantane(const QJsonObject &message, const QByteArray &texte, const QString &sujet,
                         const ReponseHttp &reponse)
{
    if (message.value(QStringLiteral("type")) != QStringLiteral("instantane")
        || message.value(QStringLiteral("sujet")) != sujet)
        return QStringLiteral("instantane de %1 attendu, reçu %2").arg(sujet, QString::fromUtf8(texte));
    const QByteArray cle = "\"donnees\": ";
    if (!reponse.recue || !texte.contains(cle + a_la_profondeur_1(reponse.corps) + ",\n    \"seq\"")) {
        // Large lists: the first difference, with some context, tells more
        // than both texts cut short by the log.
        const QByteArray attendu = a_la_profondeur_1(reponse.corps);
        const qsizetype debut = texte.indexOf(cle) + cle.size();
        qsizetype i = 0;
        while (i < attendu.size() && debut + i < texte.size() && attendu[i] == texte[debut + i])
            ++i;
        return QStringLiteral("donnees différentes de la réponse GET %1 à l'octet %2 (%3 octets attendus) :\n%4\n---\n%5")
            .arg(reponse.statut)
            .arg(i)
            .arg(attendu.size())
            .arg(QString::fromUtf8(attendu.mid(std::max<qsizetype>(0, i - 300), 600)),
                 QString::fromUtf8(texte.mid(std::max<qsizetype>(0, debut + i - 300), 600)));
    }
    return {};
}

// Largest number of bytes waiting in any of the feed's sockets of `serveur`.
qint64 attente_max(QHttpServer &serveur)
{
    qint64 maximum = 0;
    for (const QWebSocket *socket : serveur.findChildren<QWebSocket *>())
        maximum = std::max(maximum, socket->bytesToWrite());
    return maximum;
}

const QByteArray JETON_LECTURE = QByteArray(40, 'l');

// A read of `genre` from "key|value" items: the key is the object's "id", or
// for alerts its "date"; a single "!text" item is a failed read.
Releve releve(GenreSujet genre, const QStringList &elements, const QString &depuis = {})
{
    if (elements.size() == 1 && elements[0].startsWith(QLatin1Char('!')))
        return {Echec{elements[0].mid(1)}, depuis, {}, {}};
    QList<ObjetJson> objets;
    for (const QString &element : elements) {
        const QString cle = element.section(QLatin1Char('|'), 0, 0);
        EcrivainJson json;
        if (genre == GenreSujet::Alertes)
            json.membre("date", cle);
        else
            json.membre("id", cle.toInt());
        json.membre("v", element.section(QLatin1Char('|'), 1));
        objets.append({genre == GenreSujet::Alertes ? 0 : cle.toInt(), json.terminer()});
    }
    return {objets, depuis, {}, {}};
}

} // namespace

class TestFlux : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void reglage_de_periode_data();
    void reglage_de_periode();
    void comparaison_data();
    void comparaison();
    void instantane_egal_get_data();
    void instantane_egal_get();
    void changement_d_un_objet_data();
    void changement_d_un_objet();
    void instantane_quand_la_liste_change_data();
    void instantane_quand_la_liste_change();
    void desabonner();
    void requete_refusee_data();
    void requete_refusee();
    void mise_a_niveau_ailleurs_data();
    void mise_a_niveau_ailleurs();
    void fermetures_data();
    void fermetures();
    void jetons_data();
    void jetons();
    void commande_avant_la_periode();
    void cinquante_clients_une_lecture();
    void sujets_jamais_lus_data();
    void sujets_jamais_lus();
    void client_qui_ne_lit_pas();
    void panne_puis_retour();
    void messages_conformes_au_schema();

private:
    void preparer_bateau();

    base_test::ServeurPrive serveurBdd;
    std::unique_ptr<ServeurTest> serveur;
    ReglagesFlux reglages;
};

void TestFlux::initTestCase()
{
    const QString erreur = serveurBdd.demarrer(QStringLiteral("tidewell_flux"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    qputenv("TIDEWELL_FEED_PERIOD_MS", QByteArray::number(PERIODE_MS));
    const Resultat<ReglagesFlux> lus = lire_reglages_flux();
    QVERIFY2(lus, qPrintable(lus ? QString() : lus.echec()));
    reglages = *lus;
    QCOMPARE(reglages.periode, std::chrono::milliseconds(PERIODE_MS));
    serveur = std::make_unique<ServeurTest>(reglages);
    QVERIFY(serveur->port() != 0);
}

void TestFlux::init()
{
    // Each case starts with no feed connection left on the server.
    QVERIFY(QTest::qWaitFor([this] { return serveur->http().findChildren<QWebSocket *>().isEmpty(); }, 10000));
}

void TestFlux::cleanupTestCase()
{
    qunsetenv("TIDEWELL_TOKENS_FILE");
    (void)configurer_acces();
    serveur.reset();
    serveurBdd.finir();
}

void TestFlux::preparer_bateau()
{
    const QString erreur = base_test::remplir_tables(BATEAU);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

void TestFlux::reglage_de_periode_data()
{
    QTest::addColumn<QByteArray>("valeur");
    QTest::addColumn<int>("periode"); // -1: refused

    QTest::newRow("absente") << QByteArray() << 1000;
    QTest::newRow("minimum") << QByteArray("200") << 200;
    QTest::newRow("sous le minimum") << QByteArray("199") << -1;
    QTest::newRow("pas un nombre") << QByteArray("1s") << -1;
    QTest::newRow("au-dela de 32 bits") << QByteArray("4294967496") << -1;
    QTest::newRow("negative") << QByteArray("-1000") << -1;
}

void TestFlux::reglage_de_periode()
{
    QFETCH(QByteArray, valeur);
    QFETCH(int, periode);
    const QByteArray avant = qgetenv("TIDEWELL_FEED_PERIOD_MS");
    qputenv("TIDEWELL_FEED_PERIOD_MS", valeur);
    const Resultat<ReglagesFlux> lus = lire_reglages_flux();
    qputenv("TIDEWELL_FEED_PERIOD_MS", avant);
    if (periode < 0) {
        QVERIFY(!lus);
        QCOMPARE(lus.echec(), QStringLiteral("TIDEWELL_FEED_PERIOD_MS : entier de 200 à 86400000 attendu "
                                             "(millisecondes), reçu \"%1\"").arg(QString::fromLatin1(valeur)));
    } else {
        QVERIFY(lus);
        QCOMPARE(lus->periode, std::chrono::milliseconds(periode));
    }
}

void TestFlux::comparaison_data()
{
    QTest::addColumn<bool>("alertes");
    QTest::addColumn<QStringList>("ancien");
    QTest::addColumn<QStringList>("nouveau");
    QTest::addColumn<bool>("instantane");
    QTest::addColumn<QList<qsizetype>>("changes");

    const QStringList ab{"1|a", "2|b"};
    QTest::newRow("rien") << false << ab << ab << false << QList<qsizetype>{};
    QTest::newRow("un objet") << false << ab << QStringList{"1|a", "2|c"} << false << QList<qsizetype>{1};
    QTest::newRow("deux objets") << false << ab << QStringList{"1|x", "2|c"} << false << QList<qsizetype>{0, 1};
    QTest::newRow("ordre") << false << ab << QStringList{"2|b", "1|a"} << true << QList<qsizetype>{};
    QTest::newRow("ajout") << false << ab << QStringList{"1|a", "2|b", "3|c"} << true << QList<qsizetype>{};
    QTest::newRow("retrait") << false << ab << QStringList{"1|a"} << true << QList<qsizetype>{};
    QTest::newRow("autre id") << false << ab << QStringList{"1|a", "3|b"} << true << QList<qsizetype>{};
    QTest::newRow("vide") << false << QStringList{} << QStringList{} << false << QList<qsizetype>{};
    QTest::newRow("echec") << false << ab << QStringList{"!perdu"} << true << QList<qsizetype>{};
    QTest::newRow("meme echec") << false << QStringList{"!perdu"} << QStringList{"!perdu"} << false << QList<qsizetype>{};
    QTest::newRow("autre echec") << false << QStringList{"!perdu"} << QStringList{"!absente"} << true << QList<qsizetype>{};
    QTest::newRow("retour") << false << QStringList{"!perdu"} << ab << true << QList<qsizetype>{};

    // The window starts at 2026-01-02 00:00:00 for the new read.
    const QString a = QStringLiteral("2026-01-01 23:00:00|a");
    const QString b = QStringLiteral("2026-01-02 10:00:00|b");
    const QString c = QStringLiteral("2026-01-02 12:00:00|c");
    QTest::newRow("alerte nouvelle") << true << QStringList{b} << QStringList{b, c} << false << QList<qsizetype>{1};
    QTest::newRow("alerte sortie de la fenetre") << true << QStringList{a, b} << QStringList{b} << false << QList<qsizetype>{};
    QTest::newRow("sortie et nouvelle") << true << QStringList{a, b} << QStringList{b, c} << false << QList<qsizetype>{1};
    QTest::newRow("toutes sorties, une nouvelle") << true << QStringList{a} << QStringList{c} << false << QList<qsizetype>{0};
    QTest::newRow("alerte retiree dans la fenetre") << true << QStringList{b, c} << QStringList{c} << true << QList<qsizetype>{};
    QTest::newRow("alerte modifiee") << true << QStringList{b} << QStringList{"2026-01-02 10:00:00|z"} << true
                                     << QList<qsizetype>{};
    QTest::newRow("alerte inseree avant") << true << QStringList{c} << QStringList{b, c} << true << QList<qsizetype>{};
}

void TestFlux::comparaison()
{
    QFETCH(bool, alertes);
    QFETCH(QStringList, ancien);
    QFETCH(QStringList, nouveau);
    QFETCH(bool, instantane);
    QFETCH(QList<qsizetype>, changes);
    const Sujet sujet{alertes ? GenreSujet::Alertes : GenreSujet::Elements, alertes ? 0 : 1, 4};
    const QString depuis = QStringLiteral("2026-01-02 00:00:00");
    const Ecart ecart = comparer(sujet, releve(sujet.genre, ancien, QStringLiteral("2026-01-01 00:00:00")),
                                 releve(sujet.genre, nouveau, depuis));
    QCOMPARE(ecart.instantane, instantane);
    QCOMPARE(ecart.changes, changes);
}

void TestFlux::instantane_egal_get_data()
{
    QTest::addColumn<QString>("sujet");
    QTest::addColumn<QByteArray>("cible"); // empty: the alerts of the last day
    QTest::addColumn<QString>("tableAbsente");

    QTest::newRow("familles circuits") << "familles/circuits" << QByteArray("/elements/familles?type=circuits") << QString();
    QTest::newRow("familles batteries") << "familles/batteries" << QByteArray("/elements/familles?type=batteries") << QString();
    QTest::newRow("familles capteurs") << "familles/capteurs" << QByteArray("/elements/familles?type=capteurs") << QString();
    QTest::newRow("familles reservoirs") << "familles/reservoirs" << QByteArray("/elements/familles?type=reservoirs") << QString();
    QTest::newRow("circuits") << "elements/circuits/1" << QByteArray("/elements?type=circuits&famille=1") << QString();
    QTest::newRow("batteries") << "elements/batteries/3" << QByteArray("/elements?type=batteries&famille=3") << QString();
    QTest::newRow("capteurs") << "elements/capteurs/4" << QByteArray("/elements?type=capteurs&famille=4") << QString();
    QTest::newRow("reservoirs") << "elements/reservoirs/5" << QByteArray("/elements?type=reservoirs&famille=5") << QString();
    QTest::newRow("famille sans element") << "elements/circuits/-7" << QByteArray("/elements?type=circuits&famille=-7") << QString();
    QTest::newRow("alertes") << "alertes" << QByteArray() << QString();
    QTest::newRow("bord") << "bord" << QByteArray("/elements/bord") << QString();
    // A GET that fails: the snapshot carries its error body.
    QTest::newRow("familles en erreur") << "familles/circuits" << QByteArray("/elements/familles?type=circuits")
                                        << QStringLiteral("TB_Familles");
    QTest::newRow("alertes en erreur") << "alertes" << QByteArray() << QStringLiteral("TB_Historique");
    QTest::newRow("bord en erreur") << "bord" << QByteArray("/elements/bord") << QStringLiteral("TB_Events");
}

void TestFlux::instantane_egal_get()
{
    QFETCH(QString, sujet);
    QFETCH(QByteArray, cible);
    QFETCH(QString, tableAbsente);
    preparer_bateau();
    std::optional<base_test::PanneBdd> panne;
    if (!tableAbsente.isEmpty()) {
        panne.emplace(base_test::table_absente(tableAbsente));
        QVERIFY2(panne->erreur().isEmpty(), qPrintable(panne->erreur()));
    }

    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    client.envoyer(demande(1, "abonner", {sujet}));
    const QJsonObject message = client.suivant();
    const ReponseHttp reponse = serveur->requete("GET", cible.isEmpty() ? cible_alertes() : cible);
    QCOMPARE(reponse.statut, tableAbsente.isEmpty() ? 200 : 500);
    const QString ecart = ecart_instantane(message, client.texte(), sujet, reponse);
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
    QCOMPARE(message.value(QStringLiteral("seq")).toInteger(), 1);
    if (panne) {
        // Working again: a fresh snapshot.
        QVERIFY(panne->reparer().isEmpty());
        const QJsonObject retour = client.suivant();
        const QString ecartRetour =
            ecart_instantane(retour, client.texte(), sujet, serveur->requete("GET", cible.isEmpty() ? cible_alertes() : cible));
        QVERIFY2(ecartRetour.isEmpty(), qPrintable(ecartRetour));
    }
    // Nothing changed: nothing more is sent.
    QVERIFY(client.silencieux(3 * PERIODE_MS));
    QVERIFY(client.seq_continu());
}

void TestFlux::changement_d_un_objet_data()
{
    QTest::addColumn<QString>("sujet");
    QTest::addColumn<QString>("modification");
    QTest::addColumn<QByteArray>("cible"); // empty: the alerts of the last day
    QTest::addColumn<QString>("cle");
    QTest::addColumn<int>("id"); // of the object changed; -1: the GET's last

    QTest::newRow("circuit") << "elements/circuits/1" << "UPDATE TB_Circuits SET Tension = 13.2 WHERE Cle_primaire = 2"
                             << QByteArray("/elements?type=circuits&famille=1") << "elements" << 2;
    QTest::newRow("batterie") << "elements/batteries/3" << "UPDATE TB_Batteries SET Soc = 50 WHERE Cle_primaire = 1"
                              << QByteArray("/elements?type=batteries&famille=3") << "elements" << 1;
    QTest::newRow("capteur") << "elements/capteurs/4" << "UPDATE TB_Capteurs SET Valeur = 229.9 WHERE Cle_primaire = 1"
                             << QByteArray("/elements?type=capteurs&famille=4") << "elements" << 1;
    QTest::newRow("reservoir") << "elements/reservoirs/5" << "UPDATE TB_Reservoirs SET Niveau = 10 WHERE Cle_primaire = 1"
                               << QByteArray("/elements?type=reservoirs&famille=5") << "elements" << 1;
    // A tripped circuit puts its family in fault.
    QTest::newRow("famille") << "familles/circuits" << "UPDATE TB_Circuits SET Etat = 3 WHERE Cle_primaire = 4"
                             << QByteArray("/elements/familles?type=circuits") << "familles" << 2;
    QTest::newRow("alerte") << "alertes"
                            << "INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) VALUES (UTC_TIMESTAMP(), 2, 6, 1)"
                            << QByteArray() << "evenements" << -1;
}

void TestFlux::changement_d_un_objet()
{
    QFETCH(QString, sujet);
    QFETCH(QString, modification);
    QFETCH(QByteArray, cible);
    QFETCH(QString, cle);
    QFETCH(int, id);
    preparer_bateau();

    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    client.envoyer(demande(1, "abonner", {sujet}));
    QCOMPARE(client.suivant().value(QStringLiteral("type")), QStringLiteral("instantane"));
    VERIFIER_SQL(modification);

    const QJsonObject message = client.suivant();
    QCOMPARE(message.value(QStringLiteral("type")), QStringLiteral("changement"));
    QCOMPARE(message.value(QStringLiteral("sujet")), sujet);
    QCOMPARE(message.value(QStringLiteral("seq")).toInteger(), 2);
    const QJsonArray objets = message.value(cle).toArray();
    QCOMPARE(objets.size(), 1);
    // The object whole, as the GET answer has it now.
    const QJsonArray liste =
        serveur->requete("GET", cible.isEmpty() ? cible_alertes() : cible).json().value(cle).toArray();
    QJsonObject attendu = liste.last().toObject();
    for (const QJsonValue &objet : liste) {
        if (objet.toObject().value(QStringLiteral("id")).toInt() == id)
            attendu = objet.toObject();
    }
    QCOMPARE(objets.first().toObject(), attendu);
    QVERIFY(client.silencieux(3 * PERIODE_MS));
    QVERIFY(client.seq_continu());
}

void TestFlux::instantane_quand_la_liste_change_data()
{
    QTest::addColumn<QString>("sujet");
    QTest::addColumn<QString>("modification");
    QTest::addColumn<QByteArray>("cible");

    QTest::newRow("circuit ajoute") << "elements/circuits/1"
                                    << "INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil) "
                                       "VALUES (5, 'Mat', 1, 4)"
                                    << QByteArray("/elements?type=circuits&famille=1");
    QTest::newRow("circuit retire de l'accueil") << "elements/circuits/1"
                                                 << "UPDATE TB_Circuits SET Priorite_affichage_accueil = 0 WHERE Cle_primaire = 3"
                                                 << QByteArray("/elements?type=circuits&famille=1");
    QTest::newRow("ordre change") << "elements/circuits/1"
                                  << "UPDATE TB_Circuits SET Priorite_affichage_accueil = 5 WHERE Cle_primaire = 1"
                                  << QByteArray("/elements?type=circuits&famille=1");
    QTest::newRow("batterie supprimee") << "elements/batteries/3" << "DELETE FROM TB_Batteries WHERE Cle_primaire = 2"
                                        << QByteArray("/elements?type=batteries&famille=3");
    QTest::newRow("famille ajoutee") << "familles/circuits"
                                     << "INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) "
                                        "VALUES (6, 'Pont', 1, 0)"
                                     << QByteArray("/elements/familles?type=circuits");
    // An occurrence of the day removed (not one that left the window).
    QTest::newRow("occurrence supprimee") << "alertes"
                                          << "DELETE FROM TB_Historique WHERE Date > UTC_TIMESTAMP() - INTERVAL 2 HOUR"
                                          << QByteArray();
}

void TestFlux::instantane_quand_la_liste_change()
{
    QFETCH(QString, sujet);
    QFETCH(QString, modification);
    QFETCH(QByteArray, cible);
    preparer_bateau();

    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    client.envoyer(demande(1, "abonner", {sujet}));
    QCOMPARE(client.suivant().value(QStringLiteral("type")), QStringLiteral("instantane"));
    VERIFIER_SQL(modification);
    const QJsonObject message = client.suivant();
    const QString ecart = ecart_instantane(message, client.texte(), sujet,
                                           serveur->requete("GET", cible.isEmpty() ? cible_alertes() : cible));
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
    QVERIFY(client.silencieux(3 * PERIODE_MS));
    QVERIFY(client.seq_continu());
}

void TestFlux::desabonner()
{
    preparer_bateau();
    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    client.envoyer(demande(1, "abonner", {QStringLiteral("elements/circuits/1"), QStringLiteral("elements/batteries/3")}));
    QCOMPARE(client.suivant().value(QStringLiteral("sujet")), QStringLiteral("elements/circuits/1"));
    QCOMPARE(client.suivant().value(QStringLiteral("sujet")), QStringLiteral("elements/batteries/3"));

    client.envoyer(demande(2, "desabonner", {QStringLiteral("elements/circuits/1")}));
    QVERIFY(client.silencieux(2 * PERIODE_MS));
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Circuits SET Tension = 1 WHERE Cle_primaire = 1"));
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Batteries SET Soc = 1 WHERE Cle_primaire = 1"));
    const QJsonObject message = client.suivant();
    QCOMPARE(message.value(QStringLiteral("type")), QStringLiteral("changement"));
    QCOMPARE(message.value(QStringLiteral("sujet")), QStringLiteral("elements/batteries/3"));
    QVERIFY(client.silencieux(3 * PERIODE_MS));

    // No subscriber left: no statement at all, period after period.
    client.envoyer(demande(3, "desabonner", {QStringLiteral("elements/batteries/3")}));
    QTest::qWait(2 * PERIODE_MS);
    const qint64 avant = base_test::questions_service();
    QTest::qWait(5 * PERIODE_MS);
    QCOMPARE(base_test::questions_service() - avant, 1);
    QVERIFY(client.silencieux(0));
    QVERIFY(client.seq_continu());
}

void TestFlux::requete_refusee_data()
{
    QTest::addColumn<QByteArray>("texte");
    QTest::addColumn<bool>("binaire");
    QTest::addColumn<QJsonValue>("id");
    QTest::addColumn<QString>("message");

    const QJsonValue sansId(QJsonValue::Null);
    QTest::newRow("pas du JSON") << QByteArray("abonner alertes") << false << sansId << "message JSON invalide";
    QTest::newRow("JSON tronque") << QByteArray(R"({"id": 1, "type": "abonner")") << false << sansId
                                  << "message JSON invalide";
    QTest::newRow("tableau") << QByteArray(R"([{"id": 1}])") << false << sansId << "message JSON invalide";
    QTest::newRow("trame binaire") << QByteArray(R"({"id": 1, "type": "abonner", "sujets": ["alertes"]})") << true
                                   << sansId << "message texte attendu";
    QTest::newRow("sans id") << QByteArray(R"({"type": "abonner", "sujets": ["alertes"]})") << false << sansId
                             << "id entier attendu";
    QTest::newRow("id decimal") << QByteArray(R"({"id": 1.5, "type": "abonner", "sujets": ["alertes"]})") << false
                                << sansId << "id entier attendu";
    QTest::newRow("id en texte") << QByteArray(R"({"id": "1", "type": "abonner", "sujets": ["alertes"]})") << false
                                 << sansId << "id entier attendu";
    QTest::newRow("type inconnu") << QByteArray(R"({"id": 7, "type": "ecouter", "sujets": ["alertes"]})") << false
                                  << QJsonValue(7) << "type inconnu: ecouter";
    QTest::newRow("type absent") << QByteArray(R"({"id": -8, "sujets": ["alertes"]})") << false << QJsonValue(-8)
                                 << "type inconnu";
    QTest::newRow("sujets en texte") << QByteArray(R"({"id": 9, "type": "abonner", "sujets": "alertes"})") << false
                                     << QJsonValue(9) << "sujets: tableau de textes attendu";
    QTest::newRow("sujet pas un texte") << QByteArray(R"({"id": 9, "type": "abonner", "sujets": ["alertes", 3]})")
                                        << false << QJsonValue(9) << "sujets: tableau de textes attendu";
    // Refused whole: "alertes" is not subscribed either.
    QTest::newRow("sujet inconnu") << QByteArray(R"({"id": 10, "type": "abonner", "sujets": ["alertes", "familles/pompes"]})")
                                   << false << QJsonValue(10) << "sujet inconnu: familles/pompes";
    QTest::newRow("genre au singulier") << QByteArray(R"({"id": 10, "type": "abonner", "sujets": ["famille/circuits"]})")
                                        << false << QJsonValue(10) << "sujet inconnu: famille/circuits";
    QTest::newRow("famille avec zero") << QByteArray(R"({"id": 10, "type": "abonner", "sujets": ["elements/circuits/01"]})")
                                       << false << QJsonValue(10) << "sujet inconnu: elements/circuits/01";
    QTest::newRow("famille au-dela de 32 bits")
        << QByteArray(R"({"id": 10, "type": "abonner", "sujets": ["elements/circuits/4294967297"]})") << false
        << QJsonValue(10) << "sujet inconnu: elements/circuits/4294967297";
    QTest::newRow("famille absente") << QByteArray(R"({"id": 10, "type": "abonner", "sujets": ["elements/circuits"]})")
                                     << false << QJsonValue(10) << "sujet inconnu: elements/circuits";
    QTest::newRow("desabonner sujet inconnu") << QByteArray(R"({"id": 11, "type": "desabonner", "sujets": ["tout"]})")
                                              << false << QJsonValue(11) << "sujet inconnu: tout";
    QStringList soixanteCinq;
    for (int famille = 1; famille <= 65; ++famille)
        soixanteCinq << QStringLiteral("elements/circuits/%1").arg(famille);
    QTest::newRow("65 sujets") << demande(12, "abonner", soixanteCinq) << false << QJsonValue(12)
                               << "64 sujets au plus par connexion";
    QTest::newRow("jeton pas un texte") << QByteArray(R"({"id": 13, "type": "jeton", "jeton": 5})") << false
                                        << QJsonValue(13) << "jeton: texte attendu";
}

void TestFlux::requete_refusee()
{
    QFETCH(QByteArray, texte);
    QFETCH(bool, binaire);
    QFETCH(QJsonValue, id);
    QFETCH(QString, message);
    preparer_bateau();

    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    if (binaire)
        client.envoyer_binaire(texte);
    else
        client.envoyer(texte);
    const QJsonObject erreur = client.suivant();
    const QJsonObject attendu{{QStringLiteral("id"), id}, {QStringLiteral("type"), QStringLiteral("erreur")},
                              {QStringLiteral("seq"), 1}, {QStringLiteral("message"), message}};
    QCOMPARE(erreur, attendu);

    // The connection lives on, and the refused request subscribed nothing.
    client.envoyer(demande(14, "abonner", {QStringLiteral("familles/batteries")}));
    const QJsonObject suite = client.suivant();
    QCOMPARE(suite.value(QStringLiteral("type")), QStringLiteral("instantane"));
    QCOMPARE(suite.value(QStringLiteral("sujet")), QStringLiteral("familles/batteries"));
    QVERIFY(client.silencieux(2 * PERIODE_MS));
    QVERIFY(!client.ferme());
    QVERIFY(client.seq_continu());
}

void TestFlux::mise_a_niveau_ailleurs_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QByteArray>("corps");
    QTest::addColumn<bool>("miseANiveau");
    QTest::addColumn<int>("statut");

    // Only "/flux" takes the upgrade; elsewhere the router's 404, and the
    // route does not run (no command is written).
    QTest::newRow("ping") << QByteArray("GET") << QByteArray("/ping") << QByteArray() << true << 404;
    QTest::newRow("commande") << QByteArray("PATCH") << QByteArray("/elements/circuit/1")
                              << QByteArray(R"({"consigne": 40})") << true << 404;
    QTest::newRow("sous /flux") << QByteArray("GET") << QByteArray("/flux/x") << QByteArray() << true << 404;
    QTest::newRow("POST /flux") << QByteArray("POST") << QByteArray("/flux") << QByteArray() << true << 404;
    // A plain GET of the feed is told what it needs.
    QTest::newRow("flux sans mise a niveau") << QByteArray("GET") << QByteArray("/flux") << QByteArray() << false << 426;
}

void TestFlux::mise_a_niveau_ailleurs()
{
    QFETCH(QByteArray, methode);
    QFETCH(QByteArray, cible);
    QFETCH(QByteArray, corps);
    QFETCH(bool, miseANiveau);
    QFETCH(int, statut);
    preparer_bateau();

    EntetesHttp entetes;
    if (miseANiveau)
        entetes = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
    const ReponseHttp reponse = serveur->requete(methode, cible, corps, entetes);
    if (statut == 404) {
        QVERIFY2(est_404_du_routeur(reponse), qPrintable(QStringLiteral("%1 %2").arg(reponse.statut).arg(QString::fromUtf8(reponse.corps))));
    } else {
        QCOMPARE(reponse.statut, statut);
        QCOMPARE(reponse.entete("Upgrade"), QByteArray("websocket"));
        QCOMPARE(reponse.corps, QByteArray("{\n    \"message\": \"WebSocket attendu\",\n    \"status\": \"erreur\"\n}\n"));
    }
    QVERIFY(base_test::valeur(QStringLiteral("SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire = 1")).isNull());
}

void TestFlux::fermetures_data()
{
    QTest::addColumn<int>("autres");       // feed connections opened before
    QTest::addColumn<int>("taille");       // of a message sent first; 0: none
    QTest::addColumn<int>("code");         // close code; 0: stays open

    QTest::newRow("connexion de trop") << 2 << 0 << 1013;
    QTest::newRow("derniere connexion admise") << 1 << 0 << 0;
    QTest::newRow("message de 8 Kio") << 0 << 8192 << 0;
    QTest::newRow("message de 8 Kio + 1") << 0 << 8193 << 1009;
    // A client that never answers a ping.
    QTest::newRow("client muet") << 0 << 0 << 1001;
}

void TestFlux::fermetures()
{
    QFETCH(int, autres);
    QFETCH(int, taille);
    QFETCH(int, code);

    // Small limits and short delays, on a server of the case's own.
    ReglagesFlux petits = reglages;
    petits.connexions = 2;
    petits.intervallePing = 100ms;
    petits.delaiSilence = 600ms;
    ServeurTest serveurCas(petits);
    std::vector<std::unique_ptr<ClientFlux>> deja;
    for (int i = 0; i < autres; ++i) {
        deja.push_back(std::make_unique<ClientFlux>(serveurCas.port()));
        QVERIFY(deja.back()->ouvrir());
    }
    // A request padded to the size with spaces: refused for its type.
    const QByteArray requete = R"({"id": 1, "type": "rien"})";
    const QByteArray texte = taille > 0 ? requete + QByteArray(taille - requete.size(), ' ') : QByteArray();

    if (code != 0) {
        // A client of its own reads the close code as sent: QWebSocket takes
        // 1013, newer than its table, for a protocol error.
        ClientBrut client(serveurCas.port());
        QVERIFY(client.ouvrir());
        if (!texte.isEmpty())
            client.envoyer(texte);
        client.lire();
        QVERIFY(client.attendre([&] { return client.ferme(); }, 10000));
        QCOMPARE(client.code_fermeture(), code);
        return;
    }
    ClientFlux client(serveurCas.port());
    QVERIFY(client.ouvrir());
    if (!texte.isEmpty()) {
        client.envoyer(texte);
        QCOMPARE(client.suivant().value(QStringLiteral("message")), QStringLiteral("type inconnu: rien"));
    }
    // A client that answers pings stays past the silence delay.
    QVERIFY(!client.attendre_fermeture(1500));
}

void TestFlux::jetons_data()
{
    QTest::addColumn<QByteArray>("entete");   // Authorization of the upgrade
    QTest::addColumn<QByteArray>("premier");  // first message; empty: none
    QTest::addColumn<int>("code");            // close code; 0: served

    const QByteArray jeton = R"({"id": 1, "type": "jeton", "jeton": ")" + JETON_LECTURE + R"("})";
    const QByteArray abonner = demande(2, "abonner", {QStringLiteral("familles/batteries")});
    QTest::newRow("entete") << "Bearer " + JETON_LECTURE << QByteArray() << 0;
    QTest::newRow("entete, schema en minuscules") << "bearer " + JETON_LECTURE << QByteArray() << 0;
    QTest::newRow("entete inconnu") << "Bearer " + QByteArray(40, 'x') << QByteArray() << 1008;
    QTest::newRow("entete d'un autre schema") << "Basic " + JETON_LECTURE << QByteArray() << 1008;
    QTest::newRow("premier message") << QByteArray() << jeton << 0;
    QTest::newRow("premier message inconnu")
        << QByteArray() << QByteArray(R"({"id": 1, "type": "jeton", "jeton": ")" + QByteArray(40, 'x') + R"("})") << 1008;
    QTest::newRow("abonner d'abord") << QByteArray() << abonner << 1008;
    QTest::newRow("JSON invalide d'abord") << QByteArray() << QByteArray("{") << 1008;
    QTest::newRow("rien") << QByteArray() << QByteArray() << 1008;
}

void TestFlux::jetons()
{
    QFETCH(QByteArray, entete);
    QFETCH(QByteArray, premier);
    QFETCH(int, code);
    preparer_bateau();

    const JetonsTest jetons("lecture " + JETON_LECTURE + " tablette\n");
    QVERIFY(jetons.actifs());

    ReglagesFlux court = reglages;
    court.delaiJeton = 500ms;
    ServeurTest serveurCas(court);
    ClientFlux client(serveurCas.port(), "/flux", entete);
    QVERIFY(client.ouvrir());
    if (!premier.isEmpty())
        client.envoyer(premier);
    if (code != 0) {
        QVERIFY(client.attendre_fermeture());
        QCOMPARE(client.code_fermeture(), code);
        return;
    }
    client.envoyer(demande(2, "abonner", {QStringLiteral("familles/batteries")}));
    const QJsonObject message = client.suivant();
    QCOMPARE(message.value(QStringLiteral("type")), QStringLiteral("instantane"));
    QCOMPARE(message.value(QStringLiteral("seq")).toInteger(), 1);
    // Past the delay for a token: still open.
    QVERIFY(!client.attendre_fermeture(1000));
}

void TestFlux::commande_avant_la_periode()
{
    preparer_bateau();
    // A period far longer than the wait below: only the command can bring
    // the change in time.
    ReglagesFlux lent = reglages;
    lent.periode = 60s;
    ServeurTest serveurLent(lent);
    ClientFlux client(serveurLent.port());
    QVERIFY(client.ouvrir());
    // One subject per message: each is read at once, not at the next period.
    client.envoyer(demande(1, "abonner", {QStringLiteral("elements/circuits/1")}));
    QCOMPARE(client.suivant().value(QStringLiteral("type")), QStringLiteral("instantane"));
    client.envoyer(demande(2, "abonner", {QStringLiteral("elements/circuits/2")}));
    QCOMPARE(client.suivant().value(QStringLiteral("type")), QStringLiteral("instantane"));

    const ReponseHttp reponse = serveurLent.requete("PATCH", "/elements/circuit/2", R"({"consigne": 40, "old_consigne": 7})");
    QCOMPARE(reponse.statut, 200);
    const QJsonObject message = client.suivant(10000);
    QCOMPARE(message.value(QStringLiteral("type")), QStringLiteral("changement"));
    QCOMPARE(message.value(QStringLiteral("sujet")), QStringLiteral("elements/circuits/1"));
    const QJsonArray elements = message.value(QStringLiteral("elements")).toArray();
    QCOMPARE(elements.size(), 1);
    QCOMPARE(elements.first().toObject().value(QStringLiteral("id")).toInt(), 2);
    QCOMPARE(elements.first().toObject().value(QStringLiteral("old_consigne")).toInt(), 7);
    // The other family's list, which does not hold the circuit, is not read.
    QVERIFY(client.silencieux(1000));
}

void TestFlux::cinquante_clients_une_lecture()
{
    preparer_bateau();
    const QString sujet = QStringLiteral("familles/circuits");
    // What one GET of the subject costs: the connection probe and the
    // summary's statements, as one period's read of the subject.
    qint64 avant = base_test::questions_service();
    QCOMPARE(serveur->requete("GET", "/elements/familles?type=circuits").statut, 200);
    const qint64 parLecture = base_test::questions_service() - avant - 1;
    QVERIFY2(parLecture >= 5, qPrintable(QString::number(parLecture)));

    const qsizetype objetsAvant = serveur->http().findChildren<QObject *>().size();
    QElapsedTimer chrono;
    chrono.start();
    avant = base_test::questions_service();
    std::vector<std::unique_ptr<ClientFlux>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<ClientFlux>(serveur->port()));
        QVERIFY(clients.back()->ouvrir());
        clients.back()->envoyer(demande(i, "abonner", {sujet}));
    }
    for (const auto &client : clients)
        QCOMPARE(client->suivant().value(QStringLiteral("type")), QStringLiteral("instantane"));
    // The first subscriber's read, then one per period at most.
    qint64 instructions = base_test::questions_service() - avant - 1;
    qint64 lecturesPermises = chrono.elapsed() / PERIODE_MS + 2;
    QVERIFY2(instructions <= lecturesPermises * parLecture,
             qPrintable(QStringLiteral("%1 instructions pour %2 lectures au plus").arg(instructions).arg(lecturesPermises)));

    // Then a whole number of reads, one per period.
    chrono.restart();
    avant = base_test::questions_service();
    QTest::qWait(10 * PERIODE_MS);
    instructions = base_test::questions_service() - avant - 1;
    lecturesPermises = chrono.elapsed() / PERIODE_MS + 1;
    QVERIFY2(instructions >= parLecture && instructions <= lecturesPermises * parLecture && instructions % parLecture == 0,
             qPrintable(QStringLiteral("%1 instructions, %2 par lecture, %3 lectures au plus")
                            .arg(instructions).arg(parLecture).arg(lecturesPermises)));
    for (const auto &client : clients) {
        QVERIFY(client->silencieux(0));
        QVERIFY(client->seq_continu());
    }

    // Gone clients leave nothing behind on the server.
    clients.clear();
    QVERIFY2(QTest::qWaitFor([&] { return serveur->http().findChildren<QObject *>().size() <= objetsAvant; }, 10000),
             qPrintable(QStringLiteral("%1 objets, %2 avant").arg(serveur->http().findChildren<QObject *>().size()).arg(objetsAvant)));
}

void TestFlux::sujets_jamais_lus_data()
{
    QTest::addColumn<int>("tours");
    QTest::newRow("un message") << 1;
    QTest::newRow("en boucle") << 40;
}

void TestFlux::sujets_jamais_lus()
{
    // 64 subjects never read, in one message, or again and again (64 more,
    // then unsubscribed): one read at once per message, the other subjects
    // at their turn in the period's reads, each once a period at most.
    QFETCH(int, tours);
    preparer_bateau();
    qint64 avant = base_test::questions_service();
    QCOMPARE(serveur->requete("GET", "/elements?type=circuits&famille=100000").statut, 200);
    const qint64 parLecture = base_test::questions_service() - avant - 1;
    QVERIFY2(parLecture >= 2, qPrintable(QString::number(parLecture)));

    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    QElapsedTimer chrono;
    chrono.start();
    avant = base_test::questions_service();
    QStringList sujets;
    for (int tour = 0; tour < tours; ++tour) {
        sujets.clear();
        for (int i = 0; i < 64; ++i)
            sujets.append(QStringLiteral("elements/circuits/%1").arg(100000 + 64 * tour + i));
        client.envoyer(demande(2 * tour + 1, "abonner", sujets));
        if (tour + 1 == tours)
            break;
        // The first snapshot comes at once; then it asks for others.
        QJsonObject message;
        do
            message = client.suivant(10000);
        while (!message.isEmpty() && !sujets.contains(message.value(QStringLiteral("sujet")).toString()));
        QCOMPARE(message.value(QStringLiteral("type")), QStringLiteral("instantane"));
        client.envoyer(demande(2 * tour + 2, "desabonner", sujets));
    }
    // The last message's subjects all come, each as a snapshot of the route's answer.
    QSet<QString> restants(sujets.begin(), sujets.end());
    while (!restants.isEmpty()) {
        const QJsonObject message = client.suivant(10000);
        QVERIFY2(!message.isEmpty(), qPrintable(QStringLiteral("%1 sujets sans instantane").arg(restants.size())));
        if (message.value(QStringLiteral("type")) == QStringLiteral("instantane"))
            restants.remove(message.value(QStringLiteral("sujet")).toString());
    }
    const qint64 instructions = base_test::questions_service() - avant - 1;
    const qint64 lecturesPermises = tours + 64 * (chrono.elapsed() / PERIODE_MS + 2);
    QVERIFY2(instructions <= lecturesPermises * parLecture,
             qPrintable(QStringLiteral("%1 instructions pour %2 lectures au plus de %3 instructions")
                            .arg(instructions).arg(lecturesPermises).arg(parLecture)));
    QVERIFY(client.seq_continu());
}

void TestFlux::client_qui_ne_lit_pas()
{
    preparer_bateau();
    // A family of 600 circuits with long names: each change of all of them
    // is a message of several hundred kilobytes.
    QString valeurs;
    for (int i = 0; i < 600; ++i)
        valeurs += QStringLiteral("%1(%2, '%3', 50, %4, 0, 0, 0, %5)")
                       .arg(i == 0 ? "" : ", ").arg(1000 + i).arg(QString(100, QLatin1Char('a' + i % 26))).arg(i + 1).arg(i);
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, "
                                "Etat, Etat_commande_carte, Etat_systeme, Tension) VALUES ") + valeurs);
    const QString sujet = QStringLiteral("elements/circuits/50");
    const QByteArray cible = "/elements?type=circuits&famille=50";
    const qint64 tailleMessage = serveur->requete("GET", cible).corps.size() * 2;

    ClientBrut client(serveur->port());
    QVERIFY(client.ouvrir());
    client.envoyer(demande(1, "abonner", {sujet}));

    // Every circuit changes every period; the client reads nothing.
    qint64 attente = 0;
    int periodesSaturees = 0;
    QElapsedTimer chrono;
    chrono.start();
    for (int tension = 1; periodesSaturees < 15 && chrono.elapsed() < 120000; ++tension) {
        VERIFIER_SQL(QStringLiteral("UPDATE TB_Circuits SET Tension = %1 WHERE ID_Famille = 50").arg(tension));
        for (int i = 0; i < 4; ++i) {
            QTest::qWait(PERIODE_MS / 4);
            attente = std::max(attente, attente_max(serveur->http()));
        }
        if (attente > reglages.seuilSaturation)
            ++periodesSaturees;
    }
    QVERIFY2(periodesSaturees == 15, qPrintable(QStringLiteral("jamais saturé : %1 octets en attente").arg(attente)));
    // What waits for it stays bounded: the threshold and the message that
    // crossed it.
    QVERIFY2(attente <= reglages.seuilSaturation + tailleMessage,
             qPrintable(QStringLiteral("%1 octets en attente").arg(attente)));

    // It reads again. What was queued before it stopped comes first, and it
    // may hold snapshots of older reads (it drained a little now and then
    // while the kernel's buffers grew). It must end with the latest state:
    // its last snapshot with the changes after it applied is the list the
    // route answers now that nothing changes. That end is awaited however
    // slowly a loaded machine delivers what was queued; nothing comes after.
    const ReponseHttp reponse = serveur->requete("GET", cible);
    QCOMPARE(reponse.statut, 200);
    const QJsonValue attendus = reponse.json().value(QStringLiteral("elements"));
    client.lire();
    qsizetype vus = 1;
    QJsonValue etat;
    QVERIFY2(client.attendre([&] {
        // Each message once: a snapshot is several hundred kilobytes.
        if (client.messages().size() > vus) {
            vus = client.messages().size();
            etat = etat_du_client(client.messages());
        }
        return etat == attendus;
    }, 120000),
             qPrintable(QStringLiteral("%1 messages, le dernier : %2")
                            .arg(client.messages().size())
                            .arg(QString::fromUtf8(client.messages().last().left(300)))));
    const qsizetype fin = client.messages().size();
    QVERIFY(!client.attendre([&] { return client.messages().size() > fin; }, 3 * PERIODE_MS));
    const QByteArray dernier = client.messages().last();
    if (json(dernier).value(QStringLiteral("type")) == QStringLiteral("instantane")) {
        const QString ecart = ecart_instantane(json(dernier), dernier, sujet, reponse);
        QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
    }
    qint64 seq = 0;
    for (const QByteArray &message : client.messages()) {
        QCOMPARE(json(message).value(QStringLiteral("seq")).toInteger(), seq + 1);
        seq = json(message).value(QStringLiteral("seq")).toInteger();
    }
}

void TestFlux::panne_puis_retour()
{
    preparer_bateau();
    const QStringList sujets{QStringLiteral("elements/circuits/1"), QStringLiteral("familles/circuits")};
    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    client.envoyer(demande(1, "abonner", sujets));
    QCOMPARE(client.suivant().value(QStringLiteral("type")), QStringLiteral("instantane"));
    QCOMPARE(client.suivant().value(QStringLiteral("type")), QStringLiteral("instantane"));

    QString erreur = serveurBdd.arreter();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    const QJsonObject panne = client.suivant();
    QCOMPARE(panne.value(QStringLiteral("type")), QStringLiteral("panne"));
    QVERIFY2(panne.value(QStringLiteral("message")).toString().contains(QStringLiteral("Can't connect")),
             qPrintable(panne.value(QStringLiteral("message")).toString()));
    // A client that subscribes during the outage is told of it too.
    ClientFlux pendant(serveur->port());
    QVERIFY(pendant.ouvrir());
    pendant.envoyer(demande(1, "abonner", {QStringLiteral("alertes")}));
    QCOMPARE(pendant.suivant().value(QStringLiteral("type")), QStringLiteral("panne"));
    // Once.
    QVERIFY(client.silencieux(5 * PERIODE_MS));
    QVERIFY(pendant.silencieux(0));

    erreur = serveurBdd.relancer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QMap<QString, std::pair<QJsonObject, QByteArray>> instantanes;
    for (int i = 0; i < 2; ++i) {
        const QJsonObject message = client.suivant(10000);
        instantanes.insert(message.value(QStringLiteral("sujet")).toString(), {message, client.texte()});
    }
    QCOMPARE(instantanes.keys(), QStringList({QStringLiteral("elements/circuits/1"), QStringLiteral("familles/circuits")}));
    for (const auto &[sujet, cible] : {std::pair{QStringLiteral("elements/circuits/1"), QByteArray("/elements?type=circuits&famille=1")},
                                       std::pair{QStringLiteral("familles/circuits"), QByteArray("/elements/familles?type=circuits")}}) {
        const QString ecart = ecart_instantane(instantanes[sujet].first, instantanes[sujet].second, sujet,
                                               serveur->requete("GET", cible));
        QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
    }
    const QJsonObject alertes = pendant.suivant(10000);
    const QString ecart = ecart_instantane(alertes, pendant.texte(), QStringLiteral("alertes"),
                                           serveur->requete("GET", cible_alertes()));
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
    QVERIFY(client.seq_continu());
    QVERIFY(pendant.seq_continu());
}

void TestFlux::messages_conformes_au_schema()
{
    // Every message received above, one per line, checked by ajv against
    // the schemas of docs/flux.md; the check also fails when a message type
    // of the description never came.
    QVERIFY(!messages_recus().isEmpty());
    QTemporaryDir dossier;
    QVERIFY(dossier.isValid());
    QFile fichier(dossier.filePath(QStringLiteral("messages.jsonl")));
    QVERIFY(fichier.open(QIODevice::WriteOnly));
    for (const QByteArray &message : messages_recus())
        fichier.write(QJsonDocument::fromJson(message).toJson(QJsonDocument::Compact) + '\n');
    fichier.close();

    QProcess verification;
    verification.setProcessChannelMode(QProcess::MergedChannels);
    verification.start(QStringLiteral(TIDEWELL_NODE),
                       {QStringLiteral(TIDEWELL_VERIFICATION_FLUX), QStringLiteral("--description"),
                        QStringLiteral(TIDEWELL_DESCRIPTION_FLUX), QStringLiteral("--messages"), fichier.fileName()});
    QVERIFY(verification.waitForFinished(60000));
    const QByteArray sortie = verification.readAll();
    QVERIFY2(verification.exitStatus() == QProcess::NormalExit && verification.exitCode() == 0, sortie.constData());
}

QTEST_GUILESS_MAIN(TestFlux)
#include "tst_flux.moc"
