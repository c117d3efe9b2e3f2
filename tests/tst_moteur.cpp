// The feed's engine driven by the database's changes (db/changements.h), as
// the change follower tells them: which tables each subject reads, checked
// against the statements its read runs; one read per subject and
// transaction; what time alone changes, without a statement; and the GET
// answers served from the subjects' last reads, byte for byte what a read
// gives, the service's own writes included.
#include "base_test.h"
#include "http_test.h"

#include "db/fil_bdd.h"
#include "flux/moteur.h"
#include "signalk/modele.h"
#include "signalk/notifications.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>
#include <QSqlQuery>
#include <QWebSocket>
#include <QtTest>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(Sujet)

namespace {

constexpr int PERIODE_MS = 200;

// A small boat: a family of each kind, two circuits, a battery, a bus-fed
// sensor with its variable and settings, a tank with an active alarm that
// appeared an hour ago.
const QStringList BATEAU = {
    QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES "
                   "(1, 'Lumières', 1, 1), (2, 'Parc', 4, 1), (3, 'Sondes', 2, 1), (4, 'Eau', 3, 1)"),
    QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, "
                   "Etat_systeme, Etat_commande_carte, Mode_commande, Consigne, Tension, Intensite) VALUES "
                   "(1, 'Feux', 1, 1, 0, 0, 0, 0, 100, 12.5, 1.25), (2, 'Frigo', 1, 2, 0, 0, 0, 0, 100, 12.8, 3.4)"),
    QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, "
                   "Soc, Tension, Courant_differentiel) VALUES (1, 'Service', 2, 1, 0, 87, 12.9, 4)"),
    QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES (1, 'TEMP', '°C', 2)"),
    QStringLiteral("INSERT INTO TB_Configuration (Nom, Valeur) VALUES ('Periode_obsolescence_capteur_nmea', '600'), "
                   "('Unite_temperature', '0')"),
    QStringLiteral("INSERT INTO TB_Nmea2000 (Pgn, Field, Date_maj) VALUES ('130312', '1', UTC_TIMESTAMP() - INTERVAL 10 SECOND)"),
    QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_systeme, "
                   "Type_entrees, Entrees, ID_Variable, Valeur, Precision_affichage_accueil) VALUES "
                   "(1, 'Cabine', 3, 1, 0, 0, 7, '130312:1', 1, 21.5, 1)"),
    QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, "
                   "Etat_entrees, Niveau, Capacite) VALUES (1, 'Eau douce', 4, 1, 0, 0, 50, 400)"),
    QStringLiteral("INSERT INTO TB_Events (Cle_primaire, Nom, Type_source, ID_Source, Validite, Visibilite, Alarme_source, "
                   "Etat_test, Alarme_email, Alarme_sms) VALUES (1, 'Eau basse', 3, 1, 1, 1, 1, 1, 1, 0)"),
    QStringLiteral("INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) VALUES "
                   "(UTC_TIMESTAMP() - INTERVAL 1 HOUR, 1, 6, 1)"),
};

Sujet sujet_signalk(BrancheSk branche)
{
    Sujet sujet;
    sujet.genre = GenreSujet::SignalK;
    sujet.branche = branche;
    return sujet;
}

// The tables named after FROM or JOIN in the statements that the service's
// connection ran while `lecture` ran, from the server's general log.
QSet<QString> tables_des_requetes(const std::function<void()> &lecture)
{
    // The log outlives the server's restarts, and connection ids come again.
    const QString marque = QStringLiteral("marque routage ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 fil = attendre_fil_bdd<qint64>([&marque] {
        QSqlQuery requete;
        if (!requete.exec(QStringLiteral("SELECT CONNECTION_ID(), '%1'").arg(marque)) || !requete.next())
            return qint64(-1);
        return requete.value(0).toLongLong();
    });
    lecture();
    QSqlQuery journal(QSqlDatabase::database(QStringLiteral("administration"), false));
    if (fil < 0 || !journal.exec(QStringLiteral("SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log "
                                                "WHERE thread_id = %1 ORDER BY event_time")
                                     .arg(fil)))
        return {QStringLiteral("journal illisible")};
    static const QRegularExpression table(QStringLiteral("\\b(?:FROM|JOIN)\\s+(TB_\\w+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    QSet<QString> tables;
    bool apres = false;
    while (journal.next()) {
        const QString texte = journal.value(0).toString();
        if (texte.contains(marque)) {
            apres = true;
            continue;
        }
        if (!apres)
            continue;
        for (const QRegularExpressionMatch &m : table.globalMatch(texte))
            tables.insert(m.captured(1));
    }
    return tables;
}

// A /flux client.
class ClientFlux
{
public:
    explicit ClientFlux(quint16 port)
    {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                         [this](const QString &texte) { messages_.append(QJsonDocument::fromJson(texte.toUtf8()).object()); });
        QObject::connect(&socket_, &QWebSocket::connected, &socket_, [this] { ouvert_ = true; });
        socket_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/flux").arg(port)));
    }
    bool ouvrir() { return QTest::qWaitFor([this] { return ouvert_; }, 10000); }
    void abonner(const QStringList &sujets)
    {
        const QJsonObject demande{{QStringLiteral("id"), 1},
                                  {QStringLiteral("type"), QStringLiteral("abonner")},
                                  {QStringLiteral("sujets"), QJsonArray::fromStringList(sujets)}};
        socket_.sendTextMessage(QString::fromUtf8(QJsonDocument(demande).toJson(QJsonDocument::Compact)));
    }
    // The messages of `type` received for `sujet` so far.
    QList<QJsonObject> recus(const QString &type, const QString &sujet) const
    {
        QList<QJsonObject> pris;
        for (const QJsonObject &message : messages_) {
            if (message.value(QStringLiteral("type")).toString() == type
                && message.value(QStringLiteral("sujet")).toString() == sujet)
                pris.append(message);
        }
        return pris;
    }

private:
    QWebSocket socket_;
    QList<QJsonObject> messages_;
    bool ouvert_ = false;
};

// Holds the engine's reads until the test lets them run, one by one, where
// the connection lives.
class Retenue
{
public:
    void installer(Moteur &moteur)
    {
        moteur.regler_executant([this](std::function<LectureSujet()> travail, std::function<void(LectureSujet)> suite) {
            ++donnees_;
            attente_.append({std::move(travail), std::move(suite)});
        });
    }
    qsizetype en_attente() const { return attente_.size(); }
    int donnees() const { return donnees_; }
    // Runs the waiting reads, and those they lead to, until none is left.
    void tout_liberer()
    {
        while (!attente_.isEmpty()) {
            auto [travail, suite] = attente_.takeFirst();
            LectureSujet lecture = attendre_fil_bdd<LectureSujet>(travail);
            QTimer::singleShot(0, [suite, lecture] { suite(lecture); });
            QTest::qWait(20);
        }
    }

private:
    QList<std::pair<std::function<LectureSujet()>, std::function<void(LectureSujet)>>> attente_;
    int donnees_ = 0;
};

// The answer's Signal K read time (the stamp of the values the database does
// not date, circuit 1's state among them) written out as one word, so that
// two answers read at different instants compare.
QByteArray sans_instant_de_lecture(const QByteArray &corps)
{
    const QJsonObject modele = QJsonDocument::fromJson(corps).object();
    const QJsonObject navires = modele.value(QStringLiteral("vessels")).toObject();
    if (navires.isEmpty())
        return corps;
    const QString instant = navires.begin()
                                ->toObject()
                                .value(QStringLiteral("electrical"))
                                .toObject()
                                .value(QStringLiteral("switches"))
                                .toObject()
                                .value(QStringLiteral("1"))
                                .toObject()
                                .value(QStringLiteral("state"))
                                .toObject()
                                .value(QStringLiteral("timestamp"))
                                .toString();
    QByteArray resultat = corps;
    return instant.isEmpty() ? resultat : resultat.replace(instant.toUtf8(), "INSTANT-DE-LECTURE");
}

} // namespace

class TestMoteur : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void routage_data();
    void routage();
    void une_relecture_par_sujet();
    void relecture_de_surete();
    void ecriture_poussee();
    void temps_seul_sans_requete();
    void memoire_egale_lecture_data();
    void memoire_egale_lecture();
    void commit_annonce();
    void ecriture_propre_data();
    void ecriture_propre();
    void sans_suivi_comme_avant();

private:
    // The statements the service's connection ran for one GET, and its answer.
    ReponseHttp get(const QByteArray &cible, qint64 *requetes = nullptr);
    void oublier_acquittements();

    std::unique_ptr<ServeurTest> serveur;
};

void TestMoteur::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_moteur"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    ReglagesSignalK reglages;
    reglages.uuid = QStringLiteral("urn:mrn:signalk:uuid:8a3b4c2d-1e5f-4a6b-9c7d-0e1f2a3b4c5d");
    definir_reglages_signalk(reglages);
}

void TestMoteur::init()
{
    const QString erreur = base_test::remplir_tables(BATEAU);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    ReglagesFlux flux;
    flux.periode = std::chrono::milliseconds(PERIODE_MS);
    serveur = std::make_unique<ServeurTest>(flux);
    QVERIFY(serveur->port() != 0);
}

void TestMoteur::oublier_acquittements()
{
    // An alarm seen back to normal forgets what the user did to it.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Events SET Etat_test = 0"));
    QCOMPARE(serveur->requete("GET", "/signalk/v2/api/notifications").statut, 200);
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Events SET Etat_test = 1"));
}

void TestMoteur::cleanup()
{
    serveur.reset();
    // Queued answers of the engine gone.
    QTest::qWait(PERIODE_MS);
}

void TestMoteur::cleanupTestCase()
{
    base_test::executer(QStringLiteral("SET GLOBAL general_log = 0"));
}

ReponseHttp TestMoteur::get(const QByteArray &cible, qint64 *requetes)
{
    const qint64 avant = base_test::questions_service();
    ReponseHttp reponse = serveur->requete("GET", cible);
    // The count's own statement left out.
    if (requetes)
        *requetes = base_test::questions_service() - avant - 1;
    return reponse;
}

void TestMoteur::routage_data()
{
    QTest::addColumn<Sujet>("sujet");
    for (const char *nom : {"familles/circuits", "familles/batteries", "familles/capteurs", "familles/reservoirs",
                            "elements/circuits/1", "elements/batteries/2", "elements/capteurs/3",
                            "elements/reservoirs/4", "alertes", "bord"})
        QTest::newRow(nom) << *lire_sujet(QString::fromLatin1(nom));
    for (const BrancheSk branche : BRANCHES_SK)
        QTest::newRow(qPrintable(nom_sujet_signalk(branche))) << sujet_signalk(branche);
}

void TestMoteur::routage()
{
    QFETCH(Sujet, sujet);
    VERIFIER_SQL(QStringLiteral("SET GLOBAL log_output = 'TABLE'"));
    VERIFIER_SQL(QStringLiteral("SET GLOBAL general_log = 1"));
    // An acknowledged alarm: its read also looks for a later occurrence.
    oublier_acquittements();
    const ReponseHttp acquittement =
        serveur->requete("POST", "/signalk/v2/api/notifications/" + id_notification(1).toUtf8() + "/acknowledge");
    QCOMPARE(acquittement.statut, 200);

    Releve releve{QList<ObjetJson>(), {}, {}, {}};
    const QSet<QString> lues =
        tables_des_requetes([&] { releve = attendre_fil_bdd<Releve>([&] { return relever(sujet); }); });
    QVERIFY2(releve.objets, qPrintable(releve.objets ? QString() : releve.objets.echec()));
    QVERIFY(!lues.isEmpty());
    // Every table read is routed (a change to it re-reads the subject), and
    // nothing else is (a change elsewhere costs no read).
    QCOMPARE(tables_du_sujet(sujet), lues);
}

void TestMoteur::une_relecture_par_sujet()
{
    Retenue retenue;
    retenue.installer(serveur->moteur());
    Changements &changements = serveur->changements();
    changements.regler_actif(true);
    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    client.abonner({QStringLiteral("familles/circuits"), QStringLiteral("elements/circuits/1"), QStringLiteral("bord")});
    // The first reads, as the subjects come and at the next period.
    QTRY_VERIFY_WITH_TIMEOUT(retenue.en_attente() > 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT((retenue.tout_liberer(), client.recus(QStringLiteral("instantane"), QStringLiteral("bord")).size()
                                                          + client.recus(QStringLiteral("instantane"), QStringLiteral("familles/circuits")).size()
                                                          + client.recus(QStringLiteral("instantane"), QStringLiteral("elements/circuits/1")).size()
                                                      == 3),
                             10000);
    // Nothing changes: no read, period after period.
    QTest::qWait(4 * PERIODE_MS);
    retenue.tout_liberer();
    int avant = retenue.donnees();
    QTest::qWait(3 * PERIODE_MS);
    QCOMPARE(retenue.donnees(), avant);

    // One transaction on two tables that the three read: one read each; the
    // same tables told again while the first read is out, and while the two
    // others wait, give one more read of the first subject only.
    changements.signaler({QStringLiteral("TB_Circuits"), QStringLiteral("TB_Events")});
    QCOMPARE(retenue.en_attente(), 1);
    changements.signaler({QStringLiteral("TB_Circuits")});
    changements.signaler({QStringLiteral("TB_Events")});
    retenue.tout_liberer();
    QTest::qWait(2 * PERIODE_MS);
    retenue.tout_liberer();
    QCOMPARE(retenue.donnees() - avant, 4);

    // A table that only the boat reads, then one that none reads.
    avant = retenue.donnees();
    changements.signaler({QStringLiteral("TB_Batteries")});
    retenue.tout_liberer();
    changements.signaler({QStringLiteral("TB_Mesures_circuits")});
    QTest::qWait(2 * PERIODE_MS);
    retenue.tout_liberer();
    QCOMPARE(retenue.donnees() - avant, 1);

    // Everything: each subject once.
    avant = retenue.donnees();
    changements.signaler({});
    retenue.tout_liberer();
    QTest::qWait(2 * PERIODE_MS);
    retenue.tout_liberer();
    QCOMPARE(retenue.donnees() - avant, 3);

    // The follower stops: the period's rounds again.
    changements.regler_actif(false);
    avant = retenue.donnees();
    QTRY_VERIFY_WITH_TIMEOUT((retenue.tout_liberer(), retenue.donnees() - avant >= 3 + 6), 10000);
}

void TestMoteur::relecture_de_surete()
{
    // With nothing told and nothing written, no subject is read again: the
    // tables' sums, once per safety period (1 s here, the period 200 ms),
    // cost one statement each. A write the follower does not tell is found
    // by the next sums, and read.
    serveur.reset();
    ReglagesFlux reglages;
    reglages.periode = std::chrono::milliseconds(PERIODE_MS);
    reglages.relectureSurete = 1000ms;
    serveur = std::make_unique<ServeurTest>(reglages);
    Moteur &moteur = serveur->moteur();
    serveur->changements().regler_actif(true);
    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    const QString familles = QStringLiteral("familles/circuits");
    client.abonner({familles});
    QTRY_COMPARE_WITH_TIMEOUT(client.recus(QStringLiteral("instantane"), familles).size(), 1, 10000);
    const quint64 lectures = moteur.lectures_faites();
    const qint64 requetes = base_test::questions_service();
    QElapsedTimer duree;
    duree.start();
    QTest::qWait(2500);
    // The count's own statement is the last one.
    const qint64 sommes = base_test::questions_service() - requetes - 1;
    QCOMPARE(moteur.lectures_faites(), lectures);
    QVERIFY2(sommes >= 1 && sommes <= duree.elapsed() / 1000 + 1, qPrintable(QString::number(sommes)));
    QVERIFY(client.recus(QStringLiteral("changement"), familles).isEmpty());

    VERIFIER_SQL(QStringLiteral("UPDATE TB_Circuits SET Etat = 3 WHERE Cle_primaire = 2"));
    QTRY_COMPARE_WITH_TIMEOUT(client.recus(QStringLiteral("changement"), familles).size(), 1, 10000);
    QCOMPARE(moteur.lectures_faites(), lectures + 1);
}

void TestMoteur::ecriture_poussee()
{
    // The binary log followed for real: a commit reaches the client at once,
    // not at the next period (a minute here). bench/flux measures the delay;
    // the bound here is loose, for loaded machines.
    serveur.reset();
    ReglagesFlux reglages;
    reglages.periode = 60s;
    serveur = std::make_unique<ServeurTest>(reglages);
    serveur->demarrer_suivi();
    QTRY_VERIFY_WITH_TIMEOUT(serveur->changements().actif(), 30000);
    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    const QString circuits = QStringLiteral("elements/circuits/1");
    client.abonner({circuits});
    QTRY_COMPARE_WITH_TIMEOUT(client.recus(QStringLiteral("instantane"), circuits).size(), 1, 10000);

    VERIFIER_SQL(QStringLiteral("UPDATE TB_Circuits SET Consigne = 40 WHERE Cle_primaire = 1"));
    QElapsedTimer delai;
    delai.start();
    QTRY_COMPARE_WITH_TIMEOUT(client.recus(QStringLiteral("changement"), circuits).size(), 1, 10000);
    QVERIFY2(delai.elapsed() < 5000, qPrintable(QString::number(delai.elapsed())));
    const QJsonObject circuit = client.recus(QStringLiteral("changement"), circuits)[0]
                                    .value(QStringLiteral("elements")).toArray().at(0).toObject();
    QCOMPARE(circuit.value(QStringLiteral("id")), QJsonValue(1));
}

void TestMoteur::temps_seul_sans_requete()
{
    // A bus value three seconds from stale: the sensor and its family show it
    // stale when the time comes, from the rows already read.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Configuration SET Valeur = '4' WHERE Nom = 'Periode_obsolescence_capteur_nmea'"));
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Nmea2000 SET Date_maj = UTC_TIMESTAMP() - INTERVAL 1 SECOND"));
    Moteur &moteur = serveur->moteur();
    Changements &changements = serveur->changements();
    changements.regler_actif(true);
    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    const QString elements = QStringLiteral("elements/capteurs/3");
    const QString familles = QStringLiteral("familles/capteurs");
    client.abonner({elements, familles});
    QTRY_VERIFY_WITH_TIMEOUT(client.recus(QStringLiteral("instantane"), elements).size() == 1
                                 && client.recus(QStringLiteral("instantane"), familles).size() == 1,
                             10000);
    QVERIFY(!client.recus(QStringLiteral("instantane"), elements)[0].value(QStringLiteral("donnees")).toObject()
                 .value(QStringLiteral("elements")).toArray().at(0).toObject().value(QStringLiteral("obsolete")).toBool());
    const quint64 lectures = moteur.lectures_faites();
    const qint64 requetes = base_test::questions_service();

    QTRY_VERIFY_WITH_TIMEOUT(client.recus(QStringLiteral("changement"), elements).size() == 1
                                 && client.recus(QStringLiteral("changement"), familles).size() == 1,
                             15000);
    const QJsonObject capteur = client.recus(QStringLiteral("changement"), elements)[0]
                                    .value(QStringLiteral("elements")).toArray().at(0).toObject();
    QCOMPARE(capteur.value(QStringLiteral("obsolete")), QJsonValue(true));
    const QJsonObject famille = client.recus(QStringLiteral("changement"), familles)[0]
                                    .value(QStringLiteral("familles")).toArray().at(0).toObject();
    QCOMPARE(famille.value(QStringLiteral("etat")), QJsonValue(1));
    QCOMPARE(moteur.lectures_faites(), lectures);
    // The probe itself only.
    QCOMPARE(base_test::questions_service() - requetes, 1);

    // The GETs from memory say so too, as a read does.
    qint64 aucune = -1;
    const QByteArray memoire = get("/elements?type=capteurs&famille=3", &aucune).corps;
    QCOMPARE(aucune, 0);
    const QByteArray memoireFamilles = get("/elements/familles?type=capteurs", &aucune).corps;
    QCOMPARE(aucune, 0);
    changements.regler_actif(false);
    QCOMPARE(memoire, get("/elements?type=capteurs&famille=3").corps);
    QCOMPARE(memoireFamilles, get("/elements/familles?type=capteurs").corps);
}

void TestMoteur::memoire_egale_lecture_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QString>("ecriture");
    QTest::addColumn<QStringList>("tables"); // as the change follower tells them
    QTest::addColumn<QString>("suivi");      // a /flux client follows it, or none

    const QByteArray familles = "/elements/familles?type=circuits";
    const QByteArray capteurs = "/elements?type=capteurs&famille=3";
    const QByteArray modele = "/signalk/v1/api/";
    const QStringList circuits{QStringLiteral("TB_Circuits")};
    QTest::newRow("famille, un circuit en défaut")
        << familles << "UPDATE TB_Circuits SET Etat = 3 WHERE Cle_primaire = 2" << circuits << QString();
    QTest::newRow("famille suivie, un circuit en défaut")
        << familles << "UPDATE TB_Circuits SET Etat = 3 WHERE Cle_primaire = 2" << circuits
        << QStringLiteral("familles/circuits");
    QTest::newRow("famille, une alarme levée")
        << QByteArray("/elements/familles?type=capteurs")
        << "INSERT INTO TB_Events (Nom, Type_source, ID_Source, Validite, Alarme_source, Etat_test) "
           "VALUES ('Cabine chaude', 2, 1, 1, 1, 1)"
        << QStringList{QStringLiteral("TB_Events")} << QString();
    QTest::newRow("circuits, un circuit de plus")
        << QByteArray("/elements?type=circuits&famille=1")
        << "INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil) VALUES (3, 'Pont', 1, 3)"
        << circuits << QString();
    QTest::newRow("circuits suivis, une consigne")
        << QByteArray("/elements?type=circuits&famille=1") << "UPDATE TB_Circuits SET Consigne = 40 WHERE Cle_primaire = 1"
        << circuits << QStringLiteral("elements/circuits/1");
    QTest::newRow("batteries, une batterie retirée")
        << QByteArray("/elements?type=batteries&famille=2") << "DELETE FROM TB_Batteries WHERE Cle_primaire = 1"
        << QStringList{QStringLiteral("TB_Batteries")} << QString();
    QTest::newRow("capteurs, unité affichée")
        << capteurs << "UPDATE TB_Configuration SET Valeur = '1' WHERE Nom = 'Unite_temperature'"
        << QStringList{QStringLiteral("TB_Configuration")} << QString();
    QTest::newRow("capteurs, unité de la variable")
        << capteurs << "UPDATE TB_Variables SET Unite = 'K', Conversion_unite = 0"
        << QStringList{QStringLiteral("TB_Variables")} << QString();
    QTest::newRow("capteurs suivis, valeur du bus d'hier")
        << capteurs << "UPDATE TB_Nmea2000 SET Date_maj = UTC_TIMESTAMP() - INTERVAL 1 DAY"
        << QStringList{QStringLiteral("TB_Nmea2000")} << QStringLiteral("elements/capteurs/3");
    QTest::newRow("bord, un réservoir")
        << QByteArray("/elements/bord") << "UPDATE TB_Reservoirs SET Niveau = 20"
        << QStringList{QStringLiteral("TB_Reservoirs")} << QString();
    QTest::newRow("bord suivi, une batterie")
        << QByteArray("/elements/bord") << "UPDATE TB_Batteries SET Soc = 40"
        << QStringList{QStringLiteral("TB_Batteries")} << QStringLiteral("bord");
    QTest::newRow("modèle Signal K, une tension")
        << modele << "UPDATE TB_Batteries SET Tension = 13.1" << QStringList{QStringLiteral("TB_Batteries")} << QString();
    QTest::newRow("modèle Signal K, une alarme retombée")
        << modele << "UPDATE TB_Events SET Etat_test = 0" << QStringList{QStringLiteral("TB_Events")} << QString();
    QTest::newRow("modèle Signal K, une valeur du bus")
        << QByteArray("/signalk/v1/api/vessels/self/tidewell/sensors/1/reading")
        << "UPDATE TB_Capteurs SET Valeur = 22.5" << QStringList{QStringLiteral("TB_Capteurs")} << QString();
    QTest::newRow("modèle Signal K, une meta")
        << QByteArray("/signalk/v1/api/vessels/self/electrical/batteries/1/voltage/meta")
        << "UPDATE TB_Batteries SET Nom = 'Servitude'" << QStringList{QStringLiteral("TB_Batteries")} << QString();
    QTest::newRow("modèle Signal K, une valeur seule")
        << QByteArray("/signalk/v1/api/vessels/self/electrical/switches/2/voltage/value")
        << "UPDATE TB_Circuits SET Tension = 11.9 WHERE Cle_primaire = 2" << circuits << QString();
}

void TestMoteur::memoire_egale_lecture()
{
    QFETCH(QByteArray, cible);
    QFETCH(QString, ecriture);
    QFETCH(QStringList, tables);
    QFETCH(QString, suivi);

    Changements &changements = serveur->changements();
    std::optional<ClientFlux> client;
    if (!suivi.isEmpty()) {
        client.emplace(serveur->port());
        QVERIFY(client->ouvrir());
        client->abonner({suivi});
        QTRY_COMPARE_WITH_TIMEOUT(client->recus(QStringLiteral("instantane"), suivi).size(), 1, 10000);
    }
    changements.regler_actif(true);
    // Read once (by the GET, or by the engine for a followed subject), then
    // served from memory without a statement.
    qint64 requetes = -1;
    QTRY_VERIFY_WITH_TIMEOUT((get(cible, &requetes), requetes == 0), 10000);
    const ReponseHttp avant = get(cible);
    QCOMPARE(avant.statut, 200);

    VERIFIER_SQL(ecriture);
    changements.signaler(QSet<QString>(tables.cbegin(), tables.cend()));
    ReponseHttp memoire;
    QTRY_VERIFY_WITH_TIMEOUT((memoire = get(cible, &requetes), requetes == 0), 10000);

    changements.regler_actif(false);
    const ReponseHttp fraiche = get(cible, &requetes);
    QVERIFY(requetes > 0);
    QCOMPARE(memoire.statut, fraiche.statut);
    QCOMPARE(memoire.entetes, fraiche.entetes);
    QCOMPARE(sans_instant_de_lecture(memoire.corps), sans_instant_de_lecture(fraiche.corps));
    QVERIFY(sans_instant_de_lecture(fraiche.corps) != sans_instant_de_lecture(avant.corps));
}

// A commit the log sent before other sessions could read it is announced,
// then told once they can: from the announce on, a GET no longer answers
// from what was read before it, and the read it makes instead is not kept
// past the tell, which has the subject read again.
void TestMoteur::commit_annonce()
{
    const QByteArray cible = "/elements?type=circuits&famille=1";
    const QSet<QString> circuits{QStringLiteral("TB_Circuits")};
    Changements &changements = serveur->changements();
    changements.regler_actif(true);
    qint64 requetes = -1;
    QTRY_VERIFY_WITH_TIMEOUT((get(cible, &requetes), requetes == 0), 10000);
    const ReponseHttp avant = get(cible);

    VERIFIER_SQL(QStringLiteral("UPDATE TB_Circuits SET Consigne = 40 WHERE Cle_primaire = 1"));
    changements.annoncer(circuits);
    const ReponseHttp annonce = get(cible, &requetes);
    QVERIFY(requetes > 0);
    QVERIFY(sans_instant_de_lecture(annonce.corps) != sans_instant_de_lecture(avant.corps));

    // What that GET read is kept until the tell, and read again after it.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Circuits SET Consigne = 41 WHERE Cle_primaire = 1"));
    QCOMPARE(get(cible, &requetes).corps, annonce.corps);
    QCOMPARE(requetes, 0);
    changements.signaler(circuits);
    ReponseHttp apres;
    QTRY_VERIFY_WITH_TIMEOUT((apres = get(cible, &requetes), requetes == 0), 10000);
    QVERIFY(apres.corps.contains(R"("consigne": 41)") || apres.corps.contains(R"("consigne":41)"));
}

void TestMoteur::ecriture_propre_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<QByteArray>("ecriture");
    QTest::addColumn<QByteArray>("corps");
    QTest::addColumn<QByteArray>("cible");

    // The set-point asked goes to New_consigne, which no answer shows; the
    // previous one is shown.
    QTest::newRow("PATCH d'un circuit") << QByteArray("PATCH") << QByteArray("/elements/circuit/1")
                                        << QByteArray(R"({"consigne": 0, "old_consigne": 7})")
                                        << QByteArray("/elements?type=circuits&famille=1");
    QTest::newRow("acquittement d'une alarme")
        << QByteArray("POST") << ("/signalk/v2/api/notifications/" + id_notification(1).toUtf8() + "/acknowledge")
        << QByteArray() << QByteArray("/signalk/v1/api/vessels/self/notifications/tidewell/1/value/method");
}

void TestMoteur::ecriture_propre()
{
    QFETCH(QByteArray, methode);
    QFETCH(QByteArray, ecriture);
    QFETCH(QByteArray, corps);
    QFETCH(QByteArray, cible);

    // Nothing told by the follower between the write and the next GET: the
    // writer sees its write all the same.
    oublier_acquittements();
    Changements &changements = serveur->changements();
    changements.regler_actif(true);
    qint64 requetes = -1;
    QTRY_VERIFY_WITH_TIMEOUT((get(cible, &requetes), requetes == 0), 10000);
    const QByteArray avant = get(cible).corps;
    QCOMPARE(serveur->requete(methode, ecriture, corps).statut, 200);
    const QByteArray apres = get(cible).corps;
    QVERIFY2(apres != avant, apres.constData());
    changements.regler_actif(false);
    QCOMPARE(apres, get(cible).corps);
}

void TestMoteur::sans_suivi_comme_avant()
{
    // The follower not running: each GET reads, even when a client follows
    // the subject.
    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    client.abonner({QStringLiteral("familles/circuits")});
    QTRY_COMPARE_WITH_TIMEOUT(client.recus(QStringLiteral("instantane"), QStringLiteral("familles/circuits")).size(), 1, 10000);
    for (int i = 0; i < 3; ++i) {
        qint64 requetes = -1;
        QCOMPARE(get("/elements/familles?type=circuits", &requetes).statut, 200);
        QVERIFY(requetes > 0);
    }
    // And the engine reads each period.
    const quint64 avant = serveur->moteur().lectures_faites();
    QTRY_VERIFY_WITH_TIMEOUT(serveur->moteur().lectures_faites() - avant >= 3, 10000);
}

QTEST_GUILESS_MAIN(TestMoteur)
#include "tst_moteur.moc"
