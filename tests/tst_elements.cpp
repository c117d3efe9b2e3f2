// The element lists of one family: refusals, the objects of each kind with
// every key, which rows are listed and in what order, the sensor values
// (units, formatting, labels, coordinates, staleness) and failed statements.
#include "alarmes_test.h"
#include "base_test.h"
#include "elements/affichage_capteur.h"
#include "elements/codes.h"
#include "elements/liste.h"
#include "http_test.h"
#include "session_test.h"

#include <QtTest>

namespace {

const QByteArray ERREUR_TYPE =
    QStringLiteral("{\n    \"message\": \"type non supporté (circuit, batterie, capteur, reservoir)\",\n"
                   "    \"status\": \"erreur\"\n}\n").toUtf8();
const QByteArray ERREUR_FAMILLE =
    QStringLiteral("{\n    \"message\": \"paramètre 'famille' manquant ou invalide\",\n"
                   "    \"status\": \"erreur\"\n}\n").toUtf8();
const QByteArray LISTE_VIDE("{\n    \"elements\": [\n    ],\n    \"status\": \"ok\"\n}\n");

// A body with one element object: its members indented at the third level.
QByteArray un_element(const QStringList &membres)
{
    return ("{\n    \"elements\": [\n        {\n            "
            + membres.join(QStringLiteral(",\n            "))
            + QStringLiteral("\n        }\n    ],\n    \"status\": \"ok\"\n}\n")).toUtf8();
}

QList<int> ids(const ReponseHttp &reponse)
{
    QList<int> liste;
    for (const QJsonValue &element : reponse.json().value(QStringLiteral("elements")).toArray())
        liste.append(element.toObject().value(QStringLiteral("id")).toInt());
    return liste;
}

} // namespace

using alarmes_test::alarme;

class TestElements : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void refus_data();
    void refus();
    void famille_sans_elements_data();
    void famille_sans_elements();
    void circuit_data();
    void circuit();
    void circuits_ordre_et_accueil();
    void validation_cdes_events_data();
    void validation_cdes_events();
    void batteries();
    void reservoirs();
    void etat_reservoir_data();
    void etat_reservoir();
    void capteur_complet();
    void valeur_capteur_data();
    void valeur_capteur();
    void texte_liste_data();
    void texte_liste();
    void obsolete_data();
    void obsolete();
    void echec_requete_data();
    void echec_requete();
    void connexion_perdue();

private:
    ReponseHttp lister(const char *type, int famille = 10)
    {
        return serveur->requete("GET", QByteArray("/elements?type=") + type + "&famille=" + QByteArray::number(famille));
    }

    std::unique_ptr<ServeurTest> serveur;
};

void TestElements::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_elements"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
}

void TestElements::init()
{
    const QString erreur = base_test::vider_tables();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QVERIFY(session_test::figer_horloge(-1));
}

void TestElements::refus_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<int>("statut");

    // The type is checked before the family.
    QTest::newRow("sans parametres") << QByteArray("/elements") << 501;
    QTest::newRow("famille seule") << QByteArray("/elements?famille=1") << 501;
    QTest::newRow("type vide") << QByteArray("/elements?type=&famille=1") << 501;
    QTest::newRow("singulier") << QByteArray("/elements?type=capteur&famille=1") << 501;
    QTest::newRow("majuscule") << QByteArray("/elements?type=Batteries&famille=1") << 501;
    QTest::newRow("accent") << QByteArray("/elements?type=r%C3%A9servoirs&famille=1") << 501;
    QTest::newRow("type faux, famille fausse") << QByteArray("/elements?type=circuit&famille=x") << 501;
    QTest::newRow("famille absente") << QByteArray("/elements?type=circuits") << 400;
    QTest::newRow("famille vide") << QByteArray("/elements?type=batteries&famille=") << 400;
    QTest::newRow("famille en lettres") << QByteArray("/elements?type=capteurs&famille=abc") << 400;
    QTest::newRow("famille decimale") << QByteArray("/elements?type=reservoirs&famille=1.5") << 400;
    QTest::newRow("famille hexadecimale") << QByteArray("/elements?type=circuits&famille=0x10") << 400;
    QTest::newRow("au-dela de 32 bits") << QByteArray("/elements?type=circuits&famille=2147483648") << 400;
    QTest::newRow("en deca de 32 bits") << QByteArray("/elements?type=circuits&famille=-2147483649") << 400;
}

void TestElements::refus()
{
    QFETCH(QByteArray, cible);
    QFETCH(int, statut);
    // Elements exist in family 1, so a refusal cannot pass for an empty list.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Batteries (ID_Famille, Priorite_affichage_accueil) VALUES (1, 1)"));
    const ReponseHttp reponse = serveur->requete("GET", cible);
    QCOMPARE(reponse.statut, statut);
    QCOMPARE(reponse.corps, statut == 501 ? ERREUR_TYPE : ERREUR_FAMILLE);
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
}

void TestElements::famille_sans_elements_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::newRow("famille negative") << QByteArray("/elements?type=circuits&famille=-3");
    QTest::newRow("famille signee") << QByteArray("/elements?type=capteurs&famille=+7");
    QTest::newRow("plus grand entier") << QByteArray("/elements?type=batteries&famille=2147483647");
    QTest::newRow("famille d'un autre type") << QByteArray("/elements?type=reservoirs&famille=1");
}

void TestElements::famille_sans_elements()
{
    QFETCH(QByteArray, cible);
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Batteries (ID_Famille, Priorite_affichage_accueil) VALUES (1, 1)"));
    const ReponseHttp reponse = serveur->requete("PUT", cible);
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps, LISTE_VIDE);
}

void TestElements::circuit_data()
{
    QTest::addColumn<QStringList>("lignes");
    QTest::addColumn<QStringList>("membres");   // of the one element, in key order

    QTest::newRow("ligne complete")
        << QStringList{
               QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, "
                              "Etat_commande_carte, Etat_systeme, Mode_commande, Consigne, Old_consigne, New_consigne, "
                              "Mode_test, Tension, Intensite, Frequence, No_circuit, Validation_cdes_events, Adresse_module) "
                              "VALUES (12, 'Feux de route', 10, 1, 5, 2, -1, 3, 80, 60, 90, 1, 12.5, 0.25, 50, 4, 1, 33)"),
               QStringLiteral("INSERT INTO TB_Modules_config (Adresse_k_bus, Type) VALUES (33, 3), (34, 6)"),
               QStringLiteral("INSERT INTO TB_Events (Validite, Visibilite, Action_circuits) VALUES (1, 1, '5/0;12/1')"),
               alarme(TYPE_SOURCE_CIRCUIT, 12), alarme(TYPE_SOURCE_CIRCUIT, 12), alarme(TYPE_SOURCE_BATTERIE, 12)}
        << QStringList{"\"consigne\": 80", "\"etat\": 5", "\"etat_commande_carte\": 2", "\"etat_events\": 2",
                       "\"etat_systeme\": -1", "\"frequence\": 50", "\"id\": 12", "\"intensite\": 0.25",
                       "\"mode_commande\": 3", "\"mode_test\": 1", "\"no_circuit\": 4", "\"nom\": \"Feux de route\"",
                       "\"old_consigne\": 60", "\"tension\": 12.5", "\"type_circuit\": 3", "\"validation_cdes_events\": 1"};
    QTest::newRow("colonnes NULL")
        << QStringList{QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, ID_Famille, Priorite_affichage_accueil) VALUES (7, 10, 2)")}
        << QStringList{"\"consigne\": 0", "\"etat\": 0", "\"etat_commande_carte\": 0", "\"etat_events\": 0",
                       "\"etat_systeme\": 0", "\"frequence\": 0", "\"id\": 7", "\"intensite\": 0",
                       "\"mode_commande\": 0", "\"mode_test\": 0", "\"no_circuit\": 0", "\"nom\": \"\"",
                       "\"old_consigne\": 0", "\"tension\": 0", "\"type_circuit\": 0", "\"validation_cdes_events\": -1"};
}

void TestElements::circuit()
{
    QFETCH(QStringList, lignes);
    QFETCH(QStringList, membres);
    for (const QString &ligne : std::as_const(lignes))
        VERIFIER_SQL(ligne);
    const ReponseHttp reponse = lister("circuits");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps, un_element(membres));
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
}

void TestElements::circuits_ordre_et_accueil()
{
    // Display priority, then key; priority 0 and other families left out.
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil) VALUES "
        "(5, 'a', 10, 2), (9, 'b', 10, 1), (3, 'c', 10, 1), (1, 'd', 10, 0), (2, 'e', 11, 1), (4, 'f', NULL, 1)"));
    QCOMPARE(ids(lister("circuits")), (QList<int>{3, 9, 5}));
}

void TestElements::validation_cdes_events_data()
{
    QTest::addColumn<QString>("evenement");      // Validite, Visibilite, Action_circuits
    QTest::addColumn<QString>("validation");     // the circuit's Validation_cdes_events
    QTest::addColumn<int>("attendu");

    QTest::newRow("sans evenement") << QString() << "1" << -1;
    QTest::newRow("premiere action") << "1, 1, '12/1'" << "1" << 1;
    QTest::newRow("action apres ;") << "1, 1, '5/0;12/1'" << "1" << 1;
    QTest::newRow("colonne NULL") << "1, 1, '12/0'" << "NULL" << 0;
    QTest::newRow("colonne 0") << "1, 1, '3/1;12/0;4/1'" << "0" << 0;
    QTest::newRow("cle prefixee") << "1, 1, '112/1'" << "1" << -1;
    QTest::newRow("cle prefixee apres ;") << "1, 1, '5/0;112/1'" << "1" << -1;
    QTest::newRow("cle suffixee") << "1, 1, '120/1'" << "1" << -1;
    QTest::newRow("cle sans /") << "1, 1, '12'" << "1" << -1;
    QTest::newRow("evenement non valide") << "0, 1, '12/1'" << "1" << -1;
    QTest::newRow("evenement invisible") << "1, 0, '12/1'" << "1" << -1;
}

void TestElements::validation_cdes_events()
{
    QFETCH(QString, evenement);
    QFETCH(QString, validation);
    QFETCH(int, attendu);

    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, ID_Famille, Priorite_affichage_accueil, "
                                "Validation_cdes_events) VALUES (12, 10, 1, %1), (112, 10, 1, 1)").arg(validation));
    if (!evenement.isEmpty())
        VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Events (Validite, Visibilite, Action_circuits) VALUES (%1)").arg(evenement));
    const QJsonArray elements = lister("circuits").json().value(QStringLiteral("elements")).toArray();
    QCOMPARE(elements.size(), 2);
    QCOMPARE(elements.at(0).toObject().value(QStringLiteral("id")).toInt(), 12);
    QCOMPARE(elements.at(0).toObject().value(QStringLiteral("validation_cdes_events")).toInt(-99), attendu);
}

void TestElements::batteries()
{
    // Every battery of the family, priority 0 included, by display priority.
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Type, Soc, "
        "Tension, Tension_nominale, Temperature) VALUES "
        "(1, 'Service', 10, 2, 1, 3, 87.5, 12.75, 12, 25), (2, NULL, 10, 0, NULL, NULL, NULL, NULL, NULL, NULL), "
        "(3, 'Moteur', 11, 1, 0, 1, 50, 12, 12, 20)"));
    VERIFIER_SQL(alarme(TYPE_SOURCE_BATTERIE, 1));
    VERIFIER_SQL(alarme(TYPE_SOURCE_BATTERIE, 1));
    VERIFIER_SQL(alarme(TYPE_SOURCE_CIRCUIT, 1));
    // Each lacks one condition of an active alarm.
    VERIFIER_SQL(alarmes_test::evenement(TYPE_SOURCE_BATTERIE, 1, 1, 1, 0));
    VERIFIER_SQL(alarmes_test::evenement(TYPE_SOURCE_BATTERIE, 1, 1, 0, 1));
    VERIFIER_SQL(alarmes_test::evenement(TYPE_SOURCE_BATTERIE, 1, 0, 1, 1));

    const ReponseHttp reponse = lister("batteries");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps,
             QByteArray("{\n    \"elements\": [\n"
                        "        {\n            \"etat\": 0,\n            \"etat_systeme\": 0,\n            \"id\": 2,\n"
                        "            \"niveau\": 0,\n            \"nom\": \"\",\n            \"tension\": 0,\n"
                        "            \"tension_nominale\": 0,\n            \"type_batterie\": 0\n        },\n"
                        "        {\n            \"etat\": 2,\n            \"etat_systeme\": 1,\n            \"id\": 1,\n"
                        "            \"niveau\": 87.5,\n            \"nom\": \"Service\",\n            \"tension\": 12.75,\n"
                        "            \"tension_nominale\": 12,\n            \"type_batterie\": 3\n        }\n"
                        "    ],\n    \"status\": \"ok\"\n}\n"));
}

void TestElements::reservoirs()
{
    // Every tank of the family, priority 0 included, by display priority;
    // level and capacity as stored.
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, Etat_entrees, "
        "Niveau, Capacite, Logique) VALUES "
        "(4, 'Eau douce', 10, 3, 0, 0, 62.5, 400, 1), (5, NULL, 10, 0, NULL, NULL, NULL, NULL, NULL), "
        "(6, 'Gasoil', 11, 1, 0, 0, 10, 100, 0)"));
    VERIFIER_SQL(alarme(TYPE_SOURCE_RESERVOIR, 4));

    const ReponseHttp reponse = lister("reservoirs");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps,
             QByteArray("{\n    \"elements\": [\n"
                        "        {\n            \"capacite\": 0,\n            \"etat\": 0,\n            \"etat_entrees\": 0,\n"
                        "            \"etat_events\": 0,\n            \"etat_systeme\": 0,\n            \"id\": 5,\n"
                        "            \"logique\": 0,\n            \"niveau\": 0,\n            \"nom\": \"\"\n        },\n"
                        "        {\n            \"capacite\": 400,\n            \"etat\": 1,\n            \"etat_entrees\": 0,\n"
                        "            \"etat_events\": 1,\n            \"etat_systeme\": 0,\n            \"id\": 4,\n"
                        "            \"logique\": 1,\n            \"niveau\": 62.5,\n            \"nom\": \"Eau douce\"\n        }\n"
                        "    ],\n    \"status\": \"ok\"\n}\n"));
}

void TestElements::etat_reservoir_data()
{
    QTest::addColumn<int>("etatSysteme");
    QTest::addColumn<int>("etatEntrees");
    QTest::addColumn<int>("alarmes");
    QTest::addColumn<int>("attendu");

    QTest::newRow("normal") << 0 << 0 << 0 << 0;
    QTest::newRow("systeme negatif") << -1 << 0 << 0 << 2;
    QTest::newRow("systeme positif seul") << 5 << 0 << 0 << 0;
    QTest::newRow("systeme positif et alarme") << 5 << 0 << 1 << 1;
    QTest::newRow("entrees positives") << 0 << 1 << 0 << 2;
    QTest::newRow("entrees negatives") << 0 << -1 << 0 << 0;
    QTest::newRow("une alarme") << 0 << 0 << 1 << 1;
    QTest::newRow("defaut et alarme") << 0 << 2 << 1 << 2;
}

void TestElements::etat_reservoir()
{
    QFETCH(int, etatSysteme);
    QFETCH(int, etatEntrees);
    QFETCH(int, alarmes);
    QFETCH(int, attendu);

    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, ID_Famille, Etat_systeme, Etat_entrees) "
                                "VALUES (1, 10, %1, %2)").arg(etatSysteme).arg(etatEntrees));
    for (int i = 0; i < alarmes; ++i)
        VERIFIER_SQL(alarme(TYPE_SOURCE_RESERVOIR, 1));
    const QJsonArray elements = lister("reservoirs").json().value(QStringLiteral("elements")).toArray();
    QCOMPARE(elements.size(), 1);
    QCOMPARE(elements.at(0).toObject().value(QStringLiteral("etat")).toInt(-1), attendu);
}

void TestElements::capteur_complet()
{
    // Shown sensors of the family by display priority, then name.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES (3, 'TENSION', 'V', 0)"));
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, Etat_systeme, "
        "Type_entrees, Entrees, ID_Variable, Valeur, Precision_affichage_accueil, Precision_affichage_mesures, "
        "Liste_valeurs_textes) VALUES "
        "(1, 'Quai', 10, 2, -1, 4, 0, '', 3, 230.456, 1, 3, '230.456/Non'), "
        "(2, 'Bord', 10, 2, 1, 0, 0, '', 3, 12, 0, 0, NULL), "
        "(3, 'Avant', 10, 3, 0, 0, 0, '', 3, 1, 0, 0, NULL), "
        "(4, 'Cache', 10, 0, 0, 0, 0, '', 3, 1, 0, 0, NULL), "
        "(5, 'Ailleurs', 11, 1, 0, 0, 0, '', 3, 1, 0, 0, NULL)"));
    VERIFIER_SQL(alarme(TYPE_SOURCE_CAPTEUR, 1));
    VERIFIER_SQL(alarme(TYPE_SOURCE_CAPTEUR, 1));
    VERIFIER_SQL(alarme(TYPE_SOURCE_RESERVOIR, 1));

    const ReponseHttp reponse = lister("capteurs");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(ids(reponse), (QList<int>{2, 1, 3}));
    const QJsonObject quai = reponse.json().value(QStringLiteral("elements")).toArray().at(1).toObject();
    QCOMPARE(quai, (QJsonObject{
        {QStringLiteral("id"), 1}, {QStringLiteral("nom"), QStringLiteral("Quai")}, {QStringLiteral("etat"), -1},
        {QStringLiteral("etat_systeme"), 4}, {QStringLiteral("etat_events"), 2},
        {QStringLiteral("valeur"), QStringLiteral("230.5")}, {QStringLiteral("valeur_texte"), false},
        {QStringLiteral("unite"), QStringLiteral("V")}, {QStringLiteral("obsolete"), false}}));
}

void TestElements::valeur_capteur_data()
{
    QTest::addColumn<int>("typeEntrees");
    QTest::addColumn<double>("valeurBrute");
    QTest::addColumn<int>("precision");
    QTest::addColumn<QString>("liste");           // Liste_valeurs_textes, NULL when null
    QTest::addColumn<QString>("variable");        // "Unite, Conversion_unite" of the sensor's variable, none when empty
    QTest::addColumn<QStringList>("reglages");    // TB_Configuration rows "Nom=Valeur"
    QTest::addColumn<QString>("valeur");
    QTest::addColumn<bool>("valeurTexte");
    QTest::addColumn<QString>("unite");

    const QString temperature = QStringLiteral("'degC', 2");
    const QString volume = QStringLiteral("'l', 1");
    const QString fahrenheit = QStringLiteral("Unite_temperature=1");

    QTest::newRow("celsius vers fahrenheit") << 0 << 20.0 << 1 << QString() << temperature << QStringList{fahrenheit}
                                             << "68.0" << false << QStringLiteral("°F");
    QTest::newRow("celsius sans reglage") << 0 << 20.0 << 1 << QString() << temperature << QStringList{}
                                          << "20.0" << false << QStringLiteral("°C");
    QTest::newRow("celsius, code inconnu") << 0 << 20.0 << 2 << QString() << temperature << QStringList{"Unite_temperature=4"}
                                           << "20.00" << false << QStringLiteral("°C");
    QTest::newRow("gallons US") << 0 << 100.0 << 0 << QString() << volume << QStringList{"Unite_volume=1"}
                                << "26" << false << "US Ga";
    QTest::newRow("gallons imperiaux") << 0 << 100.0 << 0 << QString() << volume << QStringList{"Unite_volume=2"}
                                       << "22" << false << "Imp. Ga";
    QTest::newRow("litres") << 0 << 100.0 << 0 << QString() << volume << QStringList{"Unite_volume=0"}
                            << "100" << false << "lit.";
    QTest::newRow("volume sans reglage") << 0 << 100.0 << 2 << QString() << volume << QStringList{fahrenheit}
                                         << "100.00" << false << "lit.";
    QTest::newRow("reglage du volume sans effet sur la temperature")
        << 0 << 20.0 << 0 << QString() << temperature << QStringList{"Unite_volume=1"} << "20" << false << QStringLiteral("°C");
    QTest::newRow("nombre simple") << 0 << 12.3456 << 2 << QString() << "'V', 0" << QStringList{fahrenheit, "Unite_volume=1"}
                                   << "12.35" << false << "V";
    QTest::newRow("type d'unite inconnu") << 0 << 12.3456 << 3 << QString() << "'A', 9" << QStringList{}
                                          << "12.346" << false << "A";
    QTest::newRow("sans variable") << 0 << 12.3456 << 1 << QString() << QString() << QStringList{fahrenheit}
                                   << "12.3" << false << "";
    QTest::newRow("precision negative") << 0 << 12.75 << -2 << QString() << "'V', 0" << QStringList{} << "13" << false << "V";
    QTest::newRow("precision demesuree") << 0 << 1.5 << 2147483647 << QString() << QString() << QStringList{}
                                         << QStringLiteral("1.5").leftJustified(1076, QLatin1Char('0')) << false << "";
    QTest::newRow("negatif arrondi") << 0 << -3.14159 << 3 << QString() << "'V', 0" << QStringList{} << "-3.142" << false << "V";
    // A value a hair below zero rounds to zero, not to a negative zero.
    QTest::newRow("negatif arrondi a zero") << 0 << -0.04 << 1 << QString() << "'nd', 0" << QStringList{} << "0.0" << false << "nd";
    QTest::newRow("negatif arrondi a zero, entier") << 0 << -0.4 << 0 << QString() << "'nd', 0" << QStringList{} << "0" << false << "nd";
    QTest::newRow("negatif non nul") << 0 << -0.05 << 1 << QString() << "'nd', 0" << QStringList{} << "-0.1" << false << "nd";
    QTest::newRow("latitude sud") << 0 << -12.5 << 0 << QString() << "'deg', 3" << QStringList{fahrenheit}
                                  << QStringLiteral("12°30.000' S") << true << "";
    QTest::newRow("longitude est") << 0 << 2.25 << 5 << QString() << "'deg', 4" << QStringList{}
                                   << QStringLiteral("2°15.000' E") << true << "";
    QTest::newRow("coordonnee avant etiquette") << 1 << 0.0 << 0 << "0/Zero" << "'deg', 3" << QStringList{}
                                                << QStringLiteral("0°0.000' N") << true << "";
    QTest::newRow("auxiliaire, etiquette") << 1 << 1.0 << 0 << "0/Off;1/On" << "'V', 0" << QStringList{} << "On" << true << "";
    QTest::newRow("booleen calcule, etiquette") << 20 << 0.0 << 0 << "0/Off;1/On" << QString() << QStringList{} << "Off" << true << "";
    QTest::newRow("auxiliaire, sans etiquette") << 1 << 2.0 << 1 << "0/Off;1/On" << "'V', 0" << QStringList{} << "2.0" << false << "V";
    QTest::newRow("etiquette sur la valeur brute") << 1 << 1.0 << 0 << "1/Chaud;33.8/Brut" << temperature << QStringList{fahrenheit}
                                                   << "Chaud" << true << "";
    QTest::newRow("bus jamais etiquete") << 7 << 1.0 << 0 << "0/Off;1/On" << QString() << QStringList{} << "1" << false << "";
    QTest::newRow("autre type jamais etiquete") << 2 << 1.0 << 0 << "0/Off;1/On" << QString() << QStringList{} << "1" << false << "";
    QTest::newRow("etiquette vide d'abord") << 1 << 1.0 << 0 << "1/;1/On" << QString() << QStringList{} << "1" << false << "";
    QTest::newRow("liste NULL") << 1 << 0.0 << 0 << QString() << QString() << QStringList{} << "0" << false << "";
}

void TestElements::valeur_capteur()
{
    QFETCH(int, typeEntrees);
    QFETCH(double, valeurBrute);
    QFETCH(int, precision);
    QFETCH(QString, liste);
    QFETCH(QString, variable);
    QFETCH(QStringList, reglages);
    QFETCH(QString, valeur);
    QFETCH(bool, valeurTexte);
    QFETCH(QString, unite);

    for (const QString &reglage : std::as_const(reglages)) {
        const QStringList nomValeur = reglage.split(QLatin1Char('='));
        VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Configuration (Nom, Valeur) VALUES ('%1', '%2')").arg(nomValeur[0], nomValeur[1]));
    }
    if (!variable.isEmpty())
        VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES (8, 'X', %1)").arg(variable));
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Capteurs (Cle_primaire, ID_Famille, Priorite_affichage_accueil, Type_entrees, ID_Variable, Valeur, "
        "Precision_affichage_accueil, Liste_valeurs_textes) VALUES (1, 10, 1, %1, 8, %2, %3, %4)")
                     .arg(typeEntrees).arg(valeurBrute, 0, 'g', 17).arg(precision)
                     .arg(liste.isNull() ? QStringLiteral("NULL") : QLatin1Char('\'') + liste + QLatin1Char('\'')));

    const ReponseHttp reponse = lister("capteurs");
    QCOMPARE(reponse.statut, 200);
    const QJsonObject capteur = reponse.json().value(QStringLiteral("elements")).toArray().at(0).toObject();
    QCOMPARE(capteur.value(QStringLiteral("valeur")), QJsonValue(valeur));
    QCOMPARE(capteur.value(QStringLiteral("valeur_texte")), QJsonValue(valeurTexte));
    QCOMPARE(capteur.value(QStringLiteral("unite")), QJsonValue(unite));
}

void TestElements::texte_liste_data()
{
    QTest::addColumn<QString>("liste");
    QTest::addColumn<double>("valeur");
    QTest::addColumn<QString>("attendu");

    QTest::newRow("premiere paire") << "0/Off;1/On" << 0.0 << "Off";
    QTest::newRow("aucune paire") << "0/Off;1/On" << 2.0 << "";
    QTest::newRow("liste vide") << "" << 0.0 << "";
    QTest::newRow("la premiere qui convient") << "1/Un;1/Autre" << 1.0 << "Un";
    QTest::newRow("etiquette vide arrete") << "1/;1/On" << 1.0 << "";
    QTest::newRow("sans / ignoree") << "1;1/On" << 1.0 << "On";
    QTest::newRow("deux / ignoree") << "1/a/b;1/On" << 1.0 << "On";
    QTest::newRow("pieces vides") << ";;1/On;" << 1.0 << "On";
    QTest::newRow("espaces autour du nombre") << " 1 /On" << 1.0 << "On";
    QTest::newRow("etiquette non rognee") << "1/ On " << 1.0 << " On ";
    QTest::newRow("decimal") << "0.5/Moitie" << 0.5 << "Moitie";
    QTest::newRow("virgule decimale") << "0,5/Moitie" << 0.5 << "";
    QTest::newRow("pas de tolerance") << "0.3/Tiers" << 0.1 + 0.2 << "";
    QTest::newRow("texte lu comme 0") << "x/Zero" << 0.0 << "Zero";
    QTest::newRow("nombre vide lu comme 0") << "/Zero" << 0.0 << "Zero";
    QTest::newRow("negatif") << "-1/Moins;1/Plus" << -1.0 << "Moins";
    QTest::newRow("exposant") << "1e1/Dix" << 10.0 << "Dix";
    QTest::newRow("accents") << QStringLiteral("2/Arrêt") << 2.0 << QStringLiteral("Arrêt");
}

void TestElements::texte_liste()
{
    QFETCH(QString, liste);
    QFETCH(double, valeur);
    QFETCH(QString, attendu);
    QCOMPARE(texte_liste_valeurs(liste, valeur), attendu);
}

void TestElements::obsolete_data()
{
    QTest::addColumn<int>("typeEntrees");
    QTest::addColumn<QString>("entrees");
    QTest::addColumn<QString>("periode");    // null: no setting
    QTest::addColumn<qint64>("age");         // seconds since the bus update when asked
    QTest::addColumn<bool>("attendu");

    QTest::newRow("age egal a la periode") << 7 << "127488:3" << "300" << qint64(300) << false;
    QTest::newRow("age au-dela de la periode") << 7 << "127488:3" << "300" << qint64(301) << true;
    QTest::newRow("sans periode, 1 s") << 7 << "127488:3" << QString() << qint64(1) << true;
    QTest::newRow("sans periode, 0 s") << 7 << "127488:3" << QString() << qint64(0) << false;
    QTest::newRow("auxiliaire jamais") << 1 << "127488:3" << "300" << qint64(3600) << false;
    QTest::newRow("sans ligne du bus") << 7 << "127488:9" << QString() << qint64(3600) << false;
    QTest::newRow("champ apres le dernier :") << 7 << "127488:x:3" << "300" << qint64(301) << true;
}

void TestElements::obsolete()
{
    QFETCH(int, typeEntrees);
    QFETCH(QString, entrees);
    QFETCH(QString, periode);
    QFETCH(qint64, age);
    QFETCH(bool, attendu);

    if (!periode.isNull())
        VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Configuration (Nom, Valeur) VALUES ('Periode_obsolescence_capteur_nmea', '%1')").arg(periode));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Nmea2000 (Pgn, Field, Date_maj) VALUES ('127488', '3', '%1'), ('127488', '4', '2000-01-01')")
                     .arg(session_test::DATE_FIGEE));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Famille, Priorite_affichage_accueil, Type_entrees, Entrees) "
                                "VALUES (1, 10, 1, %1, '%2')").arg(typeEntrees).arg(entrees));
    QVERIFY(session_test::figer_horloge(age));

    const QJsonArray elements = lister("capteurs").json().value(QStringLiteral("elements")).toArray();
    QCOMPARE(elements.size(), 1);
    QCOMPARE(elements.at(0).toObject().value(QStringLiteral("obsolete")), QJsonValue(attendu));
}

void TestElements::echec_requete_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QString>("table");

    QTest::newRow("circuits") << QByteArray("circuits") << "TB_Circuits";
    QTest::newRow("modules des circuits") << QByteArray("circuits") << "TB_Modules_config";
    QTest::newRow("batteries") << QByteArray("batteries") << "TB_Batteries";
    QTest::newRow("alarmes des batteries") << QByteArray("batteries") << "TB_Events";
    QTest::newRow("reservoirs") << QByteArray("reservoirs") << "TB_Reservoirs";
    QTest::newRow("reglages des capteurs") << QByteArray("capteurs") << "TB_Configuration";
    QTest::newRow("capteurs") << QByteArray("capteurs") << "TB_Capteurs";
    QTest::newRow("age du bus") << QByteArray("capteurs") << "TB_Nmea2000";
    QTest::newRow("unite d'un capteur") << QByteArray("capteurs") << "TB_Variables";
}

void TestElements::echec_requete()
{
    QFETCH(QByteArray, type);
    QFETCH(QString, table);

    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (ID_Famille, Priorite_affichage_accueil, ID_Variable, Valeur) VALUES (10, 1, 1, 5)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (ID_Famille, Priorite_affichage_accueil) VALUES (10, 1)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Batteries (ID_Famille) VALUES (10)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Reservoirs (ID_Famille) VALUES (10)"));
    const base_test::PanneBdd absente = base_test::table_absente(table);
    QVERIFY2(absente.erreur().isEmpty(), qPrintable(absente.erreur()));

    // An outage must not look like "no elements" or like a value without unit.
    const ReponseHttp reponse = lister(type.constData());
    const QString ecart = ecart_erreur_sql(reponse, QStringLiteral("erreur"), {table});
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
}

void TestElements::connexion_perdue()
{
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source) VALUES (10, 'F', 1)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (ID_Famille, Priorite_affichage_accueil) VALUES (10, 1)"));
    const QString ecart = session_test::ecart_connexion_coupee(*serveur, "/elements?type=circuits&famille=10");
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
}

QTEST_GUILESS_MAIN(TestElements)
#include "tst_elements.moc"
