// Circuit command: body refusals, the written values, the circuit key taken
// from the path, and the writes undone when a statement fails. Every write
// to TB_Circuits and TB_Systeme is recorded by triggers, in order, so a test
// sees what was written, how often, and that nothing was on a refusal.
#include "base_test.h"
#include "elements/commande.h"
#include "http_test.h"
#include "web/parametres.h"

#include <QtTest>

namespace {

// Expected message whenever the body is not a JSON object: the rows below give it for an empty
// body, plain text, truncated JSON, an array, a bare number and a bare string.
const QString MESSAGE_CORPS = QStringLiteral("corps de requête JSON invalide");
// Expected message for a JSON object holding neither recognised key; names match exactly, so
// "Consigne" with a capital does not count, and "old_consigne" alone does not either.
const QString MESSAGE_AUCUN = QStringLiteral("aucun champ reconnu (attendu : consigne, validation_cdes_events)");
// Expected 404 message for a path key that names no row of TB_Circuits.
const QString MESSAGE_INTROUVABLE = QStringLiteral("circuit introuvable");

QString message_invalide(const char *cle)
{
    // Builds the refusal for one field, naming it between quotes: message_invalide("old_consigne")
    // gives "valeur invalide pour 'old_consigne' (nombre entier attendu)".
    return QStringLiteral("valeur invalide pour '%1' (nombre entier attendu)").arg(QLatin1StringView(cle));
}

// Every circuit and the synchronisation request, as they stand.
QString etat_base()
{
    // Each circuit becomes "key new old validation", joined by "; " in key order, then " | " and
    // the Synchro value. After init the text starts "-3 55 44 7; 7 55 44 7; 12 55 44 7". Two equal
    // snapshots show that a request changed no stored value.
    return base_test::valeur(QStringLiteral(
               "SELECT CONCAT(GROUP_CONCAT(CONCAT_WS(' ', Cle_primaire, New_consigne, Old_consigne, "
               "Validation_cdes_events) ORDER BY Cle_primaire SEPARATOR '; '), ' | ', "
               "(SELECT Valeur FROM TB_Systeme WHERE Nom='Synchro')) FROM TB_Circuits"))
        .toString();
}

// The journal expected when a request must write nothing. It is an empty list, so a refusal that
// wrote even once fails the comparison.
const QStringList AUCUNE_ECRITURE;

} // namespace

// init() resets the tables before each slot and before each data row, so no row sees another row's
// writes.
class TestCommande : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void corps_data();
    void corps();
    void cle_du_chemin_data();
    void cle_du_chemin();
    void lecture_cle_data();
    void lecture_cle();
    void ecriture_refusee_tout_annule();
    void base_injoignable();

private:
    // Created in initTestCase once the database is prepared, and shared by every slot; a port of 0
    // means it did not start.
    std::unique_ptr<ServeurTest> serveur;
};

void TestCommande::initTestCase()
{
    // Prepares the test database under this name; an empty text means success, and anything else
    // is the reason QVERIFY2 prints.
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_commande"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    // Sets up the write journal that base_test::ecritures() reads back; if this fails, the whole
    // test case stops here.
    const QString journal = base_test::creer_journal_ecritures();
    QVERIFY2(journal.isEmpty(), qPrintable(journal));
    // The HTTP server is created only after the database is ready, so its first request finds the
    // tables and the journal in place.
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
}

void TestCommande::init()
{
    // Runs before every slot and every data row: the tables and the journal are emptied, then the
    // same four circuits are inserted, each with 55, 44 and 7.
    const QString erreur = base_test::vider_tables();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    const QString journal = base_test::vider_journal_ecritures();
    QVERIFY2(journal.isEmpty(), qPrintable(journal));
    // 1215752191 is what the router's int capture makes of 99999999999.
    VERIFIER_SQL(QStringLiteral(
        "INSERT INTO TB_Circuits (Cle_primaire, Nom, New_consigne, Old_consigne, Validation_cdes_events) VALUES "
        "(12, 'Feux de pont', 55, 44, 7), (7, 'Pompe de cale', 55, 44, 7), (-3, 'Essai', 55, 44, 7), "
        "(1215752191, 'Leurre', 55, 44, 7)"));
}

// Each row gives a body, the expected status, the expected message and the expected journal; every
// row is sent to circuit 12.
void TestCommande::corps_data()
{
    QTest::addColumn<QByteArray>("corps");
    QTest::addColumn<int>("statut");
    QTest::addColumn<QString>("message");      // empty: the "ok" answer
    QTest::addColumn<QStringList>("attendu");  // writes, in order

    // A copy of the empty journal, kept short for the many refusal rows.
    const QStringList rien = AUCUNE_ECRITURE;
    const QString synchro = QStringLiteral("Synchro=1");
    // Expected journal of a one-update success: the circuit row as "circuit key new old
    // validation", then the synchronisation request raised to 1.
    auto ecrit = [&](const char *circuit) { return QStringList{QString::fromLatin1(circuit), synchro}; };

    // The six rows up to "objet vide" are bodies that are not a JSON object; each gets 400 with
    // MESSAGE_CORPS and writes nothing.
    QTest::newRow("vide") << QByteArray() << 400 << MESSAGE_CORPS << rien;
    QTest::newRow("pas du JSON") << QByteArray("consigne=40") << 400 << MESSAGE_CORPS << rien;
    QTest::newRow("JSON tronque") << QByteArray("{\"consigne\": 40") << 400 << MESSAGE_CORPS << rien;
    QTest::newRow("tableau") << QByteArray("[{\"consigne\": 40}]") << 400 << MESSAGE_CORPS << rien;
    QTest::newRow("valeur seule") << QByteArray("40") << 400 << MESSAGE_CORPS << rien;
    QTest::newRow("texte seul") << QByteArray("\"consigne\"") << 400 << MESSAGE_CORPS << rien;
    // An empty object is valid JSON but holds no recognised key, so it is refused with
    // MESSAGE_AUCUN rather than MESSAGE_CORPS.
    QTest::newRow("objet vide") << QByteArray("{}") << 400 << MESSAGE_AUCUN << rien;
    QTest::newRow("autres cles") << QByteArray("{\"Consigne\": 40, \"mode\": 1}") << 400 << MESSAGE_AUCUN << rien;
    // "old_consigne" is not a recognised key by itself; it only counts beside "consigne".
    QTest::newRow("old_consigne seule") << QByteArray("{\"old_consigne\": 40}") << 400 << MESSAGE_AUCUN << rien;
    // Because old_consigne alone is not looked at, its bad value "x" gives MESSAGE_AUCUN and not a
    // value error: the no-field check comes before any value is read.
    QTest::newRow("aucun champ avant valeur") << QByteArray("{\"old_consigne\": \"x\"}") << 400 << MESSAGE_AUCUN << rien;

    // Values that are not an integer within int range: non-numbers, one past each end of int, a
    // huge double, and 2147483646.5, which is in range but not whole.
    const QList<std::pair<const char *, const char *>> mauvaises = {
        {"fraction", "42.5"}, {"texte", "\"42\""}, {"vrai", "true"}, {"faux", "false"}, {"null", "null"},
        {"au-dela de int", "2147483648"}, {"en deca de int", "-2147483649"}, {"grand", "1e300"},
        {"tableau", "[42]"}, {"objet", "{\"v\": 42}"}, {"fraction minime", "2147483646.5"}};
    // Each value yields four rows, so eleven values give forty-four: bad consigne, bad
    // old_consigne beside a good consigne, bad validation, and bad validation beside a good
    // consigne.
    for (const auto &[nom, valeur] : mauvaises) {
        const QByteArray v(valeur);
        QTest::addRow("consigne %s", nom) << "{\"consigne\": " + v + "}" << 400 << message_invalide("consigne") << rien;
        QTest::addRow("old_consigne %s", nom) << "{\"consigne\": 40, \"old_consigne\": " + v + "}" << 400
                                              << message_invalide("old_consigne") << rien;
        QTest::addRow("validation %s", nom) << "{\"validation_cdes_events\": " + v + "}" << 400
                                            << message_invalide("validation_cdes_events") << rien;
        // A bad value refuses the whole body, the good fields beside it too.
        QTest::addRow("validation %s avec consigne", nom)
            << "{\"consigne\": 40, \"validation_cdes_events\": " + v + "}" << 400
            << message_invalide("validation_cdes_events") << rien;
    }
    // All three values are bad, and the message names consigne although it comes last in the text.
    // The fields are therefore checked in a fixed order, not in body order.
    QTest::newRow("premiere cle fautive: consigne")
        << QByteArray("{\"validation_cdes_events\": \"x\", \"old_consigne\": \"y\", \"consigne\": \"z\"}") << 400
        << message_invalide("consigne") << rien;
    // With consigne valid, old_consigne is reported before validation_cdes_events, so the fixed
    // order is consigne, old_consigne, validation_cdes_events.
    QTest::newRow("premiere cle fautive: old_consigne")
        << QByteArray("{\"validation_cdes_events\": \"x\", \"old_consigne\": \"y\", \"consigne\": 1}") << 400
        << message_invalide("old_consigne") << rien;

    // Only the set-point changes: the old set-point 44 and the validation 7 from init stay, then
    // the request is raised with Synchro=1.
    QTest::newRow("consigne 40") << QByteArray("{\"consigne\": 40}") << 200 << QString() << ecrit("circuit 12 40 44 7");
    // The set-point is clamped to 0..100 before it is written: 150 is stored as 100, and -20 in
    // the next row as 0.
    QTest::newRow("limite haute") << QByteArray("{\"consigne\": 150}") << 200 << QString() << ecrit("circuit 12 100 44 7");
    QTest::newRow("limite basse") << QByteArray("{\"consigne\": -20}") << 200 << QString() << ecrit("circuit 12 0 44 7");
    // The clamp also holds at the ends of int: 2147483647 gives 100, and in the next row
    // -2147483648 gives 0.
    QTest::newRow("int max") << QByteArray("{\"consigne\": 2147483647}") << 200 << QString() << ecrit("circuit 12 100 44 7");
    QTest::newRow("int min") << QByteArray("{\"consigne\": -2147483648}") << 200 << QString() << ecrit("circuit 12 0 44 7");
    // 4.0e1 is the whole number 40 in exponent form. It is accepted, so the check is on the value
    // and not on how the number is spelt.
    QTest::newRow("nombre entier ecrit 4.0e1") << QByteArray("{\"consigne\": 4.0e1}") << 200 << QString()
                                               << ecrit("circuit 12 40 44 7");
    // old_consigne is written unclamped: 140 stays 140, and in the next row int's minimum is
    // stored as it is.
    QTest::newRow("old_consigne non limitee") << QByteArray("{\"consigne\": 40, \"old_consigne\": 140}") << 200
                                              << QString() << ecrit("circuit 12 40 140 7");
    QTest::newRow("old_consigne negative") << QByteArray("{\"old_consigne\": -2147483648, \"consigne\": 0}") << 200
                                           << QString() << ecrit("circuit 12 0 -2147483648 7");
    // Validation is stored as 0 or 1: 5 and -1 both become 1, and 0 stays 0.
    QTest::newRow("validation 5") << QByteArray("{\"validation_cdes_events\": 5}") << 200 << QString()
                                  << ecrit("circuit 12 55 44 1");
    QTest::newRow("validation -1") << QByteArray("{\"validation_cdes_events\": -1}") << 200 << QString()
                                   << ecrit("circuit 12 55 44 1");
    QTest::newRow("validation 0") << QByteArray("{\"validation_cdes_events\": 0}") << 200 << QString()
                                  << ecrit("circuit 12 55 44 0");
    // "old_consigne" is not looked at without "consigne", even when bad.
    QTest::newRow("validation, old_consigne ignoree")
        << QByteArray("{\"validation_cdes_events\": 1, \"old_consigne\": \"x\"}") << 200 << QString()
        << ecrit("circuit 12 55 44 1");
    // With both fields, the set-point update (30 and 20) comes first, then the validation update,
    // and a single Synchro=1 closes them. The unknown key "autre" is ignored.
    QTest::newRow("les deux: consigne, puis validation, puis une synchro")
        << QByteArray("{\"validation_cdes_events\": 1, \"consigne\": 30, \"old_consigne\": 20, \"autre\": [1]}")
        << 200 << QString()
        << QStringList{QStringLiteral("circuit 12 30 20 7"), QStringLiteral("circuit 12 30 20 1"), synchro};
}

void TestCommande::corps()
{
    QFETCH(QByteArray, corps);
    QFETCH(int, statut);
    QFETCH(QString, message);
    QFETCH(QStringList, attendu);

    // Snapshot taken before the request, to show below that a refused body changed nothing.
    const QString avant = etat_base();
    const ReponseHttp reponse = serveur->requete("PATCH", "/elements/circuit/12", corps);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, statut);
    // Every answer, refused or not, must carry this header.
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    if (message.isEmpty()) {
        // On success the body is compared byte for byte, indentation and final newline included,
        // not just as JSON.
        QCOMPARE(reponse.corps, QByteArray("{\n    \"status\": \"ok\"\n}\n"));
    } else {
        QCOMPARE(reponse.json(), (QJsonObject{{QStringLiteral("status"), QStringLiteral("erreur")},
                                              {QStringLiteral("message"), message}}));
        // A refusal leaves every circuit and the Synchro value as they were.
        QCOMPARE(etat_base(), avant);
    }
    // Checked on both paths. On a refusal attendu is the empty list, so no write at all may be
    // recorded.
    QCOMPARE(base_test::ecritures(), attendu);

    // The function the handler reads the body with agrees on its own.
    const Resultat<CommandeCircuit> lecture = lire_commande_circuit(corps);
    // Resultat's ! is true on failure, so the reader must fail on exactly the rows that expect a
    // message, and with that same message.
    QCOMPARE(!lecture, !message.isEmpty());
    if (!message.isEmpty())
        QCOMPARE(lecture.echec(), message);
}

void TestCommande::cle_du_chemin_data()
{
    QTest::addColumn<QByteArray>("cle");
    QTest::addColumn<QByteArray>("corps");
    QTest::addColumn<int>("statut");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("attendu");

    // Most rows use the same valid body, so only the key decides the outcome.
    const QByteArray consigne("{\"consigne\": 40}");
    // Keys 99 and, in the next row, 0 name none of the four rows that init inserts.
    QTest::newRow("inconnue") << QByteArray("99") << consigne << 404 << MESSAGE_INTROUVABLE << AUCUNE_ECRITURE;
    QTest::newRow("zero") << QByteArray("0") << consigne << 404 << MESSAGE_INTROUVABLE << AUCUNE_ECRITURE;
    // The router's int capture would have made these circuit 1215752191.
    QTest::newRow("au-dela de 32 bits") << QByteArray("99999999999") << consigne << 404 << MESSAGE_INTROUVABLE
                                        << AUCUNE_ECRITURE;
    // A sign plus eleven digits is still refused rather than wrapped. 99999999999 − 23 ×
    // 4294967296 = 1215752191, the decoy row from init, and AUCUNE_ECRITURE proves that row
    // untouched.
    QTest::newRow("au-dela de 32 bits, signe") << QByteArray("+99999999999") << consigne << 404
                                               << MESSAGE_INTROUVABLE << AUCUNE_ECRITURE;
    // One past int max is refused as not found instead of being read as some other int.
    QTest::newRow("int max + 1") << QByteArray("2147483648") << consigne << 404 << MESSAGE_INTROUVABLE
                                 << AUCUNE_ECRITURE;
    // A thirty-digit key, beyond even 64 bits, is also simply not found.
    QTest::newRow("au-dela de 64 bits") << QByteArray("123456789012345678901234567890") << consigne << 404
                                        << MESSAGE_INTROUVABLE << AUCUNE_ECRITURE;
    // The decoy's own key reaches it, so the 404s above come from refusing the long keys, not from
    // the row being unreachable.
    QTest::newRow("la cle qu'il aurait fallu") << QByteArray("1215752191") << consigne << 200 << QString()
                                               << QStringList{QStringLiteral("circuit 1215752191 40 44 7"),
                                                              QStringLiteral("Synchro=1")};
    // A leading plus and, two rows below, leading zeros are both read as circuit 7.
    QTest::newRow("+7") << QByteArray("+7") << consigne << 200 << QString()
                        << QStringList{QStringLiteral("circuit 7 40 44 7"), QStringLiteral("Synchro=1")};
    // A negative key reaches circuit -3; the body sets only validation, so its set-points stay 55
    // and 44.
    QTest::newRow("-3") << QByteArray("-3") << QByteArray("{\"validation_cdes_events\": 0}") << 200 << QString()
                        << QStringList{QStringLiteral("circuit -3 55 44 0"), QStringLiteral("Synchro=1")};
    QTest::newRow("007") << QByteArray("007") << consigne << 200 << QString()
                         << QStringList{QStringLiteral("circuit 7 40 44 7"), QStringLiteral("Synchro=1")};
    // The body is judged before the key.
    QTest::newRow("inconnue, corps invalide") << QByteArray("99") << QByteArray("[]") << 400 << MESSAGE_CORPS
                                              << AUCUNE_ECRITURE;
    // A key beyond int with a bad consigne gives the value refusal. As with the body refusal in
    // the row above, the body is judged before the key.
    QTest::newRow("inconnue, valeur invalide") << QByteArray("99999999999") << QByteArray("{\"consigne\": null}")
                                               << 400 << message_invalide("consigne") << AUCUNE_ECRITURE;
}

void TestCommande::cle_du_chemin()
{
    QFETCH(QByteArray, cle);
    QFETCH(QByteArray, corps);
    QFETCH(int, statut);
    QFETCH(QString, message);
    QFETCH(QStringList, attendu);

    // The key is added to the path as raw bytes, so the router and lire_cle_circuit see exactly
    // these characters.
    const ReponseHttp reponse = serveur->requete("PATCH", "/elements/circuit/" + cle, corps);
    QVERIFY(reponse.recue);
    QCOMPARE(reponse.statut, statut);
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    // Here the success body is compared as parsed JSON; its byte-level form is already checked in
    // corps().
    if (message.isEmpty())
        QCOMPARE(reponse.json(), (QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}}));
    else
        QCOMPARE(reponse.json(), (QJsonObject{{QStringLiteral("status"), QStringLiteral("erreur")},
                                              {QStringLiteral("message"), message}}));
    QCOMPARE(base_test::ecritures(), attendu);
}

// The key's reading on its own: the router lets only signed digit runs
// through, but the reading must not depend on it.
void TestCommande::lecture_cle_data()
{
    // Each row gives the text read as a key and the key expected from it.
    QTest::addColumn<QString>("cle");
    QTest::addColumn<int>("attendu"); // -1: refused

    QTest::newRow("7") << QStringLiteral("7") << 7;
    QTest::newRow("+7") << QStringLiteral("+7") << 7;
    QTest::newRow("int max") << QStringLiteral("2147483647") << 2147483647;
    QTest::newRow("int max + 1") << QStringLiteral("2147483648") << -1;
    // "0x10" is refused: only decimal digits with an optional sign are read.
    QTest::newRow("hexadecimal") << QStringLiteral("0x10") << -1;
    // QString::toInt stops at a NUL character and reads these as 2.
    QTest::newRow("NUL final") << QString::fromUtf16(u"2\0", 2) << -1;
    // The NUL lies inside the string's length, so the whole string must be judged, not just the
    // part before it.
    QTest::newRow("NUL puis texte") << QString::fromUtf16(u"2\0abc", 5) << -1;
}

void TestCommande::lecture_cle()
{
    QFETCH(QString, cle);
    QFETCH(int, attendu);

    // An empty optional is a refusal; otherwise it holds the key.
    const std::optional<int> lue = lire_cle_circuit(cle);
    // The -1 marker works only because no row here expects a negative key.
    if (attendu < 0)
        QVERIFY2(!lue, qPrintable(QString::number(lue.value_or(0))));
    else
        QCOMPARE(lue, std::optional<int>(attendu));
}

void TestCommande::ecriture_refusee_tout_annule()
{
    // An account that may change circuits but not raise the synchronisation
    // request: the set-point and validation written before must not stay.
    const QString compte = QStringLiteral("tidewell_commande_sans_synchro");
    // This account can update TB_Circuits but only read TB_Systeme. The circuit updates therefore
    // succeed, and the Synchro update that follows them fails.
    QString erreur = base_test::creer_compte(compte, {{QStringLiteral("SELECT, UPDATE"), QStringLiteral("TB_Circuits")},
                                                      {QStringLiteral("SELECT"), QStringLiteral("TB_Systeme")}});
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    // From here the service's connection uses the restricted account.
    erreur = base_test::connecter_service(compte);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));

    const QString avant = etat_base();
    const ReponseHttp reponse = serveur->requete("PATCH", "/elements/circuit/12",
                                                 "{\"consigne\": 40, \"old_consigne\": 10, \"validation_cdes_events\": 0}");
    // With no argument, the service goes back to its own account. This happens before any check
    // that could end the slot early and leave later slots on the restricted account.
    const QString retour = base_test::connecter_service();
    QVERIFY2(retour.isEmpty(), qPrintable(retour));

    // An empty text means the answer is the expected error, naming UPDATE and TB_Systeme.
    const QString ecart = ecart_erreur_sql(reponse, QStringLiteral("erreur"),
                                           {QStringLiteral("UPDATE"), QStringLiteral("TB_Systeme")});
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
    // The circuit's new set-point and validation, written before the refused update, were undone
    // together with it.
    QCOMPARE(etat_base(), avant);
    // The journal does not keep the undone circuit writes either.
    QCOMPARE(base_test::ecritures(), AUCUNE_ECRITURE);

    // The service's own account then writes the same command normally.
    const ReponseHttp ensuite = serveur->requete("PATCH", "/elements/circuit/12", "{\"consigne\": 40}");
    // The same key and set-point with the service's own account: both writes happen.
    QCOMPARE(ensuite.statut, 200);
    QCOMPARE(base_test::ecritures(), (QStringList{QStringLiteral("circuit 12 40 44 7"), QStringLiteral("Synchro=1")}));
}

void TestCommande::base_injoignable()
{
    // As with a stopped server: the re-opening fails, then every statement.
    const QString avant = etat_base();
    // While coupee lives, the service cannot reach the database; reconnecter() ends that.
    base_test::ConnexionCoupee coupee;
    const ReponseHttp reponse = serveur->requete("PATCH", "/elements/circuit/12", "{\"consigne\": 40}");
    // Reconnected before the checks, so a failed check does not leave the service cut off for
    // later slots.
    const QString retour = coupee.reconnecter();
    QVERIFY2(retour.isEmpty(), qPrintable(retour));

    // The answer is an error whose text mentions "connect".
    const QString ecart = ecart_erreur_sql(reponse, QStringLiteral("erreur"), {QStringLiteral("connect")});
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
    // No value changed and, below, no write was recorded.
    QCOMPARE(etat_base(), avant);
    QCOMPARE(base_test::ecritures(), AUCUNE_ECRITURE);
}

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestCommande)
#include "tst_commande.moc"
