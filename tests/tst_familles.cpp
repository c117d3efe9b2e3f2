// The family summary: refusals, the families of a kind in display order, and
// the state of a family from its alarms and the elements it shows.
#include "alarmes_test.h"
#include "base_test.h"
#include "elements/codes.h"
#include "http_test.h"
#include "session_test.h"

#include <QtTest>

namespace {

// Tests /elements/familles over HTTP: refusal of unknown types, the list of a kind's families in
// display order, and the state of each family. Before each test, init empties the tables and sets
// the session clock running again. etat_data builds the SQL rows of each case, and etat inserts
// families 10 and 11 of the requested kind, runs those rows, then holds the clock. etat reads
// family 10's etat, which is 2 for a fault, 1 for an alarm, an abnormal state or stale bus data,
// and 0 otherwise. The SQL outages and a lost connection must surface as server errors.
// ERREUR_TYPE is the exact body expected for any refused type.
const QByteArray ERREUR_TYPE =
    QStringLiteral("{\n    \"message\": \"type non supporté (circuit, batterie, capteur, reservoir)\",\n"
                   "    \"status\": \"erreur\"\n}\n").toUtf8();

} // namespace

using alarmes_test::alarme;
using alarmes_test::evenement;

// QtTest runs init before every test and before every data row.
class TestFamilles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void type_refuse_data();
    void type_refuse();
    void familles_du_type();
    void etat_data();
    void etat();
    void echec_requete_data();
    void echec_requete();
    void connexion_perdue();

private:
    // Created once in initTestCase and shared by every test.
    std::unique_ptr<ServeurTest> serveur;
};

void TestFamilles::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_familles"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
}

void TestFamilles::init()
{
    const QString erreur = base_test::vider_tables();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    // -1 sets the clock running again, undoing the fixed time a previous etat row may have left.
    QVERIFY(session_test::figer_horloge(-1));
}

void TestFamilles::type_refuse_data()
{
    QTest::addColumn<QByteArray>("cible");

    // Only the exact parameter "type" with a lowercase plural word is accepted. Empty, singular,
    // capitalised, accented and misnamed forms are all refused.
    QTest::newRow("sans type") << QByteArray("/elements/familles");
    QTest::newRow("type vide") << QByteArray("/elements/familles?type=");
    QTest::newRow("singulier") << QByteArray("/elements/familles?type=circuit");
    QTest::newRow("majuscule") << QByteArray("/elements/familles?type=Circuits");
    QTest::newRow("accent") << QByteArray("/elements/familles?type=r%C3%A9servoirs");
    QTest::newRow("autre nom") << QByteArray("/elements/familles?types=circuits");
}

void TestFamilles::type_refuse()
{
    QFETCH(QByteArray, cible);
    // A family exists, so a refusal cannot pass for an empty list.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source) VALUES (1, 'A', 1)"));
    const ReponseHttp reponse = serveur->requete("GET", cible);
    QCOMPARE(reponse.statut, 501);
    // The whole body is compared, not just the status.
    QCOMPARE(reponse.corps, ERREUR_TYPE);
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
}

void TestFamilles::familles_du_type()
{
    // Display order, not key order; another kind's families stay out; each
    // family's state is its own (the faulty one comes first).
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES "
        "(1, 'Éclairage', 1, 3), (2, NULL, 1, 1), (3, 'Sondes', 2, 2), (4, 'Pompes', 1, 2)"));
    // Circuit 1 (Etat 3) makes family 2 faulty (2), circuit 3 (carte 1) makes family 1 abnormal
    // (1), and family 4's circuit is normal (0). Family 3 belongs to another kind.
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Circuits (Cle_primaire, ID_Famille, Priorite_affichage_accueil, Etat, Etat_commande_carte, Etat_systeme) "
        "VALUES (1, 2, 1, 3, 0, 0), (2, 4, 1, 0, 0, 0), (3, 1, 1, 0, 1, 0)"));

    // POST is served like GET. A NULL name comes back as an empty string, and the order follows
    // Priorite_affichage 1, 2, 3.
    ReponseHttp reponse = serveur->requete("POST", "/elements/familles?type=circuits");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps,
             QStringLiteral("{\n    \"familles\": [\n"
                            "        {\n            \"etat\": 2,\n            \"id\": 2,\n            \"nom\": \"\"\n        },\n"
                            "        {\n            \"etat\": 0,\n            \"id\": 4,\n            \"nom\": \"Pompes\"\n        },\n"
                            "        {\n            \"etat\": 1,\n            \"id\": 1,\n            \"nom\": \"Éclairage\"\n        }\n"
                            "    ],\n    \"status\": \"ok\"\n}\n").toUtf8());
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));

    // A kind with no families gives an empty list with status ok, not an error.
    reponse = serveur->requete("GET", "/elements/familles?type=batteries");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps, QByteArray("{\n    \"familles\": [\n    ],\n    \"status\": \"ok\"\n}\n"));
}

void TestFamilles::etat_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("lignes");   // rows of family 10, set up before the request
    QTest::addColumn<qint64>("horloge");       // seconds after DATE_FIGEE the session is held at, -1: running
    QTest::addColumn<int>("attendu");

    // State values are passed as SQL text so that NULL can be inserted; famille 11 puts a circuit
    // outside the family being checked.
    const auto circuit = [](int cle, int priorite, const char *etat, const char *carte, const char *systeme,
                            int famille = 10) {
        return QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, ID_Famille, Priorite_affichage_accueil, Etat, "
                              "Etat_commande_carte, Etat_systeme) VALUES (%1, %2, %3, %4, %5, %6)")
            .arg(cle).arg(famille).arg(priorite)
            .arg(QLatin1StringView(etat), QLatin1StringView(carte), QLatin1StringView(systeme));
    };

    // Circuits.
    QTest::newRow("circuits vide") << "circuits" << QStringList{} << qint64(-1) << 0;
    QTest::newRow("circuit normal") << "circuits" << QStringList{circuit(1, 1, "0", "0", "0")} << qint64(-1) << 0;
    QTest::newRow("circuit colonnes NULL") << "circuits" << QStringList{circuit(1, 1, "NULL", "NULL", "NULL")} << qint64(-1) << 0;
    // A circuit with Priorite_affichage_accueil 0 is not shown, so its own fault columns do not
    // count.
    QTest::newRow("circuit non affiche en defaut") << "circuits" << QStringList{circuit(1, 0, "3", "2", "1")} << qint64(-1) << 0;
    // The circuit's alarm still counts although the circuit is not shown.
    QTest::newRow("alarme sur circuit non affiche")
        << "circuits" << QStringList{circuit(1, 0, "0", "0", "0"), alarme(TYPE_SOURCE_CIRCUIT, 1)} << qint64(-1) << 1;
    QTest::newRow("alarme en test inactif")
        << "circuits" << QStringList{circuit(1, 1, "0", "0", "0"), evenement(TYPE_SOURCE_CIRCUIT, 1, 1, 1, 0)} << qint64(-1) << 0;
    QTest::newRow("alarme non valide")
        << "circuits" << QStringList{circuit(1, 1, "0", "0", "0"), evenement(TYPE_SOURCE_CIRCUIT, 1, 0, 1, 1)} << qint64(-1) << 0;
    QTest::newRow("evenement sans alarme")
        << "circuits" << QStringList{circuit(1, 1, "0", "0", "0"), evenement(TYPE_SOURCE_CIRCUIT, 1, 1, 0, 1)} << qint64(-1) << 0;
    // Alarms are matched on source type as well as key: a sensor alarm with key 1 does not touch
    // circuit 1.
    QTest::newRow("alarme d'un capteur de meme cle")
        << "circuits" << QStringList{circuit(1, 1, "0", "0", "0"), alarme(TYPE_SOURCE_CAPTEUR, 1)} << qint64(-1) << 0;
    QTest::newRow("alarme d'une autre famille")
        << "circuits" << QStringList{circuit(1, 1, "0", "0", "0"), circuit(2, 1, "0", "0", "0", 11), alarme(TYPE_SOURCE_CIRCUIT, 2)}
        << qint64(-1) << 0;
    // Etat 1, 2, 3, 8 and 9 are faults (2); the values in the next loop, including negative ones,
    // are only abnormal (1).
    for (const char *etat : {"1", "2", "3", "8", "9"})
        QTest::addRow("circuit etat %s defaut", etat) << "circuits" << QStringList{circuit(1, 1, etat, "0", "0")} << qint64(-1) << 2;
    for (const char *etat : {"4", "5", "7", "10", "-2"})
        QTest::addRow("circuit etat %s anormal", etat) << "circuits" << QStringList{circuit(1, 1, etat, "0", "0")} << qint64(-1) << 1;
    QTest::newRow("carte de commande") << "circuits" << QStringList{circuit(1, 1, "0", "2", "0")} << qint64(-1) << 1;
    // Any non-zero Etat_systeme, negative or positive, is a fault, even alongside an abnormal
    // Etat.
    QTest::newRow("systeme negatif") << "circuits" << QStringList{circuit(1, 1, "0", "0", "-1")} << qint64(-1) << 2;
    QTest::newRow("systeme positif") << "circuits" << QStringList{circuit(1, 1, "5", "0", "1")} << qint64(-1) << 2;
    // The worst state wins whatever the row order, and a fault outranks an alarm.
    QTest::newRow("defaut puis lignes normales")
        << "circuits" << QStringList{circuit(1, 1, "3", "0", "0"), circuit(2, 1, "5", "0", "0"), circuit(3, 1, "0", "0", "0")}
        << qint64(-1) << 2;
    QTest::newRow("alarme puis defaut")
        << "circuits" << QStringList{circuit(1, 1, "9", "0", "0"), alarme(TYPE_SOURCE_CIRCUIT, 1)} << qint64(-1) << 2;

    // Batteries: only the alarm rule gives 1.
    const auto batterie = [](int cle, int priorite, const char *systeme) {
        return QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, ID_Famille, Priorite_affichage_accueil, Etat_systeme) "
                              "VALUES (%1, 10, %2, %3)").arg(cle).arg(priorite).arg(QLatin1StringView(systeme));
    };
    QTest::newRow("batterie normale") << "batteries" << QStringList{batterie(1, 1, "0")} << qint64(-1) << 0;
    // A non-zero Etat_systeme on a shown battery is a fault.
    QTest::newRow("batterie systeme") << "batteries" << QStringList{batterie(1, 1, "3")} << qint64(-1) << 2;
    QTest::newRow("batterie non affichee") << "batteries" << QStringList{batterie(1, 0, "3")} << qint64(-1) << 0;
    QTest::newRow("batterie alarme")
        << "batteries" << QStringList{batterie(1, 0, "0"), alarme(TYPE_SOURCE_BATTERIE, 1)} << qint64(-1) << 1;

    // Sensors; the bus value 127488:3 was updated at DATE_FIGEE.
    const QString busMaj = QStringLiteral("INSERT INTO TB_Nmea2000 (Pgn, Field, Date_maj) VALUES ('127488', '3', '%1')")
                               .arg(session_test::DATE_FIGEE);
    // Sets the staleness limit to 60 s for the rows that include it.
    const QString periode60 = QStringLiteral("INSERT INTO TB_Configuration (Nom, Valeur) VALUES ('Periode_obsolescence_capteur_nmea', '60')");
    const auto capteur = [](int cle, int typeEntrees, const char *etat, const char *systeme, int priorite = 1) {
        return QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Famille, Priorite_affichage_accueil, Type_entrees, "
                              "Entrees, Etat, Etat_systeme) VALUES (%1, 10, %2, %3, '127488:3', %4, %5)")
            .arg(cle).arg(priorite).arg(typeEntrees).arg(QLatin1StringView(etat), QLatin1StringView(systeme));
    };
    // The clock is held horloge seconds after the bus update: 61 s and 120 s exceed the 60 s
    // limit, while 60 s exactly does not.
    QTest::newRow("bus 120 s, periode 60")
        << "capteurs" << QStringList{periode60, busMaj, capteur(1, 7, "0", "0")} << qint64(120) << 1;
    QTest::newRow("bus 61 s, periode 60")
        << "capteurs" << QStringList{periode60, busMaj, capteur(1, 7, "0", "0")} << qint64(61) << 1;
    QTest::newRow("bus 60 s, periode 60")
        << "capteurs" << QStringList{periode60, busMaj, capteur(1, 7, "0", "0")} << qint64(60) << 0;
    // With no limit row, any age above zero counts as stale.
    QTest::newRow("bus 1 s, sans periode") << "capteurs" << QStringList{busMaj, capteur(1, 7, "0", "0")} << qint64(1) << 1;
    QTest::newRow("bus 0 s, sans periode") << "capteurs" << QStringList{busMaj, capteur(1, 7, "0", "0")} << qint64(0) << 0;
    QTest::newRow("bus sans ligne") << "capteurs" << QStringList{capteur(1, 7, "0", "0")} << qint64(-1) << 0;
    // Only Type_entrees 7 is checked for staleness; an input of type 1 an hour old stays normal.
    QTest::newRow("entree auxiliaire ancienne")
        << "capteurs" << QStringList{busMaj, capteur(1, 1, "0", "0")} << qint64(3600) << 0;
    QTest::newRow("bus perime non affiche")
        << "capteurs" << QStringList{busMaj, capteur(1, 7, "0", "0", 0)} << qint64(3600) << 0;
    // A negative sensor Etat is normal, a positive one is a fault.
    QTest::newRow("capteur etat negatif") << "capteurs" << QStringList{capteur(1, 1, "-1", "0")} << qint64(-1) << 0;
    QTest::newRow("capteur etat positif") << "capteurs" << QStringList{capteur(1, 1, "1", "0")} << qint64(-1) << 2;
    QTest::newRow("capteur systeme") << "capteurs" << QStringList{capteur(1, 1, "0", "-1")} << qint64(-1) << 2;
    QTest::newRow("capteur alarme")
        << "capteurs" << QStringList{capteur(1, 1, "0", "0", 0), alarme(TYPE_SOURCE_CAPTEUR, 1)} << qint64(-1) << 1;
    // Stale data (1) and a fault (2) in either order still give 2.
    QTest::newRow("perime puis defaut")
        << "capteurs" << QStringList{periode60, busMaj, capteur(1, 7, "0", "0"), capteur(2, 1, "1", "0")} << qint64(120) << 2;
    QTest::newRow("defaut puis perime")
        << "capteurs" << QStringList{periode60, busMaj, capteur(1, 1, "1", "0"), capteur(2, 7, "0", "0")} << qint64(120) << 2;

    // Tanks: any non-zero Etat_systeme is a fault here.
    const auto reservoir = [](int cle, const char *entrees, const char *systeme) {
        return QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, ID_Famille, Priorite_affichage_accueil, Etat_entrees, "
                              "Etat_systeme) VALUES (%1, 10, 1, %2, %3)").arg(cle).arg(QLatin1StringView(entrees), QLatin1StringView(systeme));
    };
    // Etat_entrees 1 is a fault, while -1 is normal.
    QTest::newRow("reservoir entrees 1") << "reservoirs" << QStringList{reservoir(1, "1", "0")} << qint64(-1) << 2;
    QTest::newRow("reservoir entrees -1") << "reservoirs" << QStringList{reservoir(1, "-1", "0")} << qint64(-1) << 0;
    QTest::newRow("reservoir systeme 5") << "reservoirs" << QStringList{reservoir(1, "0", "5")} << qint64(-1) << 2;
    QTest::newRow("reservoir alarme")
        << "reservoirs" << QStringList{reservoir(1, "0", "0"), alarme(TYPE_SOURCE_RESERVOIR, 1)} << qint64(-1) << 1;
}

void TestFamilles::etat()
{
    QFETCH(QString, type);
    QFETCH(QStringList, lignes);
    QFETCH(qint64, horloge);
    QFETCH(int, attendu);

    // A second family of the same kind (11) lets rows placed there show that they do not leak into
    // family 10. type is always one of the four words, so the dereferenced lookup has a value.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source) VALUES (10, 'F', %1), (11, 'G', %1)")
                     .arg(*type_source_du_mot(type)));
    for (const QString &ligne : std::as_const(lignes))
        VERIFIER_SQL(ligne);
    // The clock is held only after the rows exist, at DATE_FIGEE plus horloge, or set running for
    // -1.
    QVERIFY(session_test::figer_horloge(horloge));

    const ReponseHttp reponse = serveur->requete("GET", "/elements/familles?type=" + type.toLatin1());
    QCOMPARE(reponse.statut, 200);
    const QJsonArray familles = reponse.json().value(QStringLiteral("familles")).toArray();
    QCOMPARE(familles.size(), 2);
    const QJsonObject famille = familles.at(0).toObject();
    QCOMPARE(famille.value(QStringLiteral("id")).toInt(), 10);
    // The -1 default makes a missing etat fail instead of reading as 0.
    QCOMPARE(famille.value(QStringLiteral("etat")).toInt(-1), attendu);
}

void TestFamilles::echec_requete_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("table");

    // Each kind is paired with a table its summary reads; the response must name that table.
    QTest::newRow("familles") << "circuits" << "TB_Familles";
    QTest::newRow("alarmes") << "batteries" << "TB_Events";
    QTest::newRow("circuits") << "circuits" << "TB_Circuits";
    QTest::newRow("periode d'obsolescence") << "capteurs" << "TB_Configuration";
    QTest::newRow("etat des capteurs") << "capteurs" << "TB_Nmea2000";
    QTest::newRow("reservoirs") << "reservoirs" << "TB_Reservoirs";
}

void TestFamilles::echec_requete()
{
    QFETCH(QString, type);
    QFETCH(QString, table);

    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source) VALUES (10, 'F', %1)")
                     .arg(*type_source_du_mot(type)));
    // A displayed sensor with Type_entrees 7 sits in family 10 whatever the kind is, so the sensor
    // case reaches the configuration and bus lookups.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (ID_Famille, Priorite_affichage_accueil, Type_entrees) VALUES (10, 1, 7)"));
    const base_test::PanneBdd absente = base_test::table_absente(table);
    QVERIFY2(absente.erreur().isEmpty(), qPrintable(absente.erreur()));

    // An outage must not look like "no families" or "nothing to report".
    const ReponseHttp reponse = serveur->requete("GET", "/elements/familles?type=" + type.toLatin1());
    // ecart_erreur_sql returns empty text only when the answer is a status "erreur" error naming
    // the table.
    const QString ecart = ecart_erreur_sql(reponse, QStringLiteral("erreur"), {table});
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
}

void TestFamilles::connexion_perdue()
{
    // One shown circuit in a circuit family, so the request has rows to read when the connection
    // is cut.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source) VALUES (10, 'F', 1)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (ID_Famille, Priorite_affichage_accueil) VALUES (10, 1)"));
    // The helper returns empty text when the answer to a lost connection is as expected.
    const QString ecart = session_test::ecart_connexion_coupee(*serveur, "/elements/familles?type=circuits");
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
}

QTEST_GUILESS_MAIN(TestFamilles)
#include "tst_familles.moc"
