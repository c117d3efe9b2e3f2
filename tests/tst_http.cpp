// The service seen from the wire: HEAD answers on a kept-alive connection,
// connections that stay idle or stall halfway, and a very large request body.
#include "base_test.h"
#include "http_test.h"

#include <QTcpSocket>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

// A client connection that stays open across requests and keeps the raw
// bytes it receives, while the event loop goes on serving.
struct ConnexionBrute
{
    QTcpSocket socket;
    QByteArray recu;

    bool ouvrir(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(5000);
    }

    // Serves events until `fini` holds for what has arrived, at most `delaiMs`.
    template <typename Condition>
    bool attendre(Condition fini, int delaiMs = 10000)
    {
        return QTest::qWaitFor([&] {
            recu += socket.readAll();
            return fini(recu);
        }, delaiMs);
    }

    // Sends `requete` and reads one whole answer (empty `recu` first).
    ReponseHttp echanger(const QByteArray &requete)
    {
        recu.clear();
        socket.write(requete);
        ReponseHttp reponse;
        reponse.recue = attendre([&](const QByteArray &octets) {
            const qsizetype pris = lire_reponse_http(octets, false, reponse);
            return pris > 0 && pris == octets.size();
        });
        return reponse;
    }
};

QByteArray requete_sans_corps(const QByteArray &methode, const QByteArray &cible)
{
    return methode + ' ' + cible + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QList<std::pair<QByteArray, QByteArray>> entetes_tries(QList<std::pair<QByteArray, QByteArray>> entetes)
{
    for (auto &entete : entetes)
        entete.first = entete.first.toLower();
    std::sort(entetes.begin(), entetes.end());
    return entetes;
}

} // namespace

class TestHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void head_sans_corps_data();
    void head_sans_corps();
    void head_hors_des_routes();
    void connexions_inactives_et_bloquees();
    void corps_de_50_mo();

private:
    std::unique_ptr<ServeurTest> serveur;
};

void TestHttp::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_http"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    // Room for the idle connections of both ends in this one process.
    rlimit limite{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limite) == 0);
    limite.rlim_cur = std::max<rlim_t>(limite.rlim_cur, std::min<rlim_t>(limite.rlim_max, 4096));
    QVERIFY(setrlimit(RLIMIT_NOFILE, &limite) == 0);
    // Room for the 500 idle connections below, kept open for the whole
    // program: the caps themselves are tst_limites's.
    ReglagesReseau reglages;
    reglages.connexionsMax = 1000;
    reglages.delaiInactivite = std::chrono::minutes(10);
    serveur = std::make_unique<ServeurTest>(reglages);
    QVERIFY(serveur->port() != 0);
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom) VALUES (1, 'Feux')"));
}

void TestHttp::cleanupTestCase()
{
    serveur.reset();
}

void TestHttp::head_sans_corps_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<int>("statut");   // of GET, which HEAD repeats

    QTest::newRow("ping") << QByteArray("/ping") << 200;
    QTest::newRow("familles") << QByteArray("/elements/familles?type=circuits") << 200;
    QTest::newRow("familles, type inconnu") << QByteArray("/elements/familles?type=x") << 501;
    QTest::newRow("mesures, id faux") << QByteArray("/mesures?type=capteurs&id=abc&periode=0") << 400;
    QTest::newRow("energie, batterie absente") << QByteArray("/energie?type=batteries&id=1&periode=0") << 404;
    QTest::newRow("archives") << QByteArray("/archives") << 200;
}

// HEAD gets what GET gets (status, headers, Content-Length) without the
// body, and the next answer on the same connection reads whole.
void TestHttp::head_sans_corps()
{
    QFETCH(QByteArray, cible);
    QFETCH(int, statut);

    ConnexionBrute connexion;
    QVERIFY(connexion.ouvrir(serveur->port()));
    const ReponseHttp get = connexion.echanger(requete_sans_corps("GET", cible));
    QVERIFY(get.recue);
    QCOMPARE(get.statut, statut);
    QVERIFY(!get.corps.isEmpty());

    connexion.recu.clear();
    connexion.socket.write(requete_sans_corps("HEAD", cible));
    QVERIFY(connexion.attendre([](const QByteArray &octets) { return octets.contains("\r\n\r\n"); }));
    // Whatever would follow the header block has had time to arrive.
    QTest::qWait(200);
    connexion.recu += connexion.socket.readAll();
    const qsizetype finEntetes = connexion.recu.indexOf("\r\n\r\n") + 4;
    QCOMPARE(connexion.recu.mid(finEntetes), QByteArray());
    ReponseHttp head;
    lire_reponse_http(connexion.recu, false, head);
    QCOMPARE(head.statut, get.statut);
    QCOMPARE(entetes_tries(head.entetes), entetes_tries(get.entetes));

    const ReponseHttp apres = connexion.echanger(requete_sans_corps("GET", cible));
    QVERIFY2(apres.recue, connexion.recu.constData());
    QCOMPARE(apres.statut, get.statut);
    QCOMPARE(apres.corps, get.corps);
}

// The router's own 404 to a HEAD that no rule takes (tst_routage has these
// among the routing cases) leaves a kept-alive connection whole: each answer
// ends where its headers say, and the next one reads.
void TestHttp::head_hors_des_routes()
{
    ConnexionBrute connexion;
    QVERIFY(connexion.ouvrir(serveur->port()));
    for (const QByteArray &cible : {QByteArray("/alertes"), QByteArray("/inconnue")}) {
        const ReponseHttp reponse = connexion.echanger(requete_sans_corps("HEAD", cible));
        QVERIFY(est_404_du_routeur(reponse));
    }
    QCOMPARE(connexion.echanger(requete_sans_corps("GET", "/ping")).statut, 200);
}

void TestHttp::connexions_inactives_et_bloquees()
{
    std::vector<std::unique_ptr<QTcpSocket>> inactives;
    for (int i = 0; i < 500; ++i) {
        inactives.push_back(std::make_unique<QTcpSocket>());
        inactives.back()->connectToHost(QHostAddress::LocalHost, serveur->port());
    }
    QVERIFY(QTest::qWaitFor([&] {
        return std::all_of(inactives.begin(), inactives.end(),
                           [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
    }, 20000));

    // Half a request line and headers, and whole headers with half a body.
    ConnexionBrute entetesCoupes;
    QVERIFY(entetesCoupes.ouvrir(serveur->port()));
    entetesCoupes.socket.write("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    ConnexionBrute corpsCoupe;
    QVERIFY(corpsCoupe.ouvrir(serveur->port()));
    const QByteArray corps = R"({"consigne": 1})";
    corpsCoupe.socket.write("PATCH /elements/circuit/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                            + QByteArray::number(corps.size()) + "\r\n\r\n" + corps.left(5));
    QTest::qWait(300);

    for (const QByteArray &cible : {QByteArray("/ping"), QByteArray("/elements/familles?type=circuits")}) {
        const ReponseHttp reponse = envoyer_http(serveur->port(), "GET", cible, {}, 10000);
        QVERIFY2(reponse.recue, cible.constData());
        QCOMPARE(reponse.statut, 200);
    }

    // The stalled clients were only waited for: finished, they are answered.
    QCOMPARE(entetesCoupes.echanger("\r\n").statut, 200);
    const ReponseHttp commande = corpsCoupe.echanger(corps.mid(5));
    QVERIFY(commande.recue);
    QVERIFY2(commande.statut == 200, commande.corps.constData());

    // An idle connection is still served once it speaks.
    QTcpSocket &premiere = *inactives.front();
    premiere.write(requete_sans_corps("GET", "/ping"));
    QByteArray recu;
    ReponseHttp reponse;
    QVERIFY(QTest::qWaitFor([&] {
        recu += premiere.readAll();
        return lire_reponse_http(recu, false, reponse) > 0;
    }, 10000));
    QCOMPARE(reponse.statut, 200);
}

// A body far over the limit is refused from its declared length, before the
// library reads any of it, and the service goes on.
void TestHttp::corps_de_50_mo()
{
    const ReponseHttp reponse = serveur->requete("PATCH", "/elements/circuit/1", QByteArray(50 * 1024 * 1024, 'a'));
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 413);
    QCOMPARE(reponse.corps, QByteArray("{\n    \"message\": \"corps de requête trop grand\",\n    \"status\": \"erreur\"\n}\n"));
    QCOMPARE(serveur->requete("GET", "/ping").statut, 200);
}

QTEST_GUILESS_MAIN(TestHttp)
#include "tst_http.moc"
