// The service while its database server goes away and comes back, on a
// private server of this program's own: the routes that need the database
// answer 500 with the driver's text, the others as usual, and the next request
// after the return reconnects; under a load of concurrent clients every
// answer stays whole.
#include "base_test.h"
#include "http_test.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <vector>

namespace {

struct Demande
{
    QByteArray methode;
    QByteArray cible;
    QByteArray corps;
    QString motErreur;   // status word of the handler's errors; empty: no database
};

const QList<Demande> DEMANDES = {
    {"GET", "/ping", {}, {}},
    {"GET", "/archives", {}, {}},
    {"GET", "/archives/pas_une_archive", {}, {}},
    {"GET", "/elements/familles?type=circuits", {}, QStringLiteral("erreur")},
    {"GET", "/elements?type=circuits&famille=1", {}, QStringLiteral("erreur")},
    {"PATCH", "/elements/circuit/1", R"({"consigne": 40})", QStringLiteral("erreur")},
    {"GET", "/mesures?type=capteurs&id=1&periode=0", {}, QStringLiteral("erreur")},
    {"GET", "/energie?type=batteries&id=1&periode=0", {}, QStringLiteral("erreur")},
    {"GET", "/alertes?depuis=2024-05-01%2000:00:00", {}, QStringLiteral("error")},
    {"POST", "/archives/demande", {}, QStringLiteral("error")},
};

QByteArray texte_requete(const Demande &demande)
{
    QByteArray texte = demande.methode + ' ' + demande.cible + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (demande.methode != "GET")
        texte += "Content-Length: " + QByteArray::number(demande.corps.size()) + "\r\n";
    return texte + "\r\n" + demande.corps;
}

// What is wrong with an answer given while the database is away: empty when
// it is the usual answer for a route without the database, or 500 with the
// handler's status word and a driver text for one with it.
QString ecart_pendant_panne(const Demande &demande, const ReponseHttp &reponse, const ReponseHttp &habituelle)
{
    if (demande.motErreur.isEmpty()) {
        if (reponse.statut == habituelle.statut && reponse.corps == habituelle.corps)
            return {};
        return QStringLiteral("%1 a changé : %2 %3").arg(QString::fromUtf8(demande.cible)).arg(reponse.statut)
            .arg(QString::fromUtf8(reponse.corps));
    }
    const QString ecart = ecart_erreur_sql(reponse, demande.motErreur);
    if (ecart.isEmpty())
        return {};
    return QString::fromUtf8(demande.cible) + QStringLiteral(" : ") + ecart;
}

// One kept-alive client connection that sends the requests of DEMANDES in
// turn, one at a time, and keeps every answer it reads.
class ClientCharge
{
public:
    ClientCharge(quint16 port, qsizetype premier) : prochain_(premier)
    {
        QObject::connect(&socket_, &QTcpSocket::connected, &socket_, [this] { envoyer(); });
        QObject::connect(&socket_, &QTcpSocket::readyRead, &socket_, [this] { lire(); });
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }

    // Sends nothing more once the answer in flight has arrived.
    void arreter() { actif_ = false; }
    bool au_repos() const { return !enAttente_; }
    bool coupe() const { return socket_.state() != QAbstractSocket::ConnectedState; }
    qsizetype envoyees() const { return envoyees_; }
    QByteArray reste() const { return recu_; }
    const QList<std::pair<qsizetype, ReponseHttp>> &reponses() const { return reponses_; }

private:
    void envoyer()
    {
        if (!actif_)
            return;
        enAttente_ = true;
        ++envoyees_;
        socket_.write(texte_requete(DEMANDES[prochain_]));
    }

    void lire()
    {
        recu_ += socket_.readAll();
        ReponseHttp reponse;
        const qsizetype pris = lire_reponse_http(recu_, false, reponse);
        if (pris == 0)
            return;
        reponse.recue = true;
        reponses_.append({prochain_, reponse});
        recu_.remove(0, pris);
        enAttente_ = false;
        prochain_ = (prochain_ + 1) % DEMANDES.size();
        // A short pause keeps the outage's log lines within reason.
        QTimer::singleShot(2, &socket_, [this] { envoyer(); });
    }

    QTcpSocket socket_;
    QByteArray recu_;
    qsizetype prochain_;
    qsizetype envoyees_ = 0;
    bool actif_ = true;
    bool enAttente_ = false;
    QList<std::pair<qsizetype, ReponseHttp>> reponses_;
};

} // namespace

class TestPannes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void serveur_arrete_puis_revenu();
    void redemarrage_sous_charge();
    void base_bloquee_data();
    void base_bloquee();

private:
    base_test::ServeurPrive serveurBdd;
    std::unique_ptr<ServeurTest> serveur;
    // The answer to each of DEMANDES with the database in place.
    QList<ReponseHttp> habituelles;
};

void TestPannes::initTestCase()
{
    const QString erreur = serveurBdd.demarrer(QStringLiteral("tidewell_pannes"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source) VALUES (1, 'Eclairage', 1)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille) VALUES (1, 'Feux', 1)"));

    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
    for (const Demande &demande : DEMANDES) {
        habituelles.append(serveur->requete(demande.methode, demande.cible, demande.corps));
        QVERIFY2(habituelles.last().recue, demande.cible.constData());
        QVERIFY2(habituelles.last().statut != 500, habituelles.last().corps.constData());
    }
}

void TestPannes::cleanupTestCase()
{
    serveur.reset();
    serveurBdd.finir();
}

void TestPannes::serveur_arrete_puis_revenu()
{
    QString erreur = serveurBdd.arreter();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));

    CaptureJournal journal;
    for (qsizetype i = 0; i < DEMANDES.size(); ++i) {
        const Demande &demande = DEMANDES[i];
        journal.vider();
        const ReponseHttp reponse = serveur->requete(demande.methode, demande.cible, demande.corps);
        QVERIFY2(reponse.recue, demande.cible.constData());
        const QString ecart = ecart_pendant_panne(demande, reponse, habituelles[i]);
        QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
        if (demande.motErreur.isEmpty()) {
            QVERIFY2(journal.messages().isEmpty(), demande.cible.constData());
        } else {
            QVERIFY2(reponse.json().value(QStringLiteral("message")).toString().contains(QStringLiteral("Can't connect")),
                     reponse.corps.constData());
            QVERIFY2(journal.messages().size() >= 2, demande.cible.constData());
        }
    }

    erreur = serveurBdd.relancer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    journal.vider();
    const Demande &familles = DEMANDES[3];
    const ReponseHttp reponse = serveur->requete(familles.methode, familles.cible);
    const QList<std::pair<QtMsgType, QString>> attendu{
        {QtWarningMsg, QStringLiteral("Connexion MariaDB perdue, tentative de reconnexion...")},
        {QtInfoMsg, QStringLiteral("Reconnexion MariaDB réussie.")}};
    QCOMPARE(journal.messages(), attendu);
    QCOMPARE(reponse.statut, habituelles[3].statut);
    QCOMPARE(reponse.corps, habituelles[3].corps);
}

// Several clients keep requesting every route while the database server is
// stopped and started again: each request gets exactly one whole answer,
// the usual one or the handler's 500, and the usual ones come back.
void TestPannes::redemarrage_sous_charge()
{
    std::vector<std::unique_ptr<ClientCharge>> clients;
    for (qsizetype i = 0; i < 6; ++i)
        clients.push_back(std::make_unique<ClientCharge>(serveur->port(), i % DEMANDES.size()));
    QTest::qWait(300);
    QString erreur = serveurBdd.arreter();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QTest::qWait(300);
    erreur = serveurBdd.relancer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QTest::qWait(500);
    for (const auto &client : clients)
        client->arreter();
    QVERIFY(QTest::qWaitFor([&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto &c) { return c->au_repos(); });
    }, 30000));

    int enPanne = 0;
    for (const auto &client : clients) {
        QVERIFY(!client->coupe());
        QCOMPARE(client->reponses().size(), client->envoyees());
        QCOMPARE(client->reste(), QByteArray());
        for (const auto &[indice, reponse] : client->reponses()) {
            const ReponseHttp &habituelle = habituelles[indice];
            if (reponse.statut == habituelle.statut && !DEMANDES[indice].motErreur.isEmpty()) {
                QVERIFY2(!QJsonDocument::fromJson(reponse.corps).isNull(), reponse.corps.constData());
                continue;
            }
            const QString ecart = ecart_pendant_panne(DEMANDES[indice], reponse, habituelle);
            QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
            if (reponse.statut == 500)
                ++enPanne;
        }
        // The last answers came after the return.
        const auto &[indice, derniere] = client->reponses().last();
        QCOMPARE(derniere.statut, habituelles[indice].statut);
    }
    QVERIFY2(enPanne > 0, "la panne n'a touché aucune requête");
}

void TestPannes::base_bloquee_data()
{
    QTest::addColumn<bool>("suspendue");     // mariadbd stopped where it stands; else a table lock
    QTest::addColumn<QStringList>("extraits"); // what the 500's message may say

    // The lock wait and the statement's own limit are both 3 s: either ends it.
    QTest::newRow("verrou de table")
        << false << QStringList{QStringLiteral("Lock wait timeout"), QStringLiteral("max_statement_time")};
    QTest::newRow("serveur suspendu")
        << true << QStringList{QStringLiteral("Lost connection"), QStringLiteral("gone away"),
                               QStringLiteral("Can't connect"), QStringLiteral("timeout"), QStringLiteral("timed out")};
}

// Another client holds a table lock, or the server stops answering: the
// requests that need the database are each answered, 500 with the
// database's message, while /ping and the files go on being answered at
// once; the database's return brings the usual answers back.
void TestPannes::base_bloquee()
{
    QFETCH(bool, suspendue);
    QFETCH(QStringList, extraits);

    QString erreur = suspendue ? serveurBdd.suspendre(true) : base_test::executer(QStringLiteral("LOCK TABLES TB_Familles WRITE"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    auto liberer = qScopeGuard([&] {
        if (suspendue)
            serveurBdd.suspendre(false);
        else
            base_test::executer(QStringLiteral("UNLOCK TABLES"));
    });

    // Clients of the families, each on a connection of its own, all waiting
    // on the database at once.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    QElapsedTimer attente;
    attente.start();
    for (int i = 0; i < 4; ++i) {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, serveur->port());
        QVERIFY(client->waitForConnected(5000));
        client->write(texte_requete(DEMANDES[3]));
        clients.push_back(std::move(client));
    }
    QTest::qWait(200);

    // The event loop is free meanwhile: the answers that need no statement
    // come while those of the database are still awaited.
    for (qsizetype i : {0, 1}) {
        const ReponseHttp reponse = serveur->requete(DEMANDES[i].methode, DEMANDES[i].cible);
        QVERIFY2(reponse.recue, DEMANDES[i].cible.constData());
        QCOMPARE(reponse.corps, habituelles[i].corps);
    }
    const ReponseHttp tableau = serveur->requete("GET", "/tableau/");
    QCOMPARE(tableau.statut, 200);
    // The database's answers cannot come before the stall's end (3 s for
    // the lock, 4 s for the client's read limit), which a loaded machine
    // may reach before the answers above are in: only then is it seen.
    if (attente.elapsed() < 2500)
        QVERIFY2(std::any_of(clients.begin(), clients.end(), [](const auto &c) { return c->bytesAvailable() == 0; }),
                 qPrintable(QString::number(attente.elapsed())));

    for (const auto &client : clients) {
        QByteArray recu;
        ReponseHttp reponse;
        QVERIFY(QTest::qWaitFor([&] {
            recu += client->readAll();
            return lire_reponse_http(recu, false, reponse) > 0;
        }, 30000));
        reponse.recue = true;
        const QString ecart = ecart_erreur_sql(reponse, QStringLiteral("erreur"));
        QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
        const QString message = reponse.json().value(QStringLiteral("message")).toString();
        QVERIFY2(std::any_of(extraits.begin(), extraits.end(), [&](const QString &e) { return message.contains(e); }),
                 qPrintable(message));
    }

    liberer.dismiss();
    erreur = suspendue ? serveurBdd.suspendre(false) : base_test::executer(QStringLiteral("UNLOCK TABLES"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    // Back: the usual answer (a connection cut by the stall is opened again).
    ReponseHttp reponse;
    QVERIFY(QTest::qWaitFor([&] {
        reponse = serveur->requete(DEMANDES[3].methode, DEMANDES[3].cible);
        return reponse.statut == habituelles[3].statut;
    }, 30000));
    QCOMPARE(reponse.corps, habituelles[3].corps);
}

QTEST_GUILESS_MAIN(TestPannes)
#include "tst_pannes.moc"
