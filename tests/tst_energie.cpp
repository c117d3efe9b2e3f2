// The energy report of a battery's circuits, driven through real HTTP against
// the private server: refusals and failed statements, the boat-local window,
// totals, bars and ranking, and the same answer whatever the host's zone.
#include "base_test.h"
#include "history/energie.h"
#include "history/periodes.h"
#include "http_test.h"
#include "web/parametres.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QTimeZone>
#include <QtTest>
#include <functional>

namespace {

// Tests the battery energy report by sending real HTTP requests to a ServeurTest backed by a test
// database. Before each test, init empties the tables and recreates two batteries, the two
// variables, six modules and six circuits. The expected window is computed from the database's own
// UTC clock and the boat offset, in the same way the server must compute it. rapport_place deletes
// old records, places the rows a test gives for that window, asks for the report and retries if a
// step boundary passed meanwhile. The barre and texte_date helpers then build the expected bars
// and debug dates. Dates are compared as "yyyy-MM-dd HH:mm:ss" UTC text, the form of debug_debut
// and debug_fin.
const QString FORMAT_DATE = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Key of the 'Circ_energie' variable that init inserts; refus deletes that row to get the 500
// answer. Records under ID_CIRC_COURANT must never be counted.
constexpr int ID_CIRC_ENERGIE = 50;
constexpr int ID_CIRC_COURANT = 51;
// Values of the Type column: period 0 counts TYPE_CINQ_MINUTES records, and the tests feed periods
// 1 to 3 with TYPE_HORAIRE ones.
constexpr int TYPE_CINQ_MINUTES = 3;
constexpr int TYPE_HORAIRE = 2;

// Truncation step and bar width of each period, in seconds.
constexpr qint64 PAS[] = {300, 3600, 21600, 86400};

// One row of TB_Mesures_circuits; the defaults make it an hourly energy record.
struct Mesure
{
    // Circuit key (101 to 106 from init), written to the ID column.
    int id;
    qint64 date;        // seconds since the epoch, UTC
    double valeur;
    int type = TYPE_HORAIRE;
    int variable = ID_CIRC_ENERGIE;
};

// Report window as UTC epoch seconds; a record at debut is counted and one at fin + 1 is not.
struct Fenetre
{
    qint64 debut = 0;
    qint64 fin = 0;
};

// Renders UTC seconds as the debug_debut / debug_fin text so windows can be compared as strings.
QString texte_date(qint64 secondes)
{
    return QDateTime::fromSecsSinceEpoch(secondes, Qt::UTC).toString(FORMAT_DATE);
}

// "Now" is read from the database's UTC clock, not the host's, so the expected window follows the
// clock the report is computed against.
qint64 horloge_bdd()
{
    return base_test::valeur(QStringLiteral("SELECT UNIX_TIMESTAMP(UTC_TIMESTAMP())")).toLongLong();
}

// The window due at `maintenant` (UTC seconds): every step divides a day, so
// cutting boat-local epoch seconds to the step is cutting its wall clock.
Fenetre fenetre_attendue(qint64 maintenant, int periode, qint64 decalage)
{
    const qint64 local = maintenant + decalage;
    // Example for period 2 (step 21600) with offset 23400: maintenant 100000 gives local 123400,
    // 123400 % 21600 = 15400, so local is cut to 108000 and fin = 108000 - 23400 = 84600 UTC.
    const qint64 fin = local - local % PAS[periode] - decalage;
    // The window ends at the last local step boundary and reaches back DUREES_PERIODE[periode]
    // seconds.
    return {fin - DUREES_PERIODE[periode], fin};
}

// Builds a single multi-row INSERT; FROM_UNIXTIME turns the epoch seconds into the Date column. An
// empty list would leave no VALUES, so callers skip the statement when there are no rows.
QString inserer_mesures(const QList<Mesure> &mesures)
{
    QStringList lignes;
    for (const Mesure &mesure : mesures)
        lignes << QStringLiteral("(%1, %2, FROM_UNIXTIME(%3), %4, %5)")
                      .arg(mesure.id)
                      .arg(mesure.variable)
                      .arg(mesure.date)
                      .arg(mesure.valeur)
                      .arg(mesure.type);
    return QStringLiteral("INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type) VALUES ")
           + lignes.join(QStringLiteral(", "));
}

// A null string means "no row for this key". An empty but non-null string still inserts a row with
// an empty value.
QString inserer_configuration(const QString &fuseau, const QString &ete)
{
    QStringList lignes;
    if (!fuseau.isNull())
        lignes << QStringLiteral("('Fuseau_horaire', '%1')").arg(fuseau);
    if (!ete.isNull())
        lignes << QStringLiteral("('Heure_ete', '%1')").arg(ete);
    // With neither row there is nothing to insert; "DO 0" is a no-op statement, so VERIFIER_SQL
    // always has something to run.
    if (lignes.isEmpty())
        return QStringLiteral("DO 0");
    return QStringLiteral("INSERT INTO TB_Configuration (Nom, Valeur) VALUES ") + lignes.join(QStringLiteral(", "));
}

// Expected bar for a group whose last record second is derniereDate: it ends one second after that
// record and spans largeur seconds back, in milliseconds. E.g. derniereDate 7199 and largeur 3600
// give debut 3600000 and fin 7200000.
QJsonObject barre(qint64 derniereDate, qint64 largeur, double valeur)
{
    const qint64 frontiere = derniereDate + 1;
    return {{QStringLiteral("debut"), (frontiere - largeur) * 1000},
            {QStringLiteral("fin"), frontiere * 1000},
            {QStringLiteral("valeur_wh"), valeur}};
}

// Request target for the report; battery 1 is the default because it owns the counted circuits.
QByteArray cible(int periode, int idBatterie = 1)
{
    return QStringLiteral("/energie?type=batteries&id=%1&periode=%2").arg(idBatterie).arg(periode).toUtf8();
}

} // namespace

// QtTest runs init before every test and before every data row, so each case starts from the same
// tables and the same shared server.
class TestEnergie : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void refus_data();
    void refus();
    void echec_requete_data();
    void echec_requete();
    void tronquer_data();
    void tronquer();
    void fenetres_data();
    void fenetres();
    void rapport_vide();
    void totaux_et_classement();
    void heures_manquantes();
    void deux_releves_un_pas_data();
    void deux_releves_un_pas();
    void groupes_depuis_debut_data();
    void groupes_depuis_debut();
    void pourcentages_nuls_data();
    void pourcentages_nuls();
    void fuseau_hote_data();
    void fuseau_hote();

private:
    // Places the rows `placer` gives for the window due now, then asks for the
    // report; a step boundary passing in between makes it try again.
    ReponseHttp rapport_place(int periode, qint64 decalage, const std::function<QList<Mesure>(Fenetre)> &placer,
                              Fenetre &fenetre);

    // Created once in initTestCase and used by every test.
    std::unique_ptr<ServeurTest> serveur;
};

void TestEnergie::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_energie"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    serveur = std::make_unique<ServeurTest>();
    // A zero port means the server did not start listening.
    QVERIFY(serveur->port() != 0);
}

// Battery 1 feeds modules 10 (type 0), 11 (type 1) and 12 (type 4); its
// module 13 is an ORVEL one (type 3) and 14 is of type 2; module 20 hangs on
// battery 2.
void TestEnergie::init()
{
    const QString erreur = base_test::vider_tables();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    // Battery 2 only has circuit 106 and never gets counted records, which makes it the empty
    // report of rapport_vide.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Nom) VALUES (1, 'Service'), (2, 'Moteur')"));
    // Both variable codes are needed: energy records must be picked by the Circ_energie key, and
    // the current records under the other key must be ignored.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code) VALUES (%1, 'Circ_energie'), "
                                "(%2, 'Circ_courant')")
                     .arg(ID_CIRC_ENERGIE)
                     .arg(ID_CIRC_COURANT));
    // Only types 0, 1 and 4 are counted (see totaux_et_classement); 13 and 14 belong to battery 1
    // but must stay out.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Modules_config (Adresse_k_bus, Type, ID_Batterie) VALUES "
                                "(10, 0, 1), (11, 1, 1), (12, 4, 1), (13, 3, 1), (14, 2, 1), (20, 0, 2)"));
    // The Consigne values 1, 0 and 2 come back as "consigne" in the ranking. echec_requete renames
    // this column.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, Consigne, Adresse_module) VALUES "
                                "(101, 'Pompe', 1, 10), (102, 'Frigo', 0, 11), (103, 'Feux', 2, 12), "
                                "(104, 'Orvel', 1, 13), (105, 'Module 2', 1, 14), (106, 'Moteur', 1, 20)"));
}

ReponseHttp TestEnergie::rapport_place(int periode, qint64 decalage,
                                       const std::function<QList<Mesure>(Fenetre)> &placer, Fenetre &fenetre)
{
    ReponseHttp reponse;
    // Three attempts: one boundary crossing is expected at most, and the tests themselves compare
    // debug_fin to catch a run that still missed.
    for (int essai = 0; essai < 3; ++essai) {
        // The window is recomputed on each attempt because a retry means the clock has moved into
        // the next step.
        fenetre = fenetre_attendue(horloge_bdd(), periode, decalage);
        // The table is emptied on each attempt, so rows placed for a stale window are not counted
        // twice.
        QString erreur = base_test::executer(QStringLiteral("DELETE FROM TB_Mesures_circuits"));
        const QList<Mesure> mesures = placer(fenetre);
        if (erreur.isEmpty() && !mesures.isEmpty())
            erreur = base_test::executer(inserer_mesures(mesures));
        // A SQL failure gives up at once with a default-constructed response; the caller's status
        // check then fails.
        if (!erreur.isEmpty()) {
            qWarning("%s", qPrintable(erreur));
            return {};
        }
        reponse = serveur->requete("GET", cible(periode));
        // A matching debug_fin shows that the server used the same window the rows were placed in.
        // Otherwise a step boundary passed between the clock read and the request.
        if (reponse.json().value(QStringLiteral("debug_fin")).toString() == texte_date(fenetre.fin))
            break;
    }
    return reponse;
}

void TestEnergie::refus_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<QByteArray>("cibleRequete");
    QTest::addColumn<bool>("sansVariable");
    QTest::addColumn<int>("statut");
    QTest::addColumn<QString>("message");

    const QString type = QStringLiteral("type non supporté (batteries uniquement)");
    const QString parametres = MESSAGE_ID_PERIODE_INVALIDES;
    const QString introuvable = QStringLiteral("batterie introuvable");
    const QString variable = QStringLiteral("configuration serveur incomplète (variable 'Circ_energie' introuvable)");

    // Order of checks shown by these rows: an unsupported type gives 501 even with a bad id, a bad
    // period and no variable. Bad id or period gives 400 before any battery lookup. An unknown
    // battery gives 404 before the missing variable is seen. Only then does the missing variable
    // give 500. The HTTP method is never refused.
    QTest::newRow("circuits, id et periode faux") << QByteArray("GET") << QByteArray("/energie?type=circuits&id=x&periode=9")
                                                  << true << 501 << type;
    QTest::newRow("sans type") << QByteArray("POST") << QByteArray("/energie?id=x&periode=9") << true << 501 << type;
    QTest::newRow("sans parametre") << QByteArray("GET") << QByteArray("/energie") << false << 501 << type;
    // The type is matched case-sensitively.
    QTest::newRow("Batteries") << QByteArray("GET") << QByteArray("/energie?type=Batteries&id=1&periode=0") << false
                               << 501 << type;
    QTest::newRow("periode 4") << QByteArray("GET") << QByteArray("/energie?type=batteries&id=99&periode=4") << true
                               << 400 << parametres;
    QTest::newRow("periode -1") << QByteArray("GET") << QByteArray("/energie?type=batteries&id=1&periode=-1") << false
                                << 400 << parametres;
    QTest::newRow("periode lettre") << QByteArray("GET") << QByteArray("/energie?type=batteries&id=1&periode=a")
                                    << false << 400 << parametres;
    QTest::newRow("sans id") << QByteArray("DELETE") << QByteArray("/energie?type=batteries&periode=0") << false << 400
                             << parametres;
    // One more than the largest 32-bit int counts as invalid, not as an unknown battery.
    QTest::newRow("id hors int") << QByteArray("GET") << QByteArray("/energie?type=batteries&id=2147483648&periode=0")
                                 << false << 400 << parametres;
    QTest::newRow("batterie inconnue, sans variable")
        << QByteArray("GET") << QByteArray("/energie?type=batteries&id=99&periode=0") << true << 404 << introuvable;
    // Zero and negative ids pass parsing and fail only at the lookup.
    QTest::newRow("batterie 0") << QByteArray("GET") << QByteArray("/energie?type=batteries&id=0&periode=1") << false
                                << 404 << introuvable;
    QTest::newRow("batterie negative") << QByteArray("GET") << QByteArray("/energie?type=batteries&id=-1&periode=1")
                                       << false << 404 << introuvable;
    QTest::newRow("sans Circ_energie") << QByteArray("GET") << QByteArray("/energie?type=batteries&id=1&periode=1")
                                       << true << 500 << variable;
}

void TestEnergie::refus()
{
    QFETCH(QByteArray, methode);
    QFETCH(QByteArray, cibleRequete);
    QFETCH(bool, sansVariable);
    QFETCH(int, statut);
    QFETCH(QString, message);

    // The variable is deleted before the request and restored by the next init.
    if (sansVariable)
        VERIFIER_SQL(QStringLiteral("DELETE FROM TB_Variables WHERE Code='Circ_energie'"));
    const ReponseHttp reponse = serveur->requete(methode, cibleRequete);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, statut);
    // The whole error body is compared, so no extra field may appear.
    QCOMPARE(reponse.json(), (QJsonObject{{QStringLiteral("status"), QStringLiteral("erreur")},
                                          {QStringLiteral("message"), message}}));
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
}

void TestEnergie::echec_requete_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("colonne");   // renamed away alone; empty: the whole table is

    QTest::newRow("batteries") << QStringLiteral("TB_Batteries") << QString();
    QTest::newRow("variables") << QStringLiteral("TB_Variables") << QString();
    QTest::newRow("configuration") << QStringLiteral("TB_Configuration") << QString();
    QTest::newRow("mesures") << QStringLiteral("TB_Mesures_circuits") << QString();
    QTest::newRow("modules") << QStringLiteral("TB_Modules_config") << QString();
    // Only the lookup of a ranked circuit reads Consigne.
    QTest::newRow("circuit classe") << QStringLiteral("TB_Circuits") << QStringLiteral("Consigne");
}

// A statement that fails is an error of the server, never "not found" nor
// an empty report; the SQL module's text names what is missing.
void TestEnergie::echec_requete()
{
    QFETCH(QString, table);
    QFETCH(QString, colonne);

    // One hourly energy record for circuit 101, stamped two days before the database's now, is in
    // place when the outage starts.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type) VALUES "
                                "(101, %1, UTC_TIMESTAMP() - INTERVAL 2 DAY, 7, %2)")
                     .arg(ID_CIRC_ENERGIE)
                     .arg(TYPE_HORAIRE));
    // A missing column is set up by a rename statement and its reverse rename, given together to
    // PanneBdd. Otherwise the whole table is made absent.
    const base_test::PanneBdd panne = colonne.isEmpty()
        ? base_test::table_absente(table)
        : base_test::PanneBdd(QStringLiteral("ALTER TABLE %1 RENAME COLUMN %2 TO %2_hs").arg(table, colonne),
                              QStringLiteral("ALTER TABLE %1 RENAME COLUMN %2_hs TO %2").arg(table, colonne));
    // If the outage could not be set up, the test fails here rather than passing on a healthy
    // database.
    QVERIFY2(panne.erreur().isEmpty(), qPrintable(panne.erreur()));

    // Period 3 is asked. ecart_erreur_sql returns empty text only if the answer is a status
    // "erreur" error naming the missing table or column.
    const QString ecart = ecart_erreur_sql(serveur->requete("GET", cible(3)), QStringLiteral("erreur"),
                                           {colonne.isEmpty() ? table : colonne});
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
}

void TestEnergie::tronquer_data()
{
    QTest::addColumn<QDateTime>("dt");
    QTest::addColumn<int>("periode");
    QTest::addColumn<QDateTime>("attendu");

    const QDate jour(2026, 3, 14);
    // Every case uses the same date; only the time and period change.
    const auto utc = [&](int h, int m, int s, int ms = 0) { return QDateTime(jour, QTime(h, m, s, ms), Qt::UTC); };
    QTest::newRow("5 min") << utc(12, 37, 12, 250) << 0 << utc(12, 35, 0);
    QTest::newRow("5 min pile") << utc(12, 35, 0) << 0 << utc(12, 35, 0);
    QTest::newRow("5 min fin d'heure") << utc(12, 59, 59, 999) << 0 << utc(12, 55, 0);
    QTest::newRow("heure") << utc(12, 37, 12, 250) << 1 << utc(12, 0, 0);
    // 17:59:59 in period 2 falls in the 12:00 to 18:00 block.
    QTest::newRow("6 h") << utc(17, 59, 59) << 2 << utc(12, 0, 0);
    QTest::newRow("6 h minuit") << utc(5, 10, 0) << 2 << utc(0, 0, 0);
    QTest::newRow("6 h pile") << utc(18, 0, 0) << 2 << utc(18, 0, 0);
    QTest::newRow("jour") << utc(23, 59, 59, 999) << 3 << utc(0, 0, 0);
    // Any period code outside 0 to 3 truncates to midnight.
    QTest::newRow("autre code") << utc(13, 10, 0) << 7 << utc(0, 0, 0);
    // Its own wall clock, not UTC's: 01:20 at +05:30 is 19:50 UTC the day before.
    const QTimeZone inde(5 * 3600 + 1800);
    QTest::newRow("decalage propre") << QDateTime(jour, QTime(1, 20), inde) << 2 << QDateTime(jour, QTime(0, 0), inde);
}

void TestEnergie::tronquer()
{
    QFETCH(QDateTime, dt);
    QFETCH(int, periode);
    QFETCH(QDateTime, attendu);
    // tronquer_periode is called directly, without the server.
    const QDateTime obtenu = tronquer_periode(dt, periode);
    QCOMPARE(obtenu, attendu);
    // QDateTime equality compares instants only, so the offset is checked separately: the result
    // must keep the input's own offset.
    QCOMPARE(obtenu.offsetFromUtc(), dt.offsetFromUtc());
}

void TestEnergie::fenetres_data()
{
    QTest::addColumn<QString>("fuseau");     // null: no row
    QTest::addColumn<QString>("ete");        // null: no row
    QTest::addColumn<int>("periode");
    QTest::addColumn<qint64>("decalage");
    QTest::addColumn<int>("regroupement");

    // decalage is the expected offset: zone hours plus summer hours, in seconds. E.g. "5.5" and
    // "1" give 6.5 h = 23400. regroupement is 1 for periods 0 and 1, 21600 for period 2 and 86400
    // for period 3.
    QTest::newRow("2/0, 5 min") << QStringLiteral("2") << QStringLiteral("0") << 0 << qint64(7200) << 1;
    QTest::newRow("5.5/1, 5 min") << QStringLiteral("5.5") << QStringLiteral("1") << 0 << qint64(23400) << 1;
    QTest::newRow("5.5/1, heure") << QStringLiteral("5.5") << QStringLiteral("1") << 1 << qint64(23400) << 1;
    QTest::newRow("5.5/1, 6 h") << QStringLiteral("5.5") << QStringLiteral("1") << 2 << qint64(23400) << 21600;
    QTest::newRow("5.5/1, jour") << QStringLiteral("5.5") << QStringLiteral("1") << 3 << qint64(23400) << 86400;
    QTest::newRow("-3.5/0, heure") << QStringLiteral("-3.5") << QStringLiteral("0") << 1 << qint64(-12600) << 1;
    QTest::newRow("-3.5/0, jour") << QStringLiteral("-3.5") << QStringLiteral("0") << 3 << qint64(-12600) << 86400;
    // 3600.036 s and -3600.036 s: cut toward zero, not rounded down.
    QTest::newRow("fraction positive") << QStringLiteral("1.00001") << QStringLiteral("0") << 0 << qint64(3600) << 1;
    QTest::newRow("fraction negative") << QStringLiteral("-1.00001") << QStringLiteral("0") << 0 << qint64(-3600) << 1;
    // -0.36 s is cut to 0, not to -1.
    QTest::newRow("fraction negative sous une seconde")
        << QStringLiteral("-0.0001") << QStringLiteral("0") << 0 << qint64(0) << 1;
    QTest::newRow("sans lignes") << QString() << QString() << 1 << qint64(0) << 1;
    QTest::newRow("sans lignes, 6 h") << QString() << QString() << 2 << qint64(0) << 21600;
    // Summer time alone still counts: a missing zone row is 0 h.
    QTest::newRow("heure d'ete seule") << QString() << QStringLiteral("1") << 0 << qint64(3600) << 1;
    // An unreadable zone and a summer value of "1.5" both count as 0.
    QTest::newRow("valeurs illisibles") << QStringLiteral("deux") << QStringLiteral("1.5") << 0 << qint64(0) << 1;
    // A non-finite zone counts as 0 while the summer value -1 still applies, giving -3600.
    QTest::newRow("fuseau non fini") << QStringLiteral("inf") << QStringLiteral("-1") << 0 << qint64(-3600) << 1;
}

void TestEnergie::fenetres()
{
    QFETCH(QString, fuseau);
    QFETCH(QString, ete);
    QFETCH(int, periode);
    QFETCH(qint64, decalage);
    QFETCH(int, regroupement);

    // The configuration is written before the request; the next init clears it.
    VERIFIER_SQL(inserer_configuration(fuseau, ete));
    // Clock reads before and after the request bracket the server's own read. A step boundary may
    // fall between them, so either window is accepted.
    const qint64 avant = horloge_bdd();
    const ReponseHttp reponse = serveur->requete("GET", cible(periode));
    const qint64 apres = horloge_bdd();
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);

    const QJsonObject corps = reponse.json();
    const QString debut = corps.value(QStringLiteral("debug_debut")).toString();
    const QString fin = corps.value(QStringLiteral("debug_fin")).toString();
    bool trouvee = false;
    for (const qint64 instant : {avant, apres}) {
        const Fenetre fenetre = fenetre_attendue(instant, periode, decalage);
        trouvee = trouvee || (debut == texte_date(fenetre.debut) && fin == texte_date(fenetre.fin));
    }
    // On failure the message shows the window received and the clock before the request.
    QVERIFY2(trouvee, qPrintable(debut + QStringLiteral(" .. ") + fin + QStringLiteral(" at ") + texte_date(avant)));
    QCOMPARE(corps.value(QStringLiteral("debug_regroupement")).toInteger(), regroupement);
}

// Layout of a report with nothing to count (the window is read back).
void TestEnergie::rapport_vide()
{
    // Battery 2, period 2: there are no records, so both lists are empty and total_wh is 0.
    const ReponseHttp reponse = serveur->requete("GET", cible(2, 2));
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);
    const QJsonObject corps = reponse.json();
    // The exact bytes are compared: indented JSON with keys in alphabetical order, and the
    // integral total written without a decimal part. The two dates depend on the clock, so they
    // are copied from the answer.
    const QByteArray attendu = "{\n"
                               "    \"barres\": [\n"
                               "    ],\n"
                               "    \"comparatif\": [\n"
                               "    ],\n"
                               "    \"debug_debut\": \""
                               + corps.value(QStringLiteral("debug_debut")).toString().toUtf8()
                               + "\",\n"
                                 "    \"debug_fin\": \""
                               + corps.value(QStringLiteral("debug_fin")).toString().toUtf8()
                               + "\",\n"
                                 "    \"debug_regroupement\": 21600,\n"
                                 "    \"status\": \"ok\",\n"
                                 "    \"total_wh\": 0\n"
                                 "}\n";
    QCOMPARE(reponse.corps, attendu);
}

// Only the battery's circuits on modules of types 0, 1 and 4, only energy
// records of the period's type, only inside the window.
void TestEnergie::totaux_et_classement()
{
    Fenetre fenetre;
    // Period 1 with offset 0; milieu is half an hour before the end of the window.
    const ReponseHttp reponse = rapport_place(1, 0, [](Fenetre f) {
        const qint64 milieu = f.fin - 1800;
        return QList<Mesure>{
            {101, f.debut, 30},          // first second of the window: counted
            {101, milieu, 20},
            {102, milieu, 30},
            {103, milieu, 20},
            {104, milieu, 1000},         // ORVEL module
            {105, milieu, 1000},         // module of type 2
            {106, milieu, 1000},         // another battery's module
            {101, milieu, 1000, TYPE_CINQ_MINUTES},
            {101, milieu, 1000, TYPE_HORAIRE, ID_CIRC_COURANT},
            {102, f.debut - 1, 1000},    // before the window
            {103, f.fin + 1, 1000},      // the current, unfinished hour
        };
    }, fenetre);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, 200);

    // Builds one expected ranking entry.
    const auto classe = [](int id, double energie, double pourcentage, const char *nom, int consigne) {
        return QJsonObject{{QStringLiteral("id"), id},
                           {QStringLiteral("energie_wh"), energie},
                           {QStringLiteral("pourcentage"), pourcentage},
                           {QStringLiteral("nom"), QString::fromUtf8(nom)},
                           {QStringLiteral("consigne"), consigne}};
    };
    // 101 gets 30 + 20 = 50, 102 gets 30 and 103 gets 20, a total of 100 and therefore 50/30/20
    // percent. With regroupement 1, each record second is a bar: 30 at debut and 20 + 30 + 20 = 70
    // at milieu. The ranking order 101, 102, 103 is also descending energy.
    const QJsonObject attendu{
        {QStringLiteral("status"), QStringLiteral("ok")},
        {QStringLiteral("total_wh"), 100},
        {QStringLiteral("barres"), QJsonArray{barre(fenetre.debut, 3600, 30), barre(fenetre.fin - 1800, 3600, 70)}},
        {QStringLiteral("comparatif"),
         QJsonArray{classe(101, 50, 50, "Pompe", 1), classe(102, 30, 30, "Frigo", 0), classe(103, 20, 20, "Feux", 2)}},
        {QStringLiteral("debug_debut"), texte_date(fenetre.debut)},
        {QStringLiteral("debug_fin"), texte_date(fenetre.fin)},
        {QStringLiteral("debug_regroupement"), 1},
    };
    QCOMPARE(reponse.json(), attendu);
}

// A step without records has no bar: 21 hours of 24 give 21 bars, each the
// sum of the records stamped at its last second.
void TestEnergie::heures_manquantes()
{
    // These three hours get no records, leaving 21 filled hours.
    const QList<int> absentes{3, 10, 17};
    Fenetre fenetre;
    const ReponseHttp reponse = rapport_place(1, 0, [&](Fenetre f) {
        QList<Mesure> mesures;
        for (int heure = 0; heure < 24; ++heure) {
            if (absentes.contains(heure))
                continue;
            // Each record sits in the last second of its hour, so its bar runs exactly from the
            // start of that hour to the next.
            const qint64 date = f.debut + heure * 3600 + 3599;
            // Circuit 102 adds the hour number, so each bar is distinct: 5 + heure.
            mesures << Mesure{101, date, 5} << Mesure{102, date, double(heure)};
        }
        return mesures;
    }, fenetre);
    QCOMPARE(reponse.statut, 200);
    // The report must be for the window the rows were placed in; rapport_place may have run out of
    // attempts.
    QCOMPARE(reponse.json().value(QStringLiteral("debug_fin")).toString(), texte_date(fenetre.fin));

    QJsonArray attendues;
    for (int heure = 0; heure < 24; ++heure) {
        if (!absentes.contains(heure))
            attendues.append(barre(fenetre.debut + heure * 3600 + 3599, 3600, 5 + heure));
    }
    const QJsonArray barres = reponse.json().value(QStringLiteral("barres")).toArray();
    QCOMPARE(barres.size(), 21);
    QCOMPARE(barres, attendues);
    // Each bar covers exactly its hour.
    QCOMPARE(barres.first()[QStringLiteral("debut")].toInteger(), fenetre.debut * 1000);
    QCOMPARE(barres.last()[QStringLiteral("fin")].toInteger(), fenetre.fin * 1000);
}

void TestEnergie::deux_releves_un_pas_data()
{
    QTest::addColumn<int>("periode");
    QTest::addColumn<int>("typeMesure");

    QTest::newRow("5 min") << 0 << TYPE_CINQ_MINUTES;
    QTest::newRow("heure") << 1 << TYPE_HORAIRE;
}

// Within one step, every record second is its own bar of the full width.
void TestEnergie::deux_releves_un_pas()
{
    QFETCH(int, periode);
    QFETCH(int, typeMesure);

    // Step of the period: 300 s for period 0 and 3600 s for period 1.
    const qint64 largeur = PAS[periode];
    Fenetre fenetre;
    const ReponseHttp reponse = rapport_place(periode, 0, [&](Fenetre f) {
        // Start of the last step of the window; every record falls within that single step.
        const qint64 pas = f.fin - largeur;
        return QList<Mesure>{{101, pas + 10, 4, typeMesure},
                             {102, pas + 10, 1, typeMesure},
                             {101, pas + 70, 2, typeMesure},
                             // The other record type does not count.
                             {101, pas + 70, 100, typeMesure == TYPE_HORAIRE ? TYPE_CINQ_MINUTES : TYPE_HORAIRE}};
    }, fenetre);
    QCOMPARE(reponse.statut, 200);
    const QJsonObject corps = reponse.json();
    QCOMPARE(corps.value(QStringLiteral("debug_fin")).toString(), texte_date(fenetre.fin));
    const qint64 pas = fenetre.fin - largeur;
    // The two seconds are separate bars of the full step width, even though they overlap: 4 + 1 =
    // 5 at pas + 10 and 2 at pas + 70. The 100 of the other type is left out, so the total is 7.
    QCOMPARE(corps.value(QStringLiteral("barres")).toArray(),
             (QJsonArray{barre(pas + 10, largeur, 5), barre(pas + 70, largeur, 2)}));
    QCOMPARE(corps.value(QStringLiteral("total_wh")).toDouble(), 7.0);
}

void TestEnergie::groupes_depuis_debut_data()
{
    QTest::addColumn<int>("periode");
    QTest::newRow("6 h") << 2;
    QTest::newRow("jour") << 3;
}

// With a 6.5-hour offset the boat-local steps do not fall on UTC ones: the
// groups must start at the window start.
void TestEnergie::groupes_depuis_debut()
{
    QFETCH(int, periode);

    // "5.5" and "1" make the 23400 s offset passed to rapport_place below.
    VERIFIER_SQL(inserer_configuration(QStringLiteral("5.5"), QStringLiteral("1")));
    // For periods 2 and 3 the group equals the step: 21600 or 86400 seconds.
    const qint64 groupe = PAS[periode];
    Fenetre fenetre;
    const ReponseHttp reponse = rapport_place(periode, 23400, [&](Fenetre f) {
        // Groups start at debut: 1 and 2 share the first group, 4 alone opens the second, 8 and 16
        // share the third. Each group's bar ends after its last record.
        return QList<Mesure>{{101, f.debut, 1},
                             {102, f.debut + groupe - 1, 2},
                             {103, f.debut + groupe, 4},
                             {101, f.debut + 2 * groupe + 100, 8},
                             {102, f.debut + 2 * groupe + 200, 16}};
    }, fenetre);
    QCOMPARE(reponse.statut, 200);
    const QJsonObject corps = reponse.json();
    QCOMPARE(corps.value(QStringLiteral("debug_fin")).toString(), texte_date(fenetre.fin));
    QCOMPARE(corps.value(QStringLiteral("debug_regroupement")).toInteger(), groupe);
    // Bars for 1 + 2 = 3, then 4, then 8 + 16 = 24; the sum is 31.
    QCOMPARE(corps.value(QStringLiteral("barres")).toArray(),
             (QJsonArray{barre(fenetre.debut + groupe - 1, groupe, 3), barre(fenetre.debut + groupe, groupe, 4),
                         barre(fenetre.debut + 2 * groupe + 200, groupe, 24)}));
    QCOMPARE(corps.value(QStringLiteral("total_wh")).toDouble(), 31.0);
}

void TestEnergie::pourcentages_nuls_data()
{
    QTest::addColumn<double>("premier");
    QTest::addColumn<double>("second");

    QTest::newRow("somme nulle") << 5.0 << -5.0;
    QTest::newRow("somme negative") << -1.0 << -3.0;
}

void TestEnergie::pourcentages_nuls()
{
    QFETCH(double, premier);
    QFETCH(double, second);

    Fenetre fenetre;
    // Period 3; both records lie within the last two hours of the window.
    const ReponseHttp reponse = rapport_place(3, 0, [&](Fenetre f) {
        return QList<Mesure>{{101, f.fin - 3600, premier}, {102, f.fin - 7200, second}};
    }, fenetre);
    QCOMPARE(reponse.statut, 200);
    const QJsonArray comparatif = reponse.json().value(QStringLiteral("comparatif")).toArray();
    QCOMPARE(comparatif.size(), 2);
    // The signed energies come back unchanged. In both rows premier is the larger value and comes
    // first.
    QCOMPARE(comparatif[0][QStringLiteral("energie_wh")].toDouble(), premier);
    QCOMPARE(comparatif[1][QStringLiteral("energie_wh")].toDouble(), second);
    // When the sum is zero or negative, every percentage is 0 rather than a division result.
    for (const QJsonValue &ligne : comparatif)
        QCOMPARE(ligne[QStringLiteral("pourcentage")].toDouble(), 0.0);
}

void TestEnergie::fuseau_hote_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<int>("decalageHote");

    // Two zones far from UTC in opposite directions.
    QTest::newRow("+14 h") << QByteArray("Pacific/Kiritimati") << 14 * 3600;
    QTest::newRow("-11 h") << QByteArray("Pacific/Pago_Pago") << -11 * 3600;
}

// The report is the same on a host that does not run in UTC: window and bar
// instants stay UTC.
void TestEnergie::fuseau_hote()
{
    QFETCH(QByteArray, zone);
    QFETCH(int, decalageHote);

    // TZ is saved together with whether it was set, so the guard can restore an unset variable as
    // unset rather than empty.
    const QByteArray ancienneZone = qgetenv("TZ");
    const bool zoneDefinie = qEnvironmentVariableIsSet("TZ");
    const auto remise = qScopeGuard([&] {
        if (zoneDefinie)
            qputenv("TZ", ancienneZone);
        else
            qunsetenv("TZ");
    });
    qputenv("TZ", zone);
    // Confirms that the zone change took effect in this process; otherwise the test would pass
    // without proving anything.
    QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), decalageHote);

    // Zone 2 and summer 0 give the 7200 s offset passed to rapport_place.
    VERIFIER_SQL(inserer_configuration(QStringLiteral("2"), QStringLiteral("0")));
    Fenetre fenetre;
    const ReponseHttp reponse = rapport_place(1, 7200, [](Fenetre f) {
        // One record in the first minute of the window and one in its last second. The expected
        // bars below are built from UTC seconds only.
        return QList<Mesure>{{101, f.debut + 59, 3}, {102, f.fin - 1, 4}};
    }, fenetre);
    QCOMPARE(reponse.statut, 200);
    const QJsonObject corps = reponse.json();
    QCOMPARE(corps.value(QStringLiteral("debug_debut")).toString(), texte_date(fenetre.debut));
    QCOMPARE(corps.value(QStringLiteral("debug_fin")).toString(), texte_date(fenetre.fin));
    QCOMPARE(corps.value(QStringLiteral("barres")).toArray(),
             (QJsonArray{barre(fenetre.debut + 59, 3600, 3), barre(fenetre.fin - 1, 3600, 4)}));
}

QTEST_GUILESS_MAIN(TestEnergie)
#include "tst_energie.moc"
