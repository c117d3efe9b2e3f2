// What a client may send and how long it may take, seen from the wire: the
// size limits applied before the HTTP library reads a request, requests on a
// kept-alive connection, idle and slow clients, the connection cap, archive
// files sent in chunks, and the network settings read at start.
#include "archives/repertoire.h"
#include "base_test.h"
#include "http_test.h"
#include "web/connexion_http.h"
#include "web/reglages_reseau.h"

#include <QDir>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const QString NOM_ARCHIVE = QStringLiteral("0123456789ab_240101_120000_0123456789abcdef.sql.gz.enc");

QString chemin_archive()
{
    return REPERTOIRE_ARCHIVES + QLatin1Char('/') + NOM_ARCHIVE;
}

QByteArray cible_archive()
{
    return "/archives/" + NOM_ARCHIVE.toUtf8();
}

// `taille` bytes holding every byte value, not a repeating short run.
QByteArray contenu_archive(qsizetype taille)
{
    QByteArray contenu(taille, Qt::Uninitialized);
    for (qsizetype i = 0; i < taille; ++i)
        contenu[i] = char((i * 31 + (i >> 11) + (i >> 19)) & 0xff);
    return contenu;
}

bool ecrire(const QString &chemin, const QByteArray &contenu)
{
    QFile fichier(chemin);
    return fichier.open(QIODevice::WriteOnly) && fichier.write(contenu) == contenu.size();
}

QByteArray corps_erreur(const QString &message)
{
    return "{\n    \"message\": \"" + message.toUtf8() + "\",\n    \"status\": \"erreur\"\n}\n";
}

const QByteArray PING_OK("{\n    \"status\": \"ok\"\n}\n");

// GET /ping whose request line and headers take exactly `taille` bytes, in
// fields of 8 KiB at most (the HTTP library reads no longer one).
QByteArray entetes_de(qsizetype taille)
{
    QByteArray requete("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    const QByteArray nom("X-Remplissage: ");
    const QByteArray fin("\r\n\r\n");
    for (;;) {
        const qsizetype reste = taille - requete.size() - nom.size() - fin.size();
        if (reste <= 8000)
            return requete + nom + QByteArray(reste, 'a') + fin;
        requete += nom + QByteArray(8000, 'a') + "\r\n";
    }
}

// GET /ping with `nombre` header fields, Host included.
QByteArray champs_de(int nombre, const QByteArray &derniers = {})
{
    QByteArray requete("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    for (int i = 1; i < nombre; ++i)
        requete += "X-" + QByteArray::number(i) + ": a\r\n";
    return requete + derniers + "\r\n";
}

// GET /ping with one field of `taille` bytes (name, colon and value).
QByteArray champ_de(qsizetype taille)
{
    const QByteArray nom("X-Long:");
    return "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nom + QByteArray(taille - nom.size(), 'a') + "\r\n\r\n";
}

QByteArray requete_corps(const QByteArray &methode, const QByteArray &cible, const QByteArray &corps)
{
    return methode + ' ' + cible + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
        + QByteArray::number(corps.size()) + "\r\n\r\n" + corps;
}

// POST /ping with `entetes` and `corps` as they stand.
QByteArray post_ping(const QByteArray &entetes, const QByteArray &corps = {})
{
    return "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + entetes + "\r\n" + corps;
}

// The body `corps` in chunks of `taille` bytes, last chunk included.
QByteArray en_morceaux(const QByteArray &corps, qsizetype taille)
{
    QByteArray sortie;
    for (qsizetype i = 0; i < corps.size(); i += taille) {
        const QByteArray morceau = corps.mid(i, taille);
        sortie += QByteArray::number(morceau.size(), 16) + "\r\n" + morceau + "\r\n";
    }
    return sortie + "0\r\n\r\n";
}

const QByteArray GET_PING("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

// A client connection that keeps the raw bytes it receives while the event
// loop goes on serving.
struct Client
{
    QTcpSocket socket;
    QByteArray recu;

    bool ouvrir(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(5000);
    }

    bool ferme() const { return socket.state() == QAbstractSocket::UnconnectedState; }

    // Serves events until `fini` holds for what has arrived, at most
    // `delaiMs`; wakes up on every event, not at a fixed pace, so that a
    // large answer arrives as fast as it is sent.
    template <typename Condition>
    bool attendre(Condition fini, int delaiMs = 10000)
    {
        const QDeadlineTimer echeance(delaiMs);
        QTimer reveil;
        reveil.start(20);
        for (;;) {
            recu += socket.readAll();
            if (fini())
                return true;
            if (echeance.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // The next whole answer (its body as long as Content-Length says, or up
    // to the end of the connection), taken off `recu`.
    ReponseHttp reponse(int delaiMs = 10000)
    {
        // The whole answer is read once it is all there: a large body is not
        // parsed again at every turn.
        attendre([&] {
            const qsizetype finEntetes = recu.indexOf("\r\n\r\n");
            if (finEntetes < 0)
                return ferme();
            ReponseHttp entetes;
            lire_reponse_http(recu.left(finEntetes + 4), false, entetes);
            const QByteArray longueur = entetes.entete("Content-Length");
            return ferme() || (!longueur.isEmpty() && recu.size() >= finEntetes + 4 + longueur.toLongLong());
        }, delaiMs);
        ReponseHttp lue;
        const qsizetype pris = lire_reponse_http(recu, ferme(), lue);
        lue.recue = pris > 0;
        recu.remove(0, pris);
        return lue;
    }

    ReponseHttp echanger(const QByteArray &requete)
    {
        socket.write(requete);
        return reponse();
    }

    bool attendre_fermeture(int delaiMs = 10000)
    {
        return attendre([&] { return ferme(); }, delaiMs);
    }
};

// Opens the FIFO at `chemin` for writing after `delaiMs` unless told to
// stop first: a service blocked opening it for reading is let go, so a fault
// shows as a slow answer instead of a test that never ends.
class Debloqueur
{
public:
    Debloqueur(const QString &chemin, int delaiMs)
        : fil_([this, chemin = QFile::encodeName(chemin), delaiMs] {
              for (int ms = 0; ms < delaiMs && !fini_; ms += 10)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              while (!fini_) {
                  const int fd = ::open(chemin.constData(), O_WRONLY | O_NONBLOCK);
                  if (fd >= 0) {
                      ::close(fd);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          })
    {
    }
    ~Debloqueur()
    {
        fini_ = true;
        fil_.join();
    }

private:
    std::atomic<bool> fini_ = false;
    std::thread fil_;
};

} // namespace

class TestLimites : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void refus_data();
    void refus();
    void lecture_des_entetes_data();
    void lecture_des_entetes();
    void acceptes_data();
    void acceptes();
    void commande_de_64_kio();
    void requetes_enchainees();
    void connexion_inactive_data();
    void connexion_inactive();
    void entetes_lents();
    void plafond_de_connexions();
    void mises_a_niveau_au_dela_du_plafond();
    void envoi_sans_attente_data();
    void envoi_sans_attente();
    void client_qui_ne_lit_pas();
    void telechargement_en_flux();
    void telechargement_tronque();
    void telechargement_arrete();
    void fichier_special_data();
    void fichier_special();
    void reglages_data();
    void reglages();

private:
    std::unique_ptr<ServeurTest> serveur;
};

void TestLimites::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_limites"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
}

void TestLimites::init()
{
    QDir repertoire(REPERTOIRE_ARCHIVES);
    QVERIFY(repertoire.removeRecursively());
    QVERIFY(repertoire.mkpath(QStringLiteral(".")));
}

void TestLimites::cleanupTestCase()
{
    QDir(REPERTOIRE_ARCHIVES).removeRecursively();
    serveur.reset();
}

void TestLimites::refus_data()
{
    QTest::addColumn<QByteArray>("requete");
    QTest::addColumn<int>("statut");
    QTest::addColumn<QString>("message");

    const QString tropGrands = QStringLiteral("en-têtes de requête trop grands");
    const QString corpsTropGrand = QStringLiteral("corps de requête trop grand");
    const QString malFormee = QStringLiteral("requête HTTP mal formée");
    const QByteArray enMorceaux("Transfer-Encoding: chunked\r\n");

    QTest::newRow("en-tetes de 16 Kio + 1") << entetes_de(16 * 1024 + 1) << 431 << tropGrands;
    QTest::newRow("ligne de requete sans fin") << "GET /ping?x=" + QByteArray(17 * 1024, 'a') << 431 << tropGrands;
    QTest::newRow("en-tetes sans fin") << "GET /ping HTTP/1.1\r\n" + QByteArray("X-A: a\r\n").repeated(3000) << 431
                                       << tropGrands;
    // Declared lengths: refused from the headers, no body sent at all.
    QTest::newRow("longueur de 64 Kio + 1") << post_ping("Content-Length: 65537\r\n") << 413 << corpsTropGrand;
    QTest::newRow("longueur de 1 Gio") << post_ping("Content-Length: 1073741824\r\n") << 413 << corpsTropGrand;
    // No "100 Continue" first: the client is told not to send it.
    QTest::newRow("longueur de 1 Gio attendue") << post_ping("Content-Length: 1073741824\r\nExpect: 100-continue\r\n")
                                               << 413 << corpsTropGrand;
    QTest::newRow("morceau de 64 Kio + 1") << post_ping(enMorceaux, "10001\r\n") << 413 << corpsTropGrand;
    QTest::newRow("morceaux au-dela de 64 Kio")
        << post_ping(enMorceaux, en_morceaux(QByteArray(65 * 1024, 'a'), 1024)) << 413 << corpsTropGrand;
    QTest::newRow("longueur et morceaux") << post_ping("Content-Length: 5\r\n" + enMorceaux, "5\r\nabcde\r\n0\r\n\r\n")
                                          << 400 << malFormee;
    QTest::newRow("longueur non numerique") << post_ping("Content-Length: 12a\r\n") << 400 << malFormee;
    QTest::newRow("longueur negative") << post_ping("Content-Length: -1\r\n") << 400 << malFormee;
    QTest::newRow("longueurs differentes") << post_ping("Content-Length: 5\r\nContent-Length: 6\r\n", "abcdef") << 400
                                           << malFormee;
    // The HTTP library drops every header past 100 fields or of a field
    // longer than 8 KiB, and reads a repeated field otherwise than here.
    QTest::newRow("101 champs") << champs_de(101) << 431 << tropGrands;
    QTest::newRow("champ de 8 Kio + 1") << champ_de(8 * 1024 + 1) << 431 << tropGrands;
    QTest::newRow("longueur repetee egale") << post_ping("Content-Length: 3\r\nContent-Length: 3\r\n", "abc") << 400
                                            << malFormee;
    QTest::newRow("codage repete") << post_ping(enMorceaux + enMorceaux, "0\r\n\r\n") << 400 << malFormee;
    QTest::newRow("upgrade repete") << champs_de(3, "Connection: Upgrade\r\nUpgrade: websocket\r\nUpgrade: websocket\r\n")
                                    << 400 << malFormee;
    QTest::newRow("hote repete") << champs_de(1, "Host: 127.0.0.1\r\n") << 400 << malFormee;
    QTest::newRow("espace avant deux-points") << post_ping("Content-Length : 5\r\n", "abcde") << 400 << malFormee;
    QTest::newRow("ligne sans deux-points") << post_ping("Pas-un-champ\r\n") << 400 << malFormee;
    QTest::newRow("ligne repliee") << post_ping("X-A: 1\r\n suite\r\n") << 400 << malFormee;
    QTest::newRow("codage inconnu") << post_ping("Transfer-Encoding: gzip\r\n", "abc") << 501
                                    << QStringLiteral("codage de transfert non pris en charge");
    QTest::newRow("taille de morceau invalide") << post_ping(enMorceaux, "zz\r\nabc") << 400 << malFormee;
    QTest::newRow("taille de morceau sans CR") << post_ping(enMorceaux, "5\nabcde\r\n0\r\n\r\n") << 400 << malFormee;
    QTest::newRow("morceau plus long qu'annonce") << post_ping(enMorceaux, "5\r\nabcdefg\r\n0\r\n\r\n") << 400
                                                 << malFormee;
    QTest::newRow("champs apres le dernier morceau") << post_ping(enMorceaux, "0\r\nX-Fin: 1\r\n\r\n") << 400
                                                     << malFormee;
}

// The refusal comes at once in the service's error form, then the
// connection ends; the service goes on with everyone else.
void TestLimites::refus()
{
    QFETCH(QByteArray, requete);
    QFETCH(int, statut);
    QFETCH(QString, message);

    Client client;
    QVERIFY(client.ouvrir(serveur->port()));
    const ReponseHttp reponse = client.echanger(requete);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, statut);
    QCOMPARE(reponse.corps, corps_erreur(message));
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("text/plain"));
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    QCOMPARE(reponse.entete("X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(reponse.entete("Connection"), QByteArray("close"));
    QVERIFY(client.attendre_fermeture());
    QCOMPARE(client.recu, QByteArray());

    const ReponseHttp ping = serveur->requete("GET", "/ping");
    QCOMPARE(ping.statut, 200);
}

void TestLimites::lecture_des_entetes_data()
{
    QTest::addColumn<QByteArray>("envoi");
    QTest::addColumn<QList<int>>("statuts"); // the answers, in order; then the connection ends

    // Announced and never sent: refused from its headers, nothing buffered.
    const QByteArray patch300Mo("PATCH /elements/circuit/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 314572800\r\n\r\n");
    const QByteArray upgrade("Connection: Upgrade\r\nUpgrade: websocket\r\n");

    // A repeated Upgrade once made this side pass bytes through while the
    // library answered plain HTTP: the PATCH behind it was then buffered.
    QTest::newRow("upgrade repete puis PATCH de 300 Mo")
        << champs_de(1, upgrade + "Upgrade: websocket\r\n") + patch300Mo << QList<int>{400};
    // Plain HTTP on both sides: the size limit still holds for what follows.
    QTest::newRow("upgrade sans connection puis PATCH de 300 Mo")
        << champs_de(1, "Upgrade: websocket\r\n") + patch300Mo << QList<int>{200, 413};
    QTest::newRow("connection sans upgrade puis PATCH de 300 Mo")
        << champs_de(1, "Connection: Upgrade\r\n") + patch300Mo << QList<int>{200, 413};
    // Past 100 lines the library lost every header, a length hidden among
    // them included, while this side kept it: one request had two answers,
    // or swallowed the requests behind it.
    QTest::newRow("101 champs cachant une longueur")
        << champs_de(100, "Content-Length: 400000000\r\n") + GET_PING + GET_PING << QList<int>{431};
    QTest::newRow("100 champs puis requetes") << champs_de(100) + GET_PING + GET_PING << QList<int>{200, 200, 200};
}

// How the request head is read decides every answer on the connection: as
// many answers as listed, in order, then (after a refusal) the end of the
// connection and nothing more.
void TestLimites::lecture_des_entetes()
{
    QFETCH(QByteArray, envoi);
    QFETCH(QList<int>, statuts);

    Client client;
    QVERIFY(client.ouvrir(serveur->port()));
    client.socket.write(envoi);
    for (const int statut : statuts) {
        const ReponseHttp reponse = client.reponse();
        QVERIFY(reponse.recue);
        QCOMPARE(reponse.statut, statut);
    }
    if (statuts.last() >= 400) {
        QVERIFY(client.attendre_fermeture());
    } else {
        QTest::qWait(100);
        client.recu += client.socket.readAll();
    }
    QCOMPARE(client.recu, QByteArray());
}

void TestLimites::acceptes_data()
{
    QTest::addColumn<QByteArray>("requete");
    QTest::addColumn<int>("pas"); // bytes sent at a time, 0: all at once

    const QByteArray enMorceaux("Transfer-Encoding: chunked\r\n");
    const QByteArray corps64 = contenu_archive(64 * 1024);

    QTest::newRow("en-tetes de 16 Kio") << entetes_de(16 * 1024) << 0;
    QTest::newRow("en-tetes de 16 Kio par 1000 octets") << entetes_de(16 * 1024) << 1000;
    QTest::newRow("blancs avant la ligne de requete") << "\r\n\r\n" + GET_PING << 0;
    QTest::newRow("corps vide") << post_ping("Content-Length: 0\r\n") << 0;
    QTest::newRow("corps de 64 Kio") << post_ping("Content-Length: 65536\r\n", corps64) << 0;
    QTest::newRow("corps de 64 Kio par 1000 octets") << post_ping("Content-Length: 65536\r\n", corps64) << 1000;
    QTest::newRow("100 champs") << champs_de(100) << 0;
    QTest::newRow("champ de 8 Kio") << champ_de(8 * 1024) << 0;
    QTest::newRow("morceaux de 64 Kio") << post_ping(enMorceaux, en_morceaux(corps64, 1024)) << 0;
    QTest::newRow("morceaux par 3 octets") << post_ping(enMorceaux, en_morceaux(corps64.left(4000), 1000))
                                                     << 3;
    QTest::newRow("morceau unique avec extension")
        << post_ping("Transfer-Encoding: Chunked\r\n", "10000;nom=valeur\r\n" + corps64 + "\r\n0\r\n\r\n") << 0;
}

// Requests at the limits are answered, and the connection goes on with the
// next request exactly where this one ended.
void TestLimites::acceptes()
{
    QFETCH(QByteArray, requete);
    QFETCH(int, pas);

    Client client;
    QVERIFY(client.ouvrir(serveur->port()));
    if (pas == 0) {
        client.socket.write(requete);
    } else {
        for (qsizetype i = 0; i < requete.size(); i += pas) {
            client.socket.write(requete.mid(i, pas));
            QVERIFY(client.socket.waitForBytesWritten(5000));
            QTest::qWait(1);
        }
    }
    const ReponseHttp reponse = client.reponse();
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps, PING_OK);

    const ReponseHttp suivante = client.echanger(GET_PING);
    QVERIFY(suivante.recue);
    QCOMPARE(suivante.statut, 200);
    QCOMPARE(suivante.corps, PING_OK);
    QTest::qWait(100);
    client.recu += client.socket.readAll();
    QCOMPARE(client.recu, QByteArray());
    QVERIFY(!client.ferme());
}

// A body of exactly the limit reaches the handler whole.
void TestLimites::commande_de_64_kio()
{
    VERIFIER_SQL(QStringLiteral("DELETE FROM TB_Circuits"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, New_consigne) VALUES (12, 'Feux', 0)"));
    QByteArray corps = R"({"consigne": 64})";
    corps.insert(1, QByteArray(64 * 1024 - corps.size(), ' '));
    QCOMPARE(corps.size(), 64 * 1024);

    const ReponseHttp reponse = serveur->requete("PATCH", "/elements/circuit/12", corps);
    QVERIFY(reponse.recue);
    QVERIFY2(reponse.statut == 200, reponse.corps.constData());
    QCOMPARE(base_test::valeur(QStringLiteral("SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire = 12")).toInt(),
             64);
}

// Requests sent together are answered one after the other, byte for byte.
void TestLimites::requetes_enchainees()
{
    QVERIFY(ecrire(chemin_archive(), "archive"));
    Client client;
    QVERIFY(client.ouvrir(serveur->port()));
    client.socket.write(GET_PING + requete_corps("POST", "/ping", "corps") + "GET /archives HTTP/1.1\r\n\r\n"
                        + "GET /inconnue HTTP/1.1\r\n\r\n" + "GET " + cible_archive() + " HTTP/1.1\r\n\r\n" + GET_PING);

    for (int i = 0; i < 2; ++i) {
        const ReponseHttp ping = client.reponse();
        QVERIFY(ping.recue);
        QCOMPARE(ping.statut, 200);
        QCOMPARE(ping.corps, PING_OK);
    }
    const ReponseHttp liste = client.reponse();
    QCOMPARE(liste.statut, 200);
    QCOMPARE(liste.json().value(QStringLiteral("archives")).toArray().size(), 1);
    QVERIFY(est_404_du_routeur(client.reponse()));
    const ReponseHttp archive = client.reponse();
    QCOMPARE(archive.statut, 200);
    QCOMPARE(archive.corps, QByteArray("archive"));
    const ReponseHttp fin = client.reponse();
    QCOMPARE(fin.corps, PING_OK);
    QTest::qWait(100);
    client.recu += client.socket.readAll();
    QCOMPARE(client.recu, QByteArray());
}

void TestLimites::connexion_inactive_data()
{
    QTest::addColumn<QByteArray>("envoi");
    QTest::addColumn<int>("reponses"); // answers before the connection ends

    QTest::newRow("muette") << QByteArray() << 0;
    QTest::newRow("apres une reponse") << GET_PING << 1;
    QTest::newRow("ligne de requete seule") << QByteArray("GET /ping HTTP/1.1\r\n") << 0;
    QTest::newRow("corps inacheve") << post_ping("Content-Length: 10\r\n", "abcde") << 0;
}

// With a one-second idle time: a connection that completes no request in
// that time after it opened or after its last answer ends, without an answer.
void TestLimites::connexion_inactive()
{
    QFETCH(QByteArray, envoi);
    QFETCH(int, reponses);

    ReglagesReseau reglages;
    reglages.delaiInactivite = std::chrono::seconds(1);
    ServeurTest court(reglages);
    Client client;
    QVERIFY(client.ouvrir(court.port()));
    client.socket.write(envoi);
    for (int i = 0; i < reponses; ++i)
        QCOMPARE(client.reponse().statut, 200);
    QTest::qWait(300);
    QVERIFY(!client.ferme());
    QVERIFY(client.attendre_fermeture(10000));
    QCOMPARE(client.recu, QByteArray());
}

// The idle time counts from the last answer: requests a little apart keep a
// connection; but request line and headers that trickle in past their own
// deadline end it.
void TestLimites::entetes_lents()
{
    ReglagesReseau reglages;
    reglages.delaiInactivite = std::chrono::seconds(1);
    reglages.delaiEntetes = std::chrono::milliseconds(1500);
    ServeurTest court(reglages);

    Client actif;
    QVERIFY(actif.ouvrir(court.port()));
    for (int i = 0; i < 4; ++i) {
        QTest::qWait(600);
        const ReponseHttp reponse = actif.echanger(GET_PING);
        QVERIFY2(reponse.recue, qPrintable(QString::number(i)));
    }

    reglages.delaiInactivite = std::chrono::seconds(30);
    ServeurTest entetes(reglages);
    Client lent;
    QVERIFY(lent.ouvrir(entetes.port()));
    QElapsedTimer chrono;
    chrono.start();
    lent.socket.write("GET /ping HTTP/1.1\r\n");
    // One header line every 200 ms: never idle, never done.
    qint64 lignes = 0;
    const bool ferme = QTest::qWaitFor([&] {
        if (chrono.elapsed() / 200 > lignes && lent.socket.state() == QAbstractSocket::ConnectedState) {
            lent.socket.write("X-A: a\r\n");
            ++lignes;
        }
        return lent.ferme();
    }, 15000);
    QVERIFY(ferme);
    QVERIFY2(chrono.elapsed() >= 1000, qPrintable(QString::number(chrono.elapsed())));
    QCOMPARE(lent.socket.readAll(), QByteArray());
}

// Three connections at most: a fourth is closed at once without an answer,
// the three go on being served, and a place freed is taken again.
void TestLimites::plafond_de_connexions()
{
    ReglagesReseau reglages;
    reglages.connexionsMax = 3;
    ServeurTest plafonne(reglages);

    std::vector<std::unique_ptr<Client>> ouverts;
    for (int i = 0; i < 3; ++i) {
        ouverts.push_back(std::make_unique<Client>());
        QVERIFY(ouverts.back()->ouvrir(plafonne.port()));
        QCOMPARE(ouverts.back()->echanger(GET_PING).statut, 200);
    }
    Client refuse;
    QVERIFY(refuse.ouvrir(plafonne.port()));
    refuse.socket.write(GET_PING);
    QVERIFY(refuse.attendre_fermeture(5000));
    QCOMPARE(refuse.recu, QByteArray());
    for (const auto &client : ouverts)
        QCOMPARE(client->echanger(GET_PING).statut, 200);

    ouverts.front()->socket.disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] {
        Client nouveau;
        return nouveau.ouvrir(plafonne.port()) && nouveau.echanger(GET_PING).statut == 200;
    }, 10000));
}

// Upgrades hold a place of the cap like any connection, and give it back
// when they end, whoever holds their socket then: many more than the cap,
// taken, refused by the feed (another path) or by this side (another site's
// page), leave the service serving as many connections as before, and leave
// no connection object behind.
void TestLimites::mises_a_niveau_au_dela_du_plafond()
{
    ReglagesReseau reglages;
    reglages.connexionsMax = 3;
    ServeurTest plafonne(reglages);
    const QByteArray cle("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
    const QList<std::pair<QByteArray, QByteArray>> demandes = {
        {"/flux", "HTTP/1.1 101"},
        {"/signalk/v1/stream?subscribe=none", "HTTP/1.1 101"},
        {"/ping", "HTTP/1.1 404"},
        {"/flux\r\nOrigin: http://ailleurs.example", "HTTP/1.1 403"},
    };
    for (int tour = 0; tour < 3; ++tour) {
        for (const auto &[cible, debut] : demandes) {
            Client client;
            QVERIFY(client.ouvrir(plafonne.port()));
            client.socket.write("GET " + cible + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cle + "\r\n");
            QVERIFY2(client.attendre([&] { return client.recu.size() >= debut.size(); }), cible.constData());
            QVERIFY2(client.recu.startsWith(debut), client.recu.constData());
            // Ended by the client or, once it has refused it, by the service.
            if (tour % 2 == 0)
                client.socket.abort();
            else
                client.attendre([&] { return client.ferme(); }, 1000);
            client.socket.abort();
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(plafonne.http().findChildren<ConnexionHttp *>().size(), 0, 20000);

    std::vector<std::unique_ptr<Client>> ouverts;
    for (int i = 0; i < 3; ++i) {
        ouverts.push_back(std::make_unique<Client>());
        QVERIFY(ouverts.back()->ouvrir(plafonne.port()));
        QCOMPARE(ouverts.back()->echanger(GET_PING).statut, 200);
    }
}

void TestLimites::envoi_sans_attente_data()
{
    QTest::addColumn<QByteArray>("requete");
    QTest::addColumn<QByteArray>("debut");
    const QByteArray cle("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    QTest::newRow("requete") << GET_PING << QByteArray("HTTP/1.1 200");
    QTest::newRow("flux") << "GET /flux HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cle << QByteArray("HTTP/1.1 101");
    QTest::newRow("signalk") << "GET /signalk/v1/stream?subscribe=none HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cle
                             << QByteArray("HTTP/1.1 101");
}

// Every connection, upgraded or not, sends without Nagle's algorithm: an
// answer leaves as headers then body, and the body must not wait for the
// client's delayed acknowledgement of the headers (40 ms per request on a
// kept-alive connection, whatever the answer costs), nor a stream's message
// for that of the one before.
void TestLimites::envoi_sans_attente()
{
    QFETCH(QByteArray, requete);
    QFETCH(QByteArray, debut);
    Client client;
    QVERIFY(client.ouvrir(serveur->port()));
    client.socket.write(requete);
    QVERIFY(client.attendre([&] { return client.recu.size() >= debut.size(); }));
    QVERIFY2(client.recu.startsWith(debut), client.recu.constData());

    // This side's end of the connection, read from the system.
    int descripteur = -1;
    for (ConnexionHttp *connexion : serveur->http().findChildren<ConnexionHttp *>()) {
        if (connexion->peerPort() == client.socket.localPort())
            descripteur = int(connexion->socketDescriptor());
    }
    QVERIFY(descripteur >= 0);
    int sansAttente = 0;
    socklen_t taille = sizeof sansAttente;
    QCOMPARE(::getsockopt(descripteur, IPPROTO_TCP, TCP_NODELAY, &sansAttente, &taille), 0);
    QCOMPARE(sansAttente, 1);
}

// A client that sends request after request and reads nothing: past 256 KiB
// of answers waiting for it, the next request is not read, so what it costs
// on this side stays bounded; once it reads, every answer comes, in order.
void TestLimites::client_qui_ne_lit_pas()
{
    const ReponseHttp fichier = serveur->requete("GET", "/tableau/style.css");
    QCOMPARE(fichier.statut, 200);
    const QByteArray requete("GET /tableau/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    constexpr int REQUETES = 400; // about 5 MB of answers

    // A plain socket with a small receive buffer, never read until the end.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    const int petit = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &petit, sizeof petit);
    sockaddr_in adresse = {};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(serveur->port());
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&adresse), sizeof adresse) == 0);
    const auto fermer = qScopeGuard([fd] { ::close(fd); });
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    const qint64 borne = 256 * 1024 + fichier.corps.size() + 1024;
    const auto en_attente = [&] {
        qint64 total = 0;
        for (const ConnexionHttp *connexion : serveur->http().findChildren<ConnexionHttp *>())
            total += connexion->bytesToWrite();
        return total;
    };
    qint64 plusHaut = 0;
    QByteArray aEnvoyer = requete.repeated(REQUETES);
    // Requests go while the service takes them; the answers waiting on this
    // side are looked at after every event it handles.
    const QDeadlineTimer echeance(10000);
    while (!echeance.hasExpired() && plusHaut <= borne) {
        if (!aEnvoyer.isEmpty()) {
            const ssize_t ecrits = ::send(fd, aEnvoyer.constData(), size_t(aEnvoyer.size()), MSG_NOSIGNAL);
            if (ecrits > 0)
                aEnvoyer.remove(0, ecrits);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        plusHaut = std::max(plusHaut, en_attente());
    }
    QVERIFY2(plusHaut <= borne, qPrintable(QString::number(plusHaut)));
    QVERIFY(plusHaut > 128 * 1024);

    // Then it reads: all the answers arrive, each whole.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    QByteArray recu;
    qsizetype reponses = 0;
    const QDeadlineTimer fin(60000);
    while (reponses < REQUETES && !fin.hasExpired()) {
        if (!aEnvoyer.isEmpty()) {
            const ssize_t ecrits = ::send(fd, aEnvoyer.constData(), size_t(aEnvoyer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (ecrits > 0)
                aEnvoyer.remove(0, ecrits);
        }
        char tampon[65536];
        const ssize_t lus = ::recv(fd, tampon, sizeof tampon, MSG_DONTWAIT);
        if (lus > 0)
            recu.append(tampon, lus);
        ReponseHttp reponse;
        while (const qsizetype pris = lire_reponse_http(recu, false, reponse)) {
            QCOMPARE(reponse.statut, 200);
            QCOMPARE(reponse.corps, fichier.corps);
            recu.remove(0, pris);
            ++reponses;
            plusHaut = std::max(plusHaut, en_attente());
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        plusHaut = std::max(plusHaut, en_attente());
    }
    QCOMPARE(reponses, REQUETES);
    QVERIFY2(plusHaut <= borne, qPrintable(QString::number(plusHaut)));
}

// A file of several megabytes goes out byte for byte while others are
// served; a request sent behind it waits for its end; HEAD gets the same
// headers and no body.
void TestLimites::telechargement_en_flux()
{
    // More than the system's socket buffers hold: the client pausing holds
    // up the send.
    const QByteArray contenu = contenu_archive(24 * 1024 * 1024 + 3);
    QVERIFY(ecrire(chemin_archive(), contenu));
    const QByteArray get = "GET " + cible_archive() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    Client client;
    client.socket.setReadBufferSize(64 * 1024);
    QVERIFY(client.ouvrir(serveur->port()));
    client.socket.write(get + GET_PING);
    // The client takes nothing for a while: the file is still on its way.
    QTest::qWait(300);
    const ReponseHttp pendant = serveur->requete("GET", "/ping");
    QCOMPARE(pendant.statut, 200);

    client.socket.setReadBufferSize(0);
    const ReponseHttp reponse = client.reponse(60000);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.entete("Content-Length"), QByteArray::number(contenu.size()));
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("application/octet-stream"));
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    QCOMPARE(reponse.corps.size(), contenu.size());
    QVERIFY(reponse.corps == contenu);
    const ReponseHttp ping = client.reponse();
    QCOMPARE(ping.corps, PING_OK);

    client.socket.write("HEAD " + cible_archive() + " HTTP/1.1\r\n\r\n");
    QVERIFY(client.attendre([&] { return client.recu.contains("\r\n\r\n"); }));
    QTest::qWait(200);
    client.recu += client.socket.readAll();
    const qsizetype finEntetes = client.recu.indexOf("\r\n\r\n") + 4;
    QCOMPARE(client.recu.size(), finEntetes);
    ReponseHttp head;
    lire_reponse_http(client.recu, false, head);
    QCOMPARE(head.statut, 200);
    auto tries = [](QList<std::pair<QByteArray, QByteArray>> entetes) {
        for (auto &entete : entetes)
            entete.first = entete.first.toLower();
        std::sort(entetes.begin(), entetes.end());
        return entetes;
    };
    QCOMPARE(tries(head.entetes), tries(reponse.entetes));
    client.recu.clear();
    QCOMPARE(client.echanger(GET_PING).corps, PING_OK);
}

// A file cut short while it goes out ends the connection: the client holds
// fewer bytes than announced, all of them the file's, none made up.
void TestLimites::telechargement_tronque()
{
    const QByteArray contenu = contenu_archive(32 * 1024 * 1024);
    QVERIFY(ecrire(chemin_archive(), contenu));

    Client client;
    client.socket.setReadBufferSize(64 * 1024);
    QVERIFY(client.ouvrir(serveur->port()));
    client.socket.write("GET " + cible_archive() + " HTTP/1.1\r\n\r\n");
    QVERIFY(client.attendre([&] { return client.recu.contains("\r\n\r\n"); }));
    QTest::qWait(300);
    QVERIFY(QFile::resize(chemin_archive(), 1024 * 1024));

    QVERIFY(client.attendre_fermeture(30000));
    client.recu += client.socket.readAll();
    // Never taken whole: the body is shorter than its Content-Length.
    ReponseHttp reponse;
    QCOMPARE(lire_reponse_http(client.recu, true, reponse), 0);
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.entete("Content-Length"), QByteArray::number(contenu.size()));
    const qsizetype recus = client.recu.size() - (client.recu.indexOf("\r\n\r\n") + 4);
    QVERIFY2(recus >= 1024 * 1024 && recus < contenu.size(), qPrintable(QString::number(recus)));
    QVERIFY(client.recu.right(recus) == contenu.left(recus));
    QFile::remove(chemin_archive());
}

// A client that stops taking a file is idle too: after the idle time the
// connection ends, short of the announced length.
void TestLimites::telechargement_arrete()
{
    const QByteArray contenu = contenu_archive(32 * 1024 * 1024);
    QVERIFY(ecrire(chemin_archive(), contenu));
    ReglagesReseau reglages;
    reglages.delaiInactivite = std::chrono::seconds(1);
    ServeurTest court(reglages);

    Client client;
    client.socket.setReadBufferSize(64 * 1024);
    QVERIFY(client.ouvrir(court.port()));
    client.socket.write("GET " + cible_archive() + " HTTP/1.1\r\n\r\n");
    QVERIFY(client.attendre([&] { return client.recu.contains("\r\n\r\n"); }));
    // Nothing taken for three times the idle time.
    QTest::qWait(3000);
    client.socket.setReadBufferSize(0);
    QVERIFY(client.attendre_fermeture(30000));
    const qsizetype recus = client.recu.size() - (client.recu.indexOf("\r\n\r\n") + 4);
    QVERIFY2(recus < contenu.size(), qPrintable(QString::number(recus)));
    QVERIFY(client.recu.right(recus) == contenu.left(recus));
    QFile::remove(chemin_archive());
}

void TestLimites::fichier_special_data()
{
    QTest::addColumn<QString>("sorte");
    QTest::newRow("FIFO") << QStringLiteral("fifo");
    QTest::newRow("lien vers un peripherique") << QStringLiteral("peripherique");
    QTest::newRow("repertoire") << QStringLiteral("repertoire");
    QTest::newRow("socket") << QStringLiteral("socket");
}

// Under a valid name, what is not a regular file is no archive, and asking
// for it holds up nothing.
void TestLimites::fichier_special()
{
    QFETCH(QString, sorte);
    const QByteArray chemin = QFile::encodeName(chemin_archive());
    QLocalServer local;
    if (sorte == QLatin1String("fifo"))
        QVERIFY(::mkfifo(chemin.constData(), 0600) == 0);
    else if (sorte == QLatin1String("peripherique"))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), chemin_archive()));
    else if (sorte == QLatin1String("repertoire"))
        QVERIFY(QDir().mkdir(chemin_archive()));
    else
        QVERIFY(local.listen(chemin_archive()));
    std::unique_ptr<Debloqueur> debloqueur;
    if (sorte == QLatin1String("fifo"))
        debloqueur = std::make_unique<Debloqueur>(chemin_archive(), 5000);

    QElapsedTimer chrono;
    chrono.start();
    const ReponseHttp reponse = serveur->requete("GET", cible_archive());
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 404);
    QCOMPARE(reponse.corps, corps_erreur(QStringLiteral("archive introuvable")));
    QCOMPARE(serveur->requete("GET", "/ping").statut, 200);
    // Well before the FIFO would have been opened from this side.
    QVERIFY2(chrono.elapsed() < 4000, qPrintable(QString::number(chrono.elapsed())));
}

void TestLimites::reglages_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("valeur");
    QTest::addColumn<QString>("attendu"); // the setting read, or the error

    QTest::newRow("delai par defaut") << QByteArray("TIDEWELL_IDLE_TIMEOUT_S") << QByteArray() << QStringLiteral("30000");
    QTest::newRow("delai") << QByteArray("TIDEWELL_IDLE_TIMEOUT_S") << QByteArray(" 45 ") << QStringLiteral("45000");
    QTest::newRow("delai d'un jour") << QByteArray("TIDEWELL_IDLE_TIMEOUT_S") << QByteArray("86400")
                                     << QStringLiteral("86400000");
    QTest::newRow("delai nul") << QByteArray("TIDEWELL_IDLE_TIMEOUT_S") << QByteArray("0")
                               << QStringLiteral("Réglage invalide : TIDEWELL_IDLE_TIMEOUT_S=\"0\" "
                                                 "(un entier de 1 à 86400 est attendu)");
    QTest::newRow("delai au-dela d'un jour") << QByteArray("TIDEWELL_IDLE_TIMEOUT_S") << QByteArray("86401")
                                             << QStringLiteral("Réglage invalide : TIDEWELL_IDLE_TIMEOUT_S=\"86401\" "
                                                               "(un entier de 1 à 86400 est attendu)");
    QTest::newRow("delai en texte") << QByteArray("TIDEWELL_IDLE_TIMEOUT_S") << QByteArray("30s")
                                    << QStringLiteral("Réglage invalide : TIDEWELL_IDLE_TIMEOUT_S=\"30s\" "
                                                      "(un entier de 1 à 86400 est attendu)");
    QTest::newRow("connexions par defaut") << QByteArray("TIDEWELL_MAX_CONNECTIONS") << QByteArray()
                                           << QStringLiteral("256");
    QTest::newRow("connexions") << QByteArray("TIDEWELL_MAX_CONNECTIONS") << QByteArray("16") << QStringLiteral("16");
    QTest::newRow("connexions nulles") << QByteArray("TIDEWELL_MAX_CONNECTIONS") << QByteArray("0")
                                       << QStringLiteral("Réglage invalide : TIDEWELL_MAX_CONNECTIONS=\"0\" "
                                                         "(un entier de 1 à 65535 est attendu)");
    QTest::newRow("adresse par defaut") << QByteArray("TIDEWELL_LISTEN_ADDRESS") << QByteArray()
                                        << QHostAddress(QHostAddress::Any).toString();
    QTest::newRow("adresse IPv4") << QByteArray("TIDEWELL_LISTEN_ADDRESS") << QByteArray("127.0.0.1")
                                  << QStringLiteral("127.0.0.1");
    QTest::newRow("adresse IPv6") << QByteArray("TIDEWELL_LISTEN_ADDRESS") << QByteArray("::1")
                                  << QStringLiteral("::1");
    QTest::newRow("nom d'hote") << QByteArray("TIDEWELL_LISTEN_ADDRESS") << QByteArray("localhost")
                                << QStringLiteral("Réglage invalide : TIDEWELL_LISTEN_ADDRESS=\"localhost\" "
                                                  "(une adresse IPv4 ou IPv6 est attendue)");
    QTest::newRow("adresse mal tapee") << QByteArray("TIDEWELL_LISTEN_ADDRESS") << QByteArray("127.0.0.l")
                                       << QStringLiteral("Réglage invalide : TIDEWELL_LISTEN_ADDRESS=\"127.0.0.l\" "
                                                         "(une adresse IPv4 ou IPv6 est attendue)");
}

void TestLimites::reglages()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, valeur);
    QFETCH(QString, attendu);

    for (const char *nom : {"TIDEWELL_IDLE_TIMEOUT_S", "TIDEWELL_MAX_CONNECTIONS", "TIDEWELL_LISTEN_ADDRESS"})
        qunsetenv(nom);
    qputenv(variable.constData(), valeur);
    const Resultat<ReglagesReseau> lus = lire_reglages_reseau();
    qunsetenv(variable.constData());

    QString obtenu;
    if (!lus) {
        obtenu = lus.echec();
    } else {
        if (variable == "TIDEWELL_IDLE_TIMEOUT_S")
            obtenu = QString::number(lus->delaiInactivite.count());
        else if (variable == "TIDEWELL_MAX_CONNECTIONS")
            obtenu = QString::number(lus->connexionsMax);
        else
            obtenu = lus->adresse.toString();
    }
    QCOMPARE(obtenu, attendu);
}

QTEST_GUILESS_MAIN(TestLimites)
#include "tst_limites.moc"
