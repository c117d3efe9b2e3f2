// "/mesures" seen from a client: the refusals in their order, the resolution
// of each kind of element, the units, and the averaged series against rows
// placed around the database's clock, also with the process in a zone far
// from UTC.
#include "base_test.h"
#include "http_test.h"

#include <QJsonArray>
#include <QMap>
#include <QtTest>
#include <ctime>
#include <optional>

namespace {

// A measurement row: its epoch second and its value (NULL when absent).
struct Ligne
{
    // Passed to FROM_UNIXTIME, so the database turns it into a Date in its own session zone.
    qint64 s;
    // An empty optional is written as the SQL literal NULL instead of a number.
    std::optional<double> v;
};

// Builds one multi-row INSERT for all rows and returns base_test::executer's result, which the
// macro below treats as an error text that is empty on success. Values use 17 significant digits,
// enough for any double to read back unchanged, so the averages the tests compute match what the
// server reads. The list must not be empty, or the statement ends right after VALUES.
QString inserer_mesures(const QString &table, int id, int idVariable, const QList<Ligne> &lignes)
{
    // One "(ID, ID_Variable, Date, Valeur)" tuple per row; the table name is placed in the
    // statement as given.
    QStringList valeurs;
    for (const Ligne &ligne : lignes)
        valeurs << QStringLiteral("(%1, %2, FROM_UNIXTIME(%3), %4)")
                       .arg(id)
                       .arg(idVariable)
                       .arg(ligne.s)
                       .arg(ligne.v ? QString::number(*ligne.v, 'g', 17) : QStringLiteral("NULL"));
    return base_test::executer(QStringLiteral("INSERT INTO %1 (ID, ID_Variable, Date, Valeur) VALUES ")
                                   .arg(table)
                               + valeurs.join(QLatin1Char(',')));
}

// A macro rather than a function because QVERIFY2 returns from the function it is written in, and
// it must stop the test function itself. The do/while makes it one statement. Callers put the
// QList argument in parentheses so the preprocessor does not split its braces at the commas.
#define INSERER_MESURES(table, id, idVariable, lignes)                                   \
    do {                                                                                \
        const QString erreurMesures_ = inserer_mesures(table, id, idVariable, lignes);  \
        QVERIFY2(erreurMesures_.isEmpty(), qPrintable(erreurMesures_));                 \
    } while (false)

// The database's clock, epoch seconds.
qint64 maintenant()
{
    // UNIX_TIMESTAMP does not depend on any time zone, so every row placed as "n - k" sits k
    // seconds before the database's own clock, whatever the zones of the process or the session.
    return base_test::valeur(QStringLiteral("SELECT UNIX_TIMESTAMP()")).toLongLong();
}

// Window lengths in seconds, indexed by the periode parameter 0 to 3: 1 h, 24 h, 7 days, 30 days.
// Dividing each by 200 gives the bucket widths that alignement_data lists.
const QList<qint64> DUREES{3600, 86400, 604800, 2592000};

// A point's "t" is an epoch time in milliseconds, and the tests divide it by 1000. JSON numbers
// are doubles, but such values stay far below 2^53, so truncating to qint64 loses nothing.
qint64 t_de(const QJsonValue &point)
{
    return qint64(point[QLatin1StringView("t")].toDouble());
}

// A point without "v" reads as 0 here, so a missing value shows up as a wrong number and not as a
// crash.
double v_de(const QJsonValue &point)
{
    return point[QLatin1StringView("v")].toDouble();
}

} // namespace

// One server is shared by every test function, while init() empties the tables before each
// function and each data row. cleanup() undoes any time-zone change made with passer_au_fuseau, so
// a zone set by one row never leaks into the next.
class TestMesures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void refus_data();
    void refus();
    void echec_requete_data();
    void echec_requete();

    void resolution_circuit_data();
    void resolution_circuit();
    void resolution_batterie_data();
    void resolution_batterie();
    void unites_data();
    void unites();
    void reservoir_en_gallons();

    void serie_vide();
    void serie_avant_fenetre();
    void serie_bornes_data();
    void serie_bornes();
    void valeurs_nulles();
    void alignement_data();
    void alignement();
    void trou();
    void egalites_data();
    void egalites();

private:
    // GETs the target, checks the status is 200 and the no-store header, and returns the parsed
    // body.
    QJsonObject demander(const QByteArray &cible);
    // Checks that the answer's min, max and moyenne agree with its own points, leaving out the
    // closing point.
    void verifier_statistiques(const QJsonObject &reponse);
    // Sets TZ and makes the C library reload it. cleanup() restores it.
    void passer_au_fuseau(const QByteArray &fuseau);

    // Created once in initTestCase after the database is ready, and kept for the whole run.
    std::unique_ptr<ServeurTest> serveur;
    // TZ as found at start: a null array when unset, so cleanup can tell "unset" from "set to
    // empty".
    QByteArray fuseauInitial;
    // Set only by passer_au_fuseau, so cleanup touches TZ only when a test changed it.
    bool fuseauChange = false;
};

void TestMesures::initTestCase()
{
    // Read before anything can change TZ, so the value saved is the process's real starting zone.
    fuseauInitial = qgetenv("TZ");
    // The database must be ready before the server starts, since the server answers from it.
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_mesures"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    serveur = std::make_unique<ServeurTest>();
    // A port of 0 means the server is not listening, and every later request would fail.
    QVERIFY(serveur->port() != 0);
}

void TestMesures::init()
{
    // Runs before each test function and each data row, so each row's INSERTs start from empty
    // tables and keys like 1 and 10 never collide.
    const QString erreur = base_test::vider_tables();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

void TestMesures::cleanup()
{
    if (fuseauChange) {
        // isNull, not isEmpty: an unset TZ is removed again, while one that was set, even to an
        // empty value, is put back as it was.
        if (fuseauInitial.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", fuseauInitial);
        // Without tzset the C library keeps using the zone it loaded, and the restore would not
        // take effect in this process.
        tzset();
        fuseauChange = false;
    }
}

// Puts the whole process (the service code included) in `fuseau` until the
// end of the test function.
void TestMesures::passer_au_fuseau(const QByteArray &fuseau)
{
    // The variable alone is not enough; tzset makes localtime and related functions in this
    // process, the service code included, use the new zone at once.
    qputenv("TZ", fuseau);
    tzset();
    fuseauChange = true;
}

QJsonObject TestMesures::demander(const QByteArray &cible)
{
    // Always a GET; refus is where other methods are compared.
    const ReponseHttp reponse = serveur->requete("GET", cible);
    // The checks sit in a lambda called at once because QVERIFY and QCOMPARE return void from the
    // function they are in, and demander returns a QJsonObject. A failure is recorded and leaves
    // only the lambda; the body that came back is still returned.
    [&] {
        QVERIFY(reponse.recue);
        QVERIFY2(reponse.statut == 200, reponse.corps.constData());
        QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    }();
    return reponse.json();
}

// min, max and moyenne agree with the counted points (all but the closing
// one): strict comparisons, so the earliest of equal values holds.
void TestMesures::verifier_statistiques(const QJsonObject &reponse)
{
    // The closing point repeats the previous value at the request instant, so it is not a
    // measurement of its own and is excluded from the comparison.
    const QJsonArray points = reponse[QLatin1StringView("points")].toArray();
    // At least one counted point plus the closing one; with fewer, the division below would be by
    // zero or less.
    QVERIFY(points.size() >= 2);
    QJsonValue min = points[0];
    QJsonValue max = points[0];
    double somme = 0;
    // Stops one short of the end to skip the closing point. With two points of 6.5, only index 0
    // is counted, and the mean is 6.5 / 1.
    for (qsizetype i = 0; i + 1 < points.size(); ++i) {
        // Strict < and > keep the first point reached, the earliest, when later ones are equal.
        // This is the rule egalites pins down.
        if (v_de(points[i]) < v_de(min))
            min = points[i];
        if (v_de(points[i]) > v_de(max))
            max = points[i];
        somme += v_de(points[i]);
    }
    QCOMPARE(reponse[QLatin1StringView("min")].toObject(), min.toObject());
    QCOMPARE(reponse[QLatin1StringView("max")].toObject(), max.toObject());
    QCOMPARE(reponse[QLatin1StringView("moyenne")].toDouble(), somme / double(points.size() - 1));
}

void TestMesures::refus_data()
{
    // A request target, the expected status, and the exact error message.
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<int>("statut");
    QTest::addColumn<QString>("message"); // empty: a success

    // Exact messages the service must send, shared by several rows below.
    const QString type = QStringLiteral("type non supporté pour l'instant (capteurs, reservoirs, circuits, batteries)");
    const QString idPeriode =
        QStringLiteral("paramètres 'id'/'periode' manquants ou invalides (periode: 0=1h, 1=24h, 2=7j, 3=30j)");
    const QString varCircuit =
        QStringLiteral("paramètre 'variable' manquant ou invalide (consigne, tension, intensite, frequence)");
    const QString varBatterie = QStringLiteral("paramètre 'variable' invalide (soc, tension, temperature, "
                                               "courant_differentiel, courant_charge, courant_decharge, soh, autonomie)");
    // The 500 message for a variable code missing from TB_Variables, naming that code.
    const auto configuration = [](const char *code) {
        return QStringLiteral("configuration serveur incomplète (variable '%1' introuvable)").arg(QLatin1StringView(code));
    };

    // With no query at all, the type check is the first to refuse.
    QTest::newRow("sans requete") << QByteArray("/mesures") << 501 << type;
    // The type is checked before periode: an invalid periode 9 still gets the 501 type message.
    QTest::newRow("type avant periode") << QByteArray("/mesures?id=1&periode=9") << 501 << type;
    // Type names match exactly: a capital letter or the singular form is refused like an unknown
    // type.
    QTest::newRow("type en majuscule") << QByteArray("/mesures?type=Capteurs&id=1&periode=0") << 501 << type;
    QTest::newRow("type singulier") << QByteArray("/mesures?type=capteur&id=1&periode=0") << 501 << type;
    // periode must be 0 to 3, and an empty value is refused like an out-of-range one.
    QTest::newRow("periode 4") << QByteArray("/mesures?type=capteurs&id=1&periode=4") << 400 << idPeriode;
    QTest::newRow("periode -1") << QByteArray("/mesures?type=capteurs&id=1&periode=-1") << 400 << idPeriode;
    QTest::newRow("periode vide") << QByteArray("/mesures?type=capteurs&id=1&periode=") << 400 << idPeriode;
    QTest::newRow("id non numerique") << QByteArray("/mesures?type=capteurs&id=abc&periode=0") << 400 << idPeriode;
    // 2147483648 is one more than the largest 32-bit int, so the id must fit an int.
    QTest::newRow("id hors int") << QByteArray("/mesures?type=capteurs&id=2147483648&periode=0") << 400 << idPeriode;
    QTest::newRow("id absent") << QByteArray("/mesures?type=reservoirs&periode=0") << 400 << idPeriode;
    QTest::newRow("capteur inconnu") << QByteArray("/mesures?type=capteurs&id=2&periode=0") << 404
                                     << QStringLiteral("capteur introuvable");
    // A negative id is a valid int and passes parsing; it only fails at the lookup.
    QTest::newRow("id negatif accepte") << QByteArray("/mesures?type=capteurs&id=-5&periode=3") << 404
                                        << QStringLiteral("capteur introuvable");
    // With a repeated id, the first one wins: 2 and then 1 gives 404, while 1 and then 2 succeeds.
    QTest::newRow("premier id inconnu") << QByteArray("/mesures?type=capteurs&id=2&id=1&periode=0") << 404
                                        << QStringLiteral("capteur introuvable");
    QTest::newRow("premier id connu") << QByteArray("/mesures?type=capteurs&id=1&id=2&periode=0") << 200 << QString();
    // The tank is looked up before its variable, which this installation lacks.
    QTest::newRow("reservoir inconnu") << QByteArray("/mesures?type=reservoirs&id=2&periode=0") << 404
                                       << QStringLiteral("réservoir introuvable");
    // Reservoir 1 exists but the fixture has no Res_niveau variable, so the answer is a server
    // configuration error.
    QTest::newRow("sans Res_niveau") << QByteArray("/mesures?type=reservoirs&id=1&periode=0") << 500
                                     << configuration("Res_niveau");
    // id 2 has no circuit, yet the missing variable is reported first, so for circuits the
    // variable is checked before the circuit lookup.
    QTest::newRow("circuit sans variable, id inconnu") << QByteArray("/mesures?type=circuits&id=2&periode=0") << 400
                                                       << varCircuit;
    QTest::newRow("circuit variable en majuscule")
        << QByteArray("/mesures?type=circuits&id=1&periode=0&variable=Tension") << 400 << varCircuit;
    // Variable names belong to their kind: a battery name is refused for a circuit, and a circuit
    // name for a battery.
    QTest::newRow("circuit variable de batterie")
        << QByteArray("/mesures?type=circuits&id=1&periode=0&variable=soc") << 400 << varCircuit;
    // With a valid variable, an unknown circuit is reported as 404.
    QTest::newRow("circuit inconnu") << QByteArray("/mesures?type=circuits&id=-5&periode=0&variable=tension") << 404
                                     << QStringLiteral("circuit introuvable");
    // Circuit 1 exists; frequence needs Circ_frequence, which the fixture does not define.
    QTest::newRow("sans Circ_frequence") << QByteArray("/mesures?type=circuits&id=1&periode=0&variable=frequence")
                                         << 500 << configuration("Circ_frequence");
    QTest::newRow("batterie en majuscules") << QByteArray("/mesures?type=batteries&id=1&periode=0&variable=SOC")
                                            << 400 << varBatterie;
    QTest::newRow("batterie variable de circuit")
        << QByteArray("/mesures?type=batteries&id=1&periode=0&variable=consigne") << 400 << varBatterie;
    // No battery row exists in this fixture, yet the missing Batt_soh gives 500. The variable
    // lookup does not need the battery row.
    QTest::newRow("sans Batt_soh") << QByteArray("/mesures?type=batteries&id=1&periode=0&variable=soh") << 500
                                   << configuration("Batt_soh");
    // The battery row is not required.
    QTest::newRow("batterie inconnue") << QByteArray("/mesures?type=batteries&id=77&periode=0") << 200 << QString();
}

void TestMesures::refus()
{
    QFETCH(QByteArray, cible);
    QFETCH(int, statut);
    QFETCH(QString, message);

    // The fixture each row runs against. Res_niveau, Circ_frequence and Batt_soh are left out on
    // purpose so the configuration rows fail, and there is no battery row.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable) VALUES (1, 10)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire) VALUES (1)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Adresse_module) VALUES (1, 7)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code) VALUES (10, 'Capt'), "
                                "(20, 'Circ_tension'), (21, 'Circ_courant'), (22, 'Circ_consigne'), (30, 'Batt_soc')"));

    // Every known method gets the same answer.
    for (const QByteArray &methode : {QByteArray("GET"), QByteArray("POST"), QByteArray("DELETE")}) {
        // The same target must get the same status, header and body whichever method is used.
        const ReponseHttp reponse = serveur->requete(methode, cible);
        QVERIFY(reponse.recue);
        QVERIFY2(reponse.statut == statut, reponse.corps.constData());
        QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
        const QJsonObject json = reponse.json();
        // Success rows check only the status field; the series itself is covered by other tests.
        if (message.isEmpty())
            QCOMPARE(json[QLatin1StringView("status")].toString(), QStringLiteral("ok"));
        else
            QCOMPARE(json, (QJsonObject{{QStringLiteral("status"), QStringLiteral("erreur")},
                                        {QStringLiteral("message"), message}}));
    }
}

void TestMesures::echec_requete_data()
{
    // The request target, and the table made to fail during it.
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QString>("table");

    // Without the failure each of these would be a 404, a 500 of the
    // configuration, defaults or an empty 200.
    QTest::newRow("capteur") << QByteArray("/mesures?type=capteurs&id=1&periode=0") << QStringLiteral("TB_Capteurs");
    // The reservoir target appears twice: once losing its own table and once losing TB_Variables,
    // where Res_niveau is looked up.
    QTest::newRow("reservoir") << QByteArray("/mesures?type=reservoirs&id=1&periode=0") << QStringLiteral("TB_Reservoirs");
    QTest::newRow("Res_niveau") << QByteArray("/mesures?type=reservoirs&id=1&periode=0") << QStringLiteral("TB_Variables");
    QTest::newRow("module") << QByteArray("/mesures?type=circuits&id=1&periode=0&variable=tension")
                            << QStringLiteral("TB_Modules_config");
    // The sensor target, with the settings table made to fail; it is read for the units.
    QTest::newRow("unites") << QByteArray("/mesures?type=capteurs&id=1&periode=0") << QStringLiteral("TB_Configuration");
    // periode 1 here, so a failure of the series query is tested on a window other than one hour.
    QTest::newRow("serie") << QByteArray("/mesures?type=capteurs&id=1&periode=1") << QStringLiteral("TB_Mesures_capteurs");
    QTest::newRow("valeur actuelle") << QByteArray("/mesures?type=batteries&id=1&periode=0")
                                     << QStringLiteral("TB_Batteries");
}

void TestMesures::echec_requete()
{
    QFETCH(QByteArray, cible);
    QFETCH(QString, table);

    // Everything each target needs to answer ok: sensor 1 with a live value, reservoir 1, circuit
    // 1 at module address 7, battery 1, and the variables Capt, Res_niveau, Circ_tension and
    // Batt_soc.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable, Valeur) VALUES (1, 10, 4)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire) VALUES (1)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Adresse_module) VALUES (1, 7)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Soc) VALUES (1, 80)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code) VALUES (10, 'Capt'), "
                                "(11, 'Res_niveau'), (20, 'Circ_tension'), (30, 'Batt_soc')"));
    // One row 60 s ago, so the sensor's series is not empty when its query runs.
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 1, 10, (QList<Ligne>{{maintenant() - 60, 1.0}}));
    // The same request answers normally before the failure.
    QCOMPARE(demander(cible)[QLatin1StringView("status")].toString(), QStringLiteral("ok"));

    // Kept in a named local, alive to the end of the function, while the request is made. Its
    // erreur() must be empty before the request is sent.
    const base_test::PanneBdd cachee = base_test::table_absente(table);
    QVERIFY2(cachee.erreur().isEmpty(), qPrintable(cachee.erreur()));
    // The SQL module's text names the missing table.
    const QString ecart = ecart_erreur_sql(serveur->requete("GET", cible), QStringLiteral("erreur"), {table});
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
}

void TestMesures::resolution_circuit_data()
{
    // The module row's Type at the circuit's address 7; -1 inserts no row for that address.
    QTest::addColumn<int>("typeModule"); // -1: no module row
    QTest::addColumn<QString>("variable");
    QTest::addColumn<int>("precision");
    QTest::addColumn<int>("idVariable"); // whose series is answered
    // The value expected from the circuit row's own column.
    QTest::addColumn<double>("actuelle");

    // Variables: 1 Circ_consigne, 2 Circ_courant, 3 Circ_frequence,
    // 4 Circ_tension, 5 Circ_tension_secteur.
    QTest::newRow("ORVEL tension") << 3 << QStringLiteral("tension") << 0 << 5 << 231.5;
    // intensite always reads Circ_courant (2); only its precision depends on the module: 1 on type
    // 3, 2 otherwise.
    QTest::newRow("ORVEL intensite") << 3 << QStringLiteral("intensite") << 1 << 2 << 4.25;
    QTest::newRow("ORVEL consigne") << 3 << QStringLiteral("consigne") << 0 << 1 << 60.0;
    QTest::newRow("ORVEL frequence") << 3 << QStringLiteral("frequence") << 1 << 3 << 50.5;
    QTest::newRow("autre module tension") << 5 << QStringLiteral("tension") << 2 << 4 << 231.5;
    QTest::newRow("autre module intensite") << 5 << QStringLiteral("intensite") << 2 << 2 << 4.25;
    QTest::newRow("sans module tension") << -1 << QStringLiteral("tension") << 2 << 4 << 231.5;
    QTest::newRow("sans module intensite") << -1 << QStringLiteral("intensite") << 2 << 2 << 4.25;
    // consigne has precision 0 whether or not a module row exists.
    QTest::newRow("sans module consigne") << -1 << QStringLiteral("consigne") << 0 << 1 << 60.0;
}

void TestMesures::resolution_circuit()
{
    QFETCH(int, typeModule);
    QFETCH(QString, variable);
    QFETCH(int, precision);
    QFETCH(int, idVariable);
    QFETCH(double, actuelle);

    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Adresse_module, Consigne, Intensite, "
                                "Frequence, Tension) VALUES (1, 7, 60, 4.25, 50.5, 231.5)"));
    // A module at another address must not be taken for the circuit's.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Modules_config (Adresse_k_bus, Type) VALUES (8, 3)"));
    if (typeModule >= 0)
        VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Modules_config (Adresse_k_bus, Type) VALUES (7, %1)").arg(typeModule));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code) VALUES (1, 'Circ_consigne'), "
                                "(2, 'Circ_courant'), (3, 'Circ_frequence'), (4, 'Circ_tension'), "
                                "(5, 'Circ_tension_secteur')"));
    const qint64 n = maintenant();
    // Each of the five variables gets one row, two hours old, valued 100 + its key. The start
    // value then shows which series was read: Circ_tension_secteur gives 105.
    for (int id = 1; id <= 5; ++id)
        INSERER_MESURES(QStringLiteral("TB_Mesures_circuits"), 1, id, (QList<Ligne>{{n - 7200, 100.0 + id}}));

    const QJsonObject json = demander("/mesures?type=circuits&id=1&periode=0&variable=" + variable.toLatin1());
    QCOMPARE(json[QLatin1StringView("precision")].toInt(), precision);
    // The live value comes from the circuit row's column whichever variable's series is answered;
    // for tension that is 231.5 in both cases.
    QCOMPARE(json[QLatin1StringView("valeur_actuelle")].toDouble(), actuelle);
    const QJsonArray points = json[QLatin1StringView("points")].toArray();
    // The only row is before the one-hour window, so the series is its start value plus the
    // closing point.
    QCOMPARE(points.size(), 2);
    QCOMPARE(v_de(points[0]), 100.0 + idVariable);
}

void TestMesures::resolution_batterie_data()
{
    QTest::addColumn<QByteArray>("requete");
    QTest::addColumn<int>("precision");
    QTest::addColumn<int>("idVariable");
    QTest::addColumn<double>("actuelle");

    // Variables 1 to 8 in the order of the keys; live columns 10 to 17 alike.
    QTest::newRow("sans variable") << QByteArray("id=1") << 1 << 1 << 10.0;
    QTest::newRow("variable vide") << QByteArray("id=1&variable=") << 1 << 1 << 10.0;
    QTest::newRow("soc") << QByteArray("id=1&variable=soc") << 1 << 1 << 10.0;
    QTest::newRow("tension") << QByteArray("id=1&variable=tension") << 2 << 2 << 11.0;
    QTest::newRow("temperature") << QByteArray("id=1&variable=temperature") << 1 << 3 << 12.0;
    QTest::newRow("courant_differentiel") << QByteArray("id=1&variable=courant_differentiel") << 2 << 4 << 13.0;
    QTest::newRow("courant_charge") << QByteArray("id=1&variable=courant_charge") << 2 << 5 << 14.0;
    QTest::newRow("courant_decharge") << QByteArray("id=1&variable=courant_decharge") << 2 << 6 << 15.0;
    QTest::newRow("soh") << QByteArray("id=1&variable=soh") << 1 << 7 << 16.0;
    QTest::newRow("autonomie") << QByteArray("id=1&variable=autonomie") << 1 << 8 << 17.0;
    // No battery 2: current value 0, the series of its key all the same.
    QTest::newRow("batterie inconnue") << QByteArray("id=2&variable=tension") << 2 << 2 << 0.0;
}

void TestMesures::resolution_batterie()
{
    QFETCH(QByteArray, requete);
    QFETCH(int, precision);
    QFETCH(int, idVariable);
    QFETCH(double, actuelle);

    // Live columns hold 10 to 17 in the order of the variable keys 1 to 8, so every variable has
    // its own live value.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Soc, Tension, Temperature, "
                                "Courant_differentiel, Courant_charge, Courant_decharge, Soh, Autonomie) "
                                "VALUES (1, 10, 11, 12, 13, 14, 15, 16, 17)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite) VALUES (1, 'Batt_soc', '%'), "
                                "(2, 'Batt_tension', 'V'), (3, 'Batt_temperature', 'C'), "
                                "(4, 'Batt_courant_differentiel', 'A'), (5, 'Batt_courant_charge', 'A'), "
                                "(6, 'Batt_courant_decharge', 'A'), (7, 'Batt_soh', '%'), (8, 'Batt_autonomie', 'h')"));
    const qint64 n = maintenant();
    for (int id = 1; id <= 8; ++id) {
        // Battery 1's rows are 100 + key and battery 2's are 200 + key, so the start value tells
        // both the battery and the variable apart.
        INSERER_MESURES(QStringLiteral("TB_Mesures_batteries"), 1, id, (QList<Ligne>{{n - 7200, 100.0 + id}}));
        INSERER_MESURES(QStringLiteral("TB_Mesures_batteries"), 2, id, (QList<Ligne>{{n - 7200, 200.0 + id}}));
    }
    // Only the row named for the unknown battery asks for id 2, and its series values start at
    // 200.
    const bool batterie2 = requete.startsWith("id=2");

    const QJsonObject json = demander("/mesures?type=batteries&periode=0&" + requete);
    QCOMPARE(json[QLatin1StringView("precision")].toInt(), precision);
    QCOMPARE(json[QLatin1StringView("valeur_actuelle")].toDouble(), actuelle);
    const QJsonArray points = json[QLatin1StringView("points")].toArray();
    QCOMPARE(points.size(), 2);
    QCOMPARE(v_de(points[0]), (batterie2 ? 200.0 : 100.0) + idVariable);
}

void TestMesures::unites_data()
{
    // The two values (Unite, Conversion_unite) placed into the INSERT as they stand.
    QTest::addColumn<QString>("variable");      // VALUES of the TB_Variables row (key 10), empty: none
    QTest::addColumn<QStringList>("reglages");  // TB_Configuration rows "Nom=Valeur"
    // SQL text placed into the INSERT as it stands, so "NULL" is a real SQL NULL.
    QTest::addColumn<QString>("precisionSql");  // Precision_affichage_mesures
    QTest::addColumn<bool>("actuelleNulle");    // live Valeur NULL
    QTest::addColumn<QString>("unite");
    QTest::addColumn<int>("precision");
    QTest::addColumn<double>("diviseur");       // display value = stored / diviseur * facteur + decalage
    QTest::addColumn<double>("facteur");
    QTest::addColumn<double>("decalage");

    const QStringList aucun;
    const QStringList fahrenheit{QStringLiteral("Unite_temperature=1")};
    // Conversion_unite 0 and 3 show the stored unit and precision with no change to any value.
    QTest::newRow("nombre") << QStringLiteral("'V', 0") << aucun << QStringLiteral("3") << false
                            << QStringLiteral("V") << 3 << 1.0 << 1.0 << 0.0;
    // A NULL display precision comes back as 0.
    QTest::newRow("precision NULL") << QStringLiteral("'V', 0") << aucun << QStringLiteral("NULL") << false
                                    << QStringLiteral("V") << 0 << 1.0 << 1.0 << 0.0;
    QTest::newRow("latitude comme nombre") << QStringLiteral("'deg', 3") << aucun << QStringLiteral("5") << false
                                           << QStringLiteral("deg") << 5 << 1.0 << 1.0 << 0.0;
    // With no variable row the unit is empty and nothing is converted, even though the Fahrenheit
    // setting is present.
    QTest::newRow("variable inconnue") << QString() << fahrenheit << QStringLiteral("1") << false << QString() << 1
                                       << 1.0 << 1.0 << 0.0;
    QTest::newRow("unite NULL") << QStringLiteral("NULL, NULL") << aucun << QStringLiteral("1") << false << QString()
                                << 1 << 1.0 << 1.0 << 0.0;
    // Code 2 follows the temperature setting only: a volume setting leaves degrees Celsius and the
    // values unchanged.
    QTest::newRow("celsius par defaut") << QStringLiteral("'x', 2") << QStringList{QStringLiteral("Unite_volume=1")}
                                        << QStringLiteral("1") << false << QStringLiteral("\u00B0C") << 1 << 1.0 << 1.0
                                        << 0.0;
    // Fahrenheit is value * 1.8 + 32: 100 shows as 212, and 0 as 32.
    QTest::newRow("fahrenheit") << QStringLiteral("'x', 2") << fahrenheit << QStringLiteral("1") << false
                                << QStringLiteral("\u00B0F") << 1 << 1.0 << 1.8 << 32.0;
    // A NULL live value is converted as 0, so it shows as 32 °F and not 0.
    QTest::newRow("fahrenheit, valeur actuelle NULL") << QStringLiteral("'x', 2") << fahrenheit << QStringLiteral("1")
                                                      << true << QStringLiteral("\u00B0F") << 1 << 1.0 << 1.8 << 32.0;
    // Code 1 shows the volume unit chosen by the settings, whatever the stored Unite: with no
    // Unite_volume setting it is litres.
    QTest::newRow("litres par defaut") << QStringLiteral("'x', 1") << fahrenheit << QStringLiteral("1") << false
                                       << QStringLiteral("lit.") << 1 << 1.0 << 1.0 << 0.0;
    // Litres are divided by the litres per gallon: 3.785411784 for US gallons and 4.54609 for
    // imperial ones.
    QTest::newRow("US gallons") << QStringLiteral("'x', 1") << QStringList{QStringLiteral("Unite_volume=1")}
                                << QStringLiteral("1") << false << QStringLiteral("US Ga") << 1 << 3.785411784 << 1.0
                                << 0.0;
    QTest::newRow("gallons imperiaux") << QStringLiteral("'x', 1") << QStringList{QStringLiteral("Unite_volume=2")}
                                       << QStringLiteral("1") << false << QStringLiteral("Imp. Ga") << 1 << 4.54609
                                       << 1.0 << 0.0;
}

void TestMesures::unites()
{
    QFETCH(QString, variable);
    QFETCH(QStringList, reglages);
    QFETCH(QString, precisionSql);
    QFETCH(bool, actuelleNulle);
    QFETCH(QString, unite);
    QFETCH(int, precision);
    QFETCH(double, diviseur);
    QFETCH(double, facteur);
    QFETCH(double, decalage);
    // The expected display value of a stored one. In the Fahrenheit rows, 50 gives 50 / 1 * 1.8 +
    // 32 = 122.
    const auto affichee = [&](double stockee) { return stockee / diviseur * facteur + decalage; };

    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable, Valeur, "
                                "Precision_affichage_mesures) VALUES (1, 10, %1, %2)")
                     .arg(actuelleNulle ? QStringLiteral("NULL") : QStringLiteral("20"), precisionSql));
    // The "variable inconnue" row leaves out the row for key 10 entirely.
    if (!variable.isEmpty())
        VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) "
                                    "VALUES (10, 'Capt', %1)").arg(variable));
    for (const QString &reglage : reglages) {
        // Splits "Nom=Valeur" into the two columns of the settings row.
        const QStringList nomValeur = reglage.split(QLatin1Char('='));
        VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Configuration (Nom, Valeur) VALUES ('%1', '%2')")
                         .arg(nomValeur[0], nomValeur[1]));
    }
    const qint64 n = maintenant();
    // Start value 0, then 100 and 50 in buckets of their own.
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 1, 10,
                    (QList<Ligne>{{n - 4000, 0.0}, {n - 2000, 100.0}, {n - 1000, 50.0}}));

    const QJsonObject json = demander("/mesures?type=capteurs&id=1&periode=0");
    QCOMPARE(json[QLatin1StringView("unite")].toString(), unite);
    QCOMPARE(json[QLatin1StringView("precision")].toInt(), precision);
    QCOMPARE(json[QLatin1StringView("valeur_actuelle")].toDouble(), affichee(actuelleNulle ? 0 : 20));
    const QJsonArray points = json[QLatin1StringView("points")].toArray();
    // Start value, two buckets, and the closing point that repeats the last bucket.
    QCOMPARE(points.size(), 4);
    QCOMPARE(v_de(points[0]), affichee(0));
    QCOMPARE(v_de(points[1]), affichee(100));
    QCOMPARE(v_de(points[2]), affichee(50));
    QCOMPARE(v_de(points[3]), affichee(50));
    QCOMPARE(json[QLatin1StringView("min")][QLatin1StringView("v")].toDouble(), affichee(0));
    QCOMPARE(json[QLatin1StringView("max")][QLatin1StringView("v")].toDouble(), affichee(100));
    // The mean leaves out the closing point: for Fahrenheit, (32 + 212 + 122) / 3 = 122.
    QCOMPARE(json[QLatin1StringView("moyenne")].toDouble(), (affichee(0) + affichee(100) + affichee(50)) / 3);
}

void TestMesures::reservoir_en_gallons()
{
    // Reservoir id 4 differs from the variable key 3, so the series must be found by the reservoir
    // id together with Res_niveau's key.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, Niveau) VALUES (4, 45.4609)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) "
                                "VALUES (3, 'Res_niveau', 'l', 1)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Configuration (Nom, Valeur) VALUES ('Unite_volume', '2')"));
    // A row 600 s ago, inside the one-hour window, with no row before it. The series is that row's
    // bucket plus the closing point, and there is no start value.
    INSERER_MESURES(QStringLiteral("TB_Mesures_reservoirs"), 4, 3, (QList<Ligne>{{maintenant() - 600, 4.54609}}));

    const QJsonObject json = demander("/mesures?type=reservoirs&id=4&periode=0");
    QCOMPARE(json[QLatin1StringView("unite")].toString(), QStringLiteral("Imp. Ga"));
    QCOMPARE(json[QLatin1StringView("precision")].toInt(), 1);
    // 45.4609 litres / 4.54609 = 10 imperial gallons; the row's 4.54609 litres gives 1.0.
    QCOMPARE(json[QLatin1StringView("valeur_actuelle")].toDouble(), 10.0);
    const QJsonArray points = json[QLatin1StringView("points")].toArray();
    QCOMPARE(points.size(), 2);
    QCOMPARE(v_de(points[0]), 1.0);
}

void TestMesures::serie_vide()
{
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable, Valeur, "
                                "Precision_affichage_mesures) VALUES (1, 10, 12.5, 2), (2, 10, 0, 2)"));
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite) VALUES (10, 'Capt', 'V')"));
    const qint64 n = maintenant();
    // Rows of another sensor, of another variable, and after the request.
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 2, 10, (QList<Ligne>{{n - 7200, 1.0}, {n - 60, 2.0}}));
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 1, 11, (QList<Ligne>{{n - 7200, 1.0}, {n - 60, 2.0}}));
    // A row after the request instant is not a value in force either, so the points stay empty and
    // no closing point is added.
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 1, 10, (QList<Ligne>{{n + 3600, 3.0}}));

    const ReponseHttp reponse = serveur->requete("GET", "/mesures?type=capteurs&id=1&periode=0");
    QCOMPARE(reponse.statut, 200);
    // Compared byte for byte: keys in alphabetical order, indented by four spaces, an empty array
    // opened and closed on two lines, and no min, max or moyenne when there are no points.
    QCOMPARE(reponse.corps, QByteArray("{\n"
                                       "    \"points\": [\n"
                                       "    ],\n"
                                       "    \"precision\": 2,\n"
                                       "    \"status\": \"ok\",\n"
                                       "    \"unite\": \"V\",\n"
                                       "    \"valeur_actuelle\": 12.5\n"
                                       "}\n"));
}

void TestMesures::serie_avant_fenetre()
{
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable) VALUES (1, 10)"));
    const qint64 n = maintenant();
    // However old the last row before the window, it is the value in force.
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 1, 10,
                    (QList<Ligne>{{n - 400 * 86400, 1.0}, {n - 40 * 86400, 6.5}}));

    for (int periode = 0; periode < 4; ++periode) {
        const QJsonObject json = demander("/mesures?type=capteurs&id=1&periode=" + QByteArray::number(periode));
        const QJsonArray points = json[QLatin1StringView("points")].toArray();
        // No row inside any window: only the start value and the closing point.
        QCOMPARE(points.size(), 2);
        const qint64 tDebut = t_de(points[0]);
        const qint64 tFin = t_de(points[1]);
        // The two points lie exactly one window length apart, in milliseconds.
        QCOMPARE(tFin - tDebut, DUREES[periode] * 1000);
        // The request instant is the UTC clock's.
        QVERIFY2(qAbs(tFin / 1000 - n) <= 10, qPrintable(QStringLiteral("%1 / %2").arg(tFin).arg(n)));
        QCOMPARE(v_de(points[0]), 6.5);
        QCOMPARE(v_de(points[1]), 6.5);
        // With equal values, min and max are the first point, the one at the window start.
        const QJsonObject attendu{{QStringLiteral("t"), tDebut}, {QStringLiteral("v"), 6.5}};
        QCOMPARE(json[QLatin1StringView("min")].toObject(), attendu);
        QCOMPARE(json[QLatin1StringView("max")].toObject(), attendu);
        QCOMPARE(json[QLatin1StringView("moyenne")].toDouble(), 6.5);
    }
}

void TestMesures::serie_bornes_data()
{
    // A zone name to set in TZ for the whole row.
    QTest::addColumn<QByteArray>("fuseau"); // empty: the process's own

    QTest::newRow("fuseau du processus") << QByteArray();
    // A zone far from UTC, with a half-hour part: nothing may move.
    QTest::newRow("Asia/Kolkata") << QByteArray("Asia/Kolkata");
    QTest::newRow("America/Los_Angeles") << QByteArray("America/Los_Angeles");
}

// Rows every second around both ends of a one-hour window, valued by their
// own second: the answer must cut and group exactly as the rules say.
void TestMesures::serie_bornes()
{
    QFETCH(QByteArray, fuseau);
    if (!fuseau.isEmpty()) {
        passer_au_fuseau(fuseau);
        // If the zone had no effect, the row would only repeat the process-zone case without
        // anyone noticing.
        QVERIFY2(QDateTime::currentDateTime().offsetFromUtc() != 0, "the zone did not take");
    }

    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable, Valeur) VALUES (1, 10, 3)"));
    // All expectations below come from epoch seconds only. If the zone leaked into the window, a
    // shift such as Kolkata's 19800 s would move both ends and fail the comparisons.
    const qint64 n = maintenant();
    QList<Ligne> lignes;
    // 16 rows, one per second from n-3603 to n-3588, around the window start. Each row's value is
    // its offset from n, so every row can be told apart.
    for (qint64 s = n - 3600 - 3; s <= n - 3600 + 12; ++s)
        lignes.append({s, double(s - n)});
    // Six rows 7 s apart, from n-1800 to n-1765, in the middle of the window.
    for (qint64 s = n - 1800; s <= n - 1800 + 40; s += 7)
        lignes.append({s, double(s - n)});
    // 16 rows from n-3 to n+12 around the request instant; the ones after it must be left out.
    for (qint64 s = n - 3; s <= n + 12; ++s)
        lignes.append({s, double(s - n)});
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 1, 10, lignes);

    const QJsonObject json = demander("/mesures?type=capteurs&id=1&periode=0");
    const QJsonArray points = json[QLatin1StringView("points")].toArray();
    QVERIFY(points.size() >= 3);
    const qint64 tDebut = t_de(points.first());
    const qint64 tFin = t_de(points.last());
    QCOMPARE(tFin - tDebut, qint64(3600000));
    const qint64 debut = tDebut / 1000;
    const qint64 fin = tFin / 1000;
    // The request instant is taken a little after n, so the window end is at n or at most 10 s
    // later.
    QVERIFY2(fin >= n && fin <= n + 10, qPrintable(QStringLiteral("request at %1, clock %2").arg(fin).arg(n)));

    // The row at the window start's second is the value in force.
    QCOMPARE(v_de(points.first()), double(debut - n));
    // Then one point per 18 s bucket of the rows after it, up to the request's
    // second included.
    QMap<qint64, QList<qint64>> seaux;
    // Rows inside (debut, fin] only, grouped by s / 18 so buckets start at multiples of 18 from
    // the epoch. A row exactly at debut is the start value, not a bucket member.
    for (const Ligne &ligne : lignes)
        if (ligne.s > debut && ligne.s <= fin)
            seaux[ligne.s / 18].append(ligne.s);
    // Two more than the buckets: the start value and the closing point.
    QCOMPARE(points.size(), seaux.size() + 2);
    qsizetype i = 1;
    // QMap walks its keys in ascending order, which is the order of the points.
    for (const QList<qint64> &secondes : std::as_const(seaux)) {
        double somme = 0;
        for (qint64 s : secondes)
            somme += double(s - n);
        const QJsonValue point = points[i++];
        // Each point is its bucket's mean. If n-1800 and n-1793 share a bucket, that point is
        // -1796.5.
        QCOMPARE(v_de(point), somme / double(secondes.size()));
        QCOMPARE(t_de(point) % 1000, qint64(0));
        // A point's date is a whole second, and it is the second of one of its bucket's rows.
        QVERIFY2(secondes.contains(t_de(point) / 1000), qPrintable(QString::number(t_de(point))));
    }
    // The closing point repeats the last bucket's value.
    QCOMPARE(v_de(points.last()), v_de(points[points.size() - 2]));
    verifier_statistiques(json);
}

void TestMesures::valeurs_nulles()
{
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable) VALUES (1, 10)"));
    const qint64 n = maintenant();
    // The start of the 18 s bucket that holds n-600. b and b + 1 then always share one bucket.
    const qint64 b = (n - 600) / 18 * 18;
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 1, 10,
                    (QList<Ligne>{{n - 7200, 7.0},
                                  {n - 3700, std::nullopt},      // newer, but NULL: not the start value
                                  {n - 1500, std::nullopt},      // a bucket of NULLs only: no point
                                  {b, 3.0},
                                  {b + 1, std::nullopt}}));      // not averaged in as 0

    const QJsonObject json = demander("/mesures?type=capteurs&id=1&periode=0");
    const QJsonArray points = json[QLatin1StringView("points")].toArray();
    // Start value 7, bucket b, and the closing point; the NULL-only bucket at n-1500 gives no
    // point.
    QCOMPARE(points.size(), 3);
    QCOMPARE(v_de(points[0]), 7.0);
    // The bucket's date is b, the second of its only non-NULL row.
    QCOMPARE(t_de(points[1]), b * 1000);
    QCOMPARE(v_de(points[1]), 3.0);
    QCOMPARE(v_de(points[2]), 3.0);
    // The NULLs count nowhere: (7 + 3) / 2 = 5.
    QCOMPARE(json[QLatin1StringView("moyenne")].toDouble(), 5.0);
}

void TestMesures::alignement_data()
{
    QTest::addColumn<int>("periode");
    QTest::addColumn<qint64>("regroupement");

    // Each width is the window divided by 200, for example 86400 / 432 = 200.
    QTest::newRow("1 h") << 0 << qint64(18);
    QTest::newRow("24 h") << 1 << qint64(432);
    QTest::newRow("7 j") << 2 << qint64(3024);
    QTest::newRow("30 j") << 3 << qint64(12960);
}

// Buckets fall on multiples of the grouping width counted from the epoch.
void TestMesures::alignement()
{
    QFETCH(int, periode);
    QFETCH(qint64, regroupement);

    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable) VALUES (1, 10)"));
    const qint64 n = maintenant();
    // A bucket boundary near the middle of the window, so every row below lies inside it.
    const qint64 b = (n - DUREES[periode] / 2) / regroupement * regroupement;
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 1, 10,
                    (QList<Ligne>{{n - DUREES[periode] - 100, 1.0},
                                  {b - 1, 10.0},
                                  {b, 20.0},
                                  {b + regroupement - 1, 30.0},
                                  {b + regroupement, 40.0}}));

    const QJsonObject json = demander("/mesures?type=capteurs&id=1&periode=" + QByteArray::number(periode));
    const QJsonArray points = json[QLatin1StringView("points")].toArray();
    QCOMPARE(points.size(), 5);
    QCOMPARE(v_de(points[0]), 1.0);
    QCOMPARE(t_de(points[1]), (b - 1) * 1000);
    QCOMPARE(v_de(points[1]), 10.0);
    // Either row's second may date the shared bucket, whose mean is (20 + 30) / 2 = 25.
    QVERIFY(t_de(points[2]) == b * 1000 || t_de(points[2]) == (b + regroupement - 1) * 1000);
    QCOMPARE(v_de(points[2]), 25.0);
    QCOMPARE(t_de(points[3]), (b + regroupement) * 1000);
    QCOMPARE(v_de(points[3]), 40.0);
    QCOMPARE(v_de(points[4]), 40.0);
    QCOMPARE(t_de(points[4]) - t_de(points[0]), DUREES[periode] * 1000);
    QCOMPARE(json[QLatin1StringView("min")].toObject(),
             (QJsonObject{{QStringLiteral("t"), t_de(points[0])}, {QStringLiteral("v"), 1.0}}));
    QCOMPARE(json[QLatin1StringView("max")].toObject(),
             (QJsonObject{{QStringLiteral("t"), (b + regroupement) * 1000}, {QStringLiteral("v"), 40.0}}));
    // The mean of the four counted points: (1 + 10 + 25 + 40) / 4 = 19.
    QCOMPARE(json[QLatin1StringView("moyenne")].toDouble(), 19.0);
}

// An hour without measurements in a 24-hour window stays a gap.
void TestMesures::trou()
{
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable) VALUES (1, 10)"));
    const qint64 n = maintenant();
    // The gap is (debutTrou, finTrou]: rows at or before debutTrou are kept, and rows just after
    // it up to finTrou are left out.
    const qint64 debutTrou = n - 40000;
    const qint64 finTrou = debutTrou + 3600;
    QList<Ligne> lignes;
    // A row every 300 s from n-86100 to n-60, and none before the window, so no start value. s % 7
    // gives values that vary.
    for (qint64 s = n - 86400 + 300; s <= n - 60; s += 300)
        if (s <= debutTrou || s > finTrou)
            lignes.append({s, double(s % 7)});
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 1, 10, lignes);

    const QJsonObject json = demander("/mesures?type=capteurs&id=1&periode=1");
    const QJsonArray points = json[QLatin1StringView("points")].toArray();
    // 432 s buckets over 24 h with rows every 300 s fill most of the 200 buckets outside the gap,
    // so well over 150 points come back.
    QVERIFY(points.size() > 150);
    qsizetype avant = -1;
    for (qsizetype i = 0; i < points.size(); ++i) {
        const qint64 s = t_de(points[i]) / 1000;
        // No point may fall in the gap, for example by spreading a neighbour's date or filling in
        // values.
        QVERIFY2(s <= debutTrou || s > finTrou, qPrintable(QString::number(s)));
        if (s <= debutTrou)
            avant = i;
    }
    QVERIFY(avant >= 0 && avant + 1 < points.size());
    // The points on either side of the gap are neighbours, an hour or more apart
    // (a point carries the date of one row of its bucket).
    const qint64 ecart = (t_de(points[avant + 1]) - t_de(points[avant])) / 1000;
    // The upper bound allows each neighbour's point to carry a row up to one 300 s step away from
    // the gap's edge.
    QVERIFY2(ecart >= 3600 && ecart <= 3600 + 2 * 300, qPrintable(QString::number(ecart)));
    verifier_statistiques(json);
}

void TestMesures::egalites_data()
{
    QTest::addColumn<double>("depart");
    // Which point must hold the minimum: index 0 is the start value.
    QTest::addColumn<int>("indexMin"); // index in "points" of the point that holds the minimum

    // A start of 5 leaves the first 1, at n-3000, as the minimum; a start of 1 ties with it, and
    // the earlier start point wins.
    QTest::newRow("minimum dans les seaux") << 5.0 << 1;
    QTest::newRow("minimum au depart") << 1.0 << 0;
}

// Among equal values the earliest point keeps the minimum and the maximum.
void TestMesures::egalites()
{
    QFETCH(double, depart);
    QFETCH(int, indexMin);

    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable) VALUES (1, 10)"));
    const qint64 n = maintenant();
    // n-5000 is before the one-hour window, so depart is the start value. The other five rows are
    // at least 500 s apart, so each gets its own bucket: 1 + 5 + 1 = 7 points.
    INSERER_MESURES(QStringLiteral("TB_Mesures_capteurs"), 1, 10,
                    (QList<Ligne>{{n - 5000, depart},
                                  {n - 3000, 1.0},
                                  {n - 2500, 9.0},
                                  {n - 2000, 1.0},
                                  {n - 1500, 9.0},
                                  {n - 1000, 5.0}}));

    const QJsonObject json = demander("/mesures?type=capteurs&id=1&periode=0");
    const QJsonArray points = json[QLatin1StringView("points")].toArray();
    QCOMPARE(points.size(), 7);
    QCOMPARE(json[QLatin1StringView("min")].toObject(), points[indexMin].toObject());
    // 9 appears at n-2500 and n-1500; the earlier one, at index 2, must hold the maximum.
    QCOMPARE(json[QLatin1StringView("max")].toObject(), points[2].toObject());
    QCOMPARE(t_de(points[2]), (n - 2500) * 1000);
    // The closing point is left out: (5 + 1 + 9 + 1 + 9 + 5) / 6 = 5 in the first row, and 26 / 6
    // in the second.
    QCOMPARE(json[QLatin1StringView("moyenne")].toDouble(), (depart + 1 + 9 + 1 + 9 + 5) / 6);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestMesures)
#include "tst_mesures.moc"
