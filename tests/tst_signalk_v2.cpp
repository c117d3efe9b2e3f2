// The Signal K v2 APIs on a server of this program's own: the features
// list, the installation's alarm events as v2 notifications (their stable
// ids, acknowledging and silencing in memory, logged, reset when the alarm
// clears, and the same value on the stream), and the history at the model's
// paths in SI units, with its refusals and against "/mesures" for the same
// battery and week.
#include "acces/jetons.h"
#include "base_test.h"
#include "http_test.h"
#include "jetons_test.h"
#include "signalk/modele.h"
#include "signalk/notifications.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sys/stat.h>

namespace {

// Stream period handed to the server in initTestCase; the stream case waits up to 10 s for its
// updates, which is many periods of 200 ms.
constexpr int PERIODE_MS = 200;
// Given to configurer_signalk_test and expected back in every "context" the server returns.
const QString UUID = QStringLiteral("urn:mrn:signalk:uuid:5a1f2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b");
// The context expected in notifications and history bodies, and the only entry expected from
// history/contexts when the range holds rows.
const QString CONTEXTE = QStringLiteral("vessels.") + UUID;

// Tank 2 is named, tank 3 is not; sensor 1 is mapped in Celsius, sensor 2
// keeps a unit without SI conversion.
const QByteArray CARTE = "reservoir 2 fuel\ncapteur 1 environment.inside.temperature\n";

// Two batteries, a circuit, two tanks, two sensors, and alarm events: raised,
// back to normal, not an alarm, no longer valid.
const QStringList BATEAU = {
    QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES "
                   "(1, 'Batt_tension', 'V', 0), (2, 'Batt_temperature', '°C', 2), (3, 'Batt_soc', '%', 0), "
                   "(4, 'Res_niveau', '%', 0), (5, 'T_INT', '°C', 2), (6, 'BRUT', 'xyz', 0), "
                   "(7, 'Circ_tension', 'V', 0), (8, 'Circ_courant', 'A', 0)"),
    QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Nom, Tension) VALUES (1, 'Service', 12.9), "
                   "(2, 'Moteur', 12.7)"),
    QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, Mode_commande, Consigne) VALUES (1, 'Salon', 1, 0)"),
    QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, Nom, Niveau) VALUES (2, 'Gasoil', 50), (3, 'Eau', 20)"),
    QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Variable, Valeur) VALUES "
                   "(1, 'Cabine', 5, 19), (2, 'Compteur', 6, 7)"),
    QStringLiteral("INSERT INTO TB_Events (Cle_primaire, Nom, Validite, Alarme_source, Etat_test) VALUES "
                   "(1, 'Eau dans la cale', 1, 1, 1), (2, 'Quai', 1, 1, 0), (3, 'Minuterie', 1, 0, 1), "
                   "(4, 'Ancienne', 0, 1, 1)"),
};

// The database's clock, epoch seconds.
qint64 maintenant()
{
    // The history ranges are built from this value, and rows are written with FROM_UNIXTIME and
    // NOW(), so the test takes its time from the same clock the rows use.
    return base_test::valeur(QStringLiteral("SELECT UNIX_TIMESTAMP()")).toLongLong();
}

// Formats epoch seconds in UTC with the same horodatage_signalk the responses use, so it serves
// both for the from/to query values and for the bucket starts expected in "data".
QString iso(qint64 secondes)
{
    return horodatage_signalk(QDateTime::fromSecsSinceEpoch(secondes, Qt::UTC));
}

// Measurement rows (seconds, value) of one element and variable, in order.
QString inserer_mesures(const QString &table, int id, int idVariable, const QList<std::pair<qint64, double>> &lignes)
{
    // Builds a single multi-row INSERT and returns executer's error text, empty on success; 'g'
    // with 17 significant digits prints each double so that it reads back as the same value, e.g.
    // 12.55 or 87.5.
    QStringList valeurs;
    for (const auto &[s, v] : lignes)
        valeurs << QStringLiteral("(%1, %2, FROM_UNIXTIME(%3), %4)").arg(id).arg(idVariable).arg(s).arg(v, 0, 'g', 17);
    return base_test::executer(QStringLiteral("INSERT INTO %1 (ID, ID_Variable, Date, Valeur) VALUES ").arg(table)
                               + valeurs.join(QLatin1Char(',')));
}

// A body that is not an array becomes an object, so text that fails to parse gives an empty object
// rather than a null value.
QJsonValue json(const QByteArray &texte)
{
    const QJsonDocument document = QJsonDocument::fromJson(texte);
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// Numbers compared to the nanounit, the rest exactly.
bool egaux(const QJsonValue &a, const QJsonValue &b)
{
    // Tolerance is relative to the expected value b, floored at 1: for 293.15 it allows 2.9315e-7,
    // and for 0.875 it allows 1e-9.
    if (a.isDouble() && b.isDouble())
        return std::abs(a.toDouble() - b.toDouble()) <= 1e-9 * std::max(1.0, std::abs(b.toDouble()));
    // Arrays match element by element, recursively, so the rows of "data" and the cells inside
    // them are compared with the same tolerance.
    if (a.isArray() && b.isArray()) {
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!egaux(x[i], y[i]))
                return false;
        }
        return true;
    }
    // Strings, nulls and objects must be equal exactly; an expected null cell therefore fails
    // against any number.
    return a == b;
}

// Wraps the value in a one-element array so that a scalar also serializes as a JSON document; used
// only in failure messages.
QString texte(const QJsonValue &valeur)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{valeur}).toJson(QJsonDocument::Compact));
}

} // namespace

// Data-driven slots run once per row; init restores the BATEAU fixture before every row, and the
// single server is shared by all cases.
class TestSignalKV2 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void fonctions_data();
    void fonctions();
    void liste_des_notifications();
    void actions_data();
    void actions();
    void acquittement_oublie_quand_l_alarme_cesse();
    void nouvelle_occurrence_data();
    void nouvelle_occurrence();
    void notification_sur_le_flux();
    void actions_sous_jeton();
    void valeurs_data();
    void valeurs();
    void refus_historique_data();
    void refus_historique();
    void chemins_et_contextes();
    void semaine_comme_mesures();

private:
    // Built once in initTestCase; acknowledgements and silences live in this server's memory and
    // carry over between cases unless init makes the alarms read normal.
    std::unique_ptr<ServeurTest> serveur;
    // Holds the Signal K configuration written by configurer_signalk_test. It is a member so the
    // configuration exists for as long as the server does.
    QTemporaryDir dossier;
    // Midnight UTC two days ago or more on the database's clock: the rows of
    // the history cases are placed from it, on buckets of one or two hours.
    qint64 base = 0;
};

void TestSignalKV2::initTestCase()
{
    // Prepares the test database under that name; a non-empty return is the error text.
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_signalk_v2"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    // Writes CARTE and the UUID into the temporary directory. The tank and sensor paths expected
    // below depend on that mapping.
    const QString signalk = base_test::configurer_signalk_test(dossier, CARTE, UUID);
    QVERIFY2(signalk.isEmpty(), qPrintable(signalk));
    ReglagesFlux flux;
    flux.periode = std::chrono::milliseconds(PERIODE_MS);
    // The server is started after the configuration is written, with the short stream period.
    serveur = std::make_unique<ServeurTest>(flux);
    // Integer division floors to midnight UTC after going back two days. For example, a clock of
    // 300000 s gives 300000 - 172800 = 127200, and 127200 / 86400 * 86400 = 86400. Base is
    // therefore between two and three days back, so base + 7200 is always in the past.
    base = (maintenant() - 2 * 86400) / 86400 * 86400;
}

void TestSignalKV2::init()
{
    // Rewrites the installation rows, which undoes any Etat_test changes made by the previous
    // case.
    const QString erreur = base_test::remplir_tables(BATEAU);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    // What a case acknowledged is forgotten once its alarms read normal.
    QVERIFY(base_test::executer(QStringLiteral("UPDATE TB_Events SET Etat_test=0")).isEmpty());
    // This read must come between the two updates. It is the read in which the server sees every
    // alarm normal, and so forgets its acknowledgements and silences.
    QCOMPARE(serveur->requete("GET", "/signalk/v2/api/notifications").statut, 200);
    // Restores the raised events to those of BATEAU: 1, 3 and 4 raised, 2 normal.
    QVERIFY(base_test::executer(QStringLiteral("UPDATE TB_Events SET Etat_test=1 WHERE Cle_primaire IN (1, 3, 4)"))
                .isEmpty());
}

// Stops the server while the temporary directory still exists. Members are destroyed in reverse
// order of declaration, so dossier, declared after serveur, would otherwise be destroyed first.
void TestSignalKV2::cleanupTestCase()
{
    serveur.reset();
}

// Each row pairs a features target with the exact body expected from it.
void TestSignalKV2::fonctions_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QByteArray>("corps");

    // Both APIs listed, with no plugins; this is what an unfiltered or enabled request returns.
    const QByteArray toutes = R"({"apis":["notifications","history"],"plugins":[]})";
    QTest::newRow("sans filtre") << QByteArray("/signalk/v2/features") << toutes;
    QTest::newRow("enabled=1, comme KIP") << QByteArray("/signalk/v2/features?enabled=1") << toutes;
    QTest::newRow("enabled=true") << QByteArray("/signalk/v2/features?enabled=true") << toutes;
    // A false filter, given as 0 or as false, empties the API list but keeps the plugins key.
    QTest::newRow("enabled=0") << QByteArray("/signalk/v2/features?enabled=0")
                               << QByteArray(R"({"apis":[],"plugins":[]})");
    QTest::newRow("enabled=false") << QByteArray("/signalk/v2/features?enabled=false")
                                   << QByteArray(R"({"apis":[],"plugins":[]})");
}

// The body is compared byte for byte, so the key order and the compact spacing are part of what is
// checked.
void TestSignalKV2::fonctions()
{
    QFETCH(QByteArray, cible);
    QFETCH(QByteArray, corps);
    const ReponseHttp reponse = serveur->requete("GET", cible);
    QCOMPARE(reponse.statut, 200);
    // The Content-Type must be exactly application/json, with no charset suffix.
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("application/json"));
    QCOMPARE(reponse.corps, corps);
}

void TestSignalKV2::liste_des_notifications()
{
    const ReponseHttp reponse = serveur->requete("GET", "/signalk/v2/api/notifications");
    QCOMPARE(reponse.statut, 200);
    const QJsonObject liste = reponse.json();
    // Alarm events only, valid ones, raised or not; keyed by their id.
    QCOMPARE(liste.keys().size(), 2);
    // Builds the expected entry. A raised alarm asks for visual and sound, while a normal one has
    // no methods. Neither starts acknowledged or silenced, and canClear is always false here.
    const auto attendu = [](int cle, const QString &nom, bool levee) {
        const QJsonArray methodes = levee ? QJsonArray{QStringLiteral("visual"), QStringLiteral("sound")} : QJsonArray{};
        return QJsonObject{
            {QStringLiteral("context"), CONTEXTE},
            {QStringLiteral("path"), QStringLiteral("notifications.tidewell.%1").arg(cle)},
            {QStringLiteral("value"),
             QJsonObject{{QStringLiteral("state"), levee ? QStringLiteral("alarm") : QStringLiteral("normal")},
                         {QStringLiteral("method"), methodes},
                         {QStringLiteral("message"), nom},
                         {QStringLiteral("id"), id_notification(cle)},
                         {QStringLiteral("status"),
                          QJsonObject{{QStringLiteral("silenced"), false},
                                      {QStringLiteral("acknowledged"), false},
                                      {QStringLiteral("canSilence"), true},
                                      {QStringLiteral("canAcknowledge"), true},
                                      {QStringLiteral("canClear"), false}}}}}};
    };
    // Event 1 is raised in the fixture, so its state is alarm with both methods.
    QCOMPARE(liste.value(id_notification(1)).toObject(), attendu(1, QStringLiteral("Eau dans la cale"), true));
    // Event 2 is valid but not raised, so it is listed with state normal and an empty method list.
    QCOMPARE(liste.value(id_notification(2)).toObject(), attendu(2, QStringLiteral("Quai"), false));

    // An id is a version 4 UUID, the same at every read, and one per event.
    const QRegularExpression v4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QVERIFY2(v4.match(id_notification(1)).hasMatch(), qPrintable(id_notification(1)));
    // A second read gives the same whole object, so ids and status do not change between reads.
    QCOMPARE(serveur->requete("GET", "/signalk/v2/api/notifications").json(), liste);
    QVERIFY(id_notification(1) != id_notification(2));

    // One by id, in either case.
    const ReponseHttp une =
        serveur->requete("GET", "/signalk/v2/api/notifications/" + id_notification(2).toUpper().toLatin1());
    // The id was sent in upper case yet is still found, so the id lookup ignores case.
    QCOMPARE(une.statut, 200);
    QCOMPARE(une.json(), attendu(2, QStringLiteral("Quai"), false));
}

void TestSignalKV2::actions_data()
{
    // Requests in order on the fresh fixture, each "<method> <target>" with
    // the status it gets; then the value of alarm 1 expected.
    QTest::addColumn<QStringList>("requetes");
    // One expected status per request, in the same order as requetes.
    QTest::addColumn<QList<int>>("statuts");
    QTest::addColumn<QJsonArray>("methodes"); // of alarm 1 at the end
    QTest::addColumn<bool>("acquittee");
    QTest::addColumn<bool>("silencieuse");

    // Ids are taken from id_notification, the function whose output the list case checked against
    // the server.
    const QString id1 = id_notification(1);
    const QString id2 = id_notification(2);
    const QString base = QStringLiteral("POST /signalk/v2/api/notifications/");
    const QJsonArray deux{QStringLiteral("visual"), QStringLiteral("sound")};
    const QJsonArray visuelle{QStringLiteral("visual")};
    // Acknowledging clears every method of the alarm, while leaving silenced false.
    QTest::newRow("acquitter") << QStringList{base + id1 + "/acknowledge"} << QList<int>{200} << QJsonArray() << true
                               << false;
    // A second acknowledgement of the same occurrence is refused with 400, and the first one stays
    // in place.
    QTest::newRow("acquitter deux fois") << QStringList{base + id1 + "/acknowledge", base + id1 + "/acknowledge"}
                                         << QList<int>{200, 400} << QJsonArray() << true << false;
    // Silencing drops only the sound method and keeps visual.
    QTest::newRow("faire taire") << QStringList{base + id1 + "/silence"} << QList<int>{200} << visuelle << false << true;
    // Repeating a silence is refused with 400, but acknowledging after a silence succeeds. The
    // alarm ends with no methods and both flags set.
    QTest::newRow("faire taire puis acquitter")
        << QStringList{base + id1 + "/silence", base + id1 + "/silence", base + id1 + "/acknowledge"}
        << QList<int>{200, 400, 200} << QJsonArray() << true << true;
    // Once acknowledged, an alarm can no longer be silenced (400), so silenced stays false.
    QTest::newRow("acquitter puis faire taire") << QStringList{base + id1 + "/acknowledge", base + id1 + "/silence"}
                                                << QList<int>{200, 400} << QJsonArray() << true << false;
    // Event 2 is not raised, so both actions on it are refused with 400. Alarm 1 is untouched and
    // keeps both methods.
    QTest::newRow("alarme non levee") << QStringList{base + id2 + "/acknowledge", base + id2 + "/silence"}
                                      << QList<int>{400, 400} << deux << false << false;
    // A well-formed but unknown id gives 404 on an action and on a read.
    QTest::newRow("id inconnu") << QStringList{base + "0b5a2c4e-1d3f-4a6b-8c7d-9e0f1a2b3c4d/acknowledge",
                                               "GET /signalk/v2/api/notifications/0b5a2c4e-1d3f-4a6b-8c7d-9e0f1a2b3c4d"}
                                << QList<int>{404, 404} << deux << false << false;
    // Ids that are not UUIDs, such as "1" or "x", are refused with 400 before any lookup.
    QTest::newRow("id invalide") << QStringList{base + "1/acknowledge", base + "x/silence",
                                                "GET /signalk/v2/api/notifications/1"}
                                 << QList<int>{400, 400, 400} << deux << false << false;
    // The whole-list actions succeed even when there is nothing left to do, as the repeated
    // acknowledgeAll shows.
    QTest::newRow("toutes") << QStringList{base + "silenceAll", base + "acknowledgeAll", base + "acknowledgeAll"}
                            << QList<int>{200, 200, 200} << QJsonArray() << true << true;
    // Actions answer only to POST. A GET on an action path falls through to the router's bare 404,
    // which the loop skips.
    QTest::newRow("pas de lecture des actions")
        << QStringList{"GET /signalk/v2/api/notifications/" + id1 + "/acknowledge"} << QList<int>{404} << deux << false
        << false;
}

void TestSignalKV2::actions()
{
    QFETCH(QStringList, requetes);
    QFETCH(QList<int>, statuts);
    QFETCH(QJsonArray, methodes);
    QFETCH(bool, acquittee);
    QFETCH(bool, silencieuse);
    // Local clock in ms, taken before any request. acknowledgedAt must not be earlier than this,
    // allowing 1 s of slack between clocks.
    const qint64 avant = QDateTime::currentMSecsSinceEpoch();
    // Created before the requests so that it collects the log lines they produce.
    CaptureJournal journal;
    for (qsizetype i = 0; i < requetes.size(); ++i) {
        // Each entry is "<method> <target>", split on its single space.
        const QStringList mots = requetes[i].split(QLatin1Char(' '));
        const ReponseHttp reponse = serveur->requete(mots[0].toLatin1(), mots[1].toLatin1());
        QVERIFY2(reponse.statut == statuts[i], qPrintable(requetes[i] + " : " + QString::number(reponse.statut)));
        if (reponse.statut == 404 && reponse.corps.isEmpty())
            continue; // the router's own: no rule takes it
        // Every other answer is a v2 action reply: COMPLETED for 200, FAILED otherwise, with the
        // same status code and a non-empty message.
        const QJsonObject etat = reponse.json();
        QCOMPARE(etat.value(QStringLiteral("state")).toString(),
                 statuts[i] == 200 ? QStringLiteral("COMPLETED") : QStringLiteral("FAILED"));
        QCOMPARE(etat.value(QStringLiteral("statusCode")).toInt(), statuts[i]);
        QVERIFY(!etat.value(QStringLiteral("message")).toString().isEmpty());
        // A write is logged with who asked, whatever its outcome.
        if (mots[0] == QLatin1StringView("POST")) {
            const QString ligne = QStringLiteral("Écriture POST %1 : %2 (accès ouvert, 127.0.0.1)").arg(mots[1]).arg(statuts[i]);
            const auto messages = journal.messages();
            QVERIFY2(std::any_of(messages.cbegin(), messages.cend(),
                                 [&](const auto &message) { return message.second.contains(ligne); }),
                     qPrintable(ligne));
        }
    }
    // Once the sequence is done, alarm 1 is read back to check its methods and flags against the
    // row's expectation.
    const QJsonObject valeur = serveur->requete("GET", "/signalk/v2/api/notifications/" + id_notification(1).toLatin1())
                                   .json()
                                   .value(QStringLiteral("value"))
                                   .toObject();
    QCOMPARE(valeur.value(QStringLiteral("method")).toArray(), methodes);
    const QJsonObject statut = valeur.value(QStringLiteral("status")).toObject();
    QCOMPARE(statut.value(QStringLiteral("acknowledged")).toBool(), acquittee);
    QCOMPARE(statut.value(QStringLiteral("silenced")).toBool(), silencieuse);
    // The acknowledgement time is present exactly when the alarm is acknowledged. Silencing alone
    // does not add it.
    QCOMPARE(statut.contains(QStringLiteral("acknowledgedAt")), acquittee);
    if (acquittee) {
        const QDateTime le = QDateTime::fromString(statut.value(QStringLiteral("acknowledgedAt")).toString(), Qt::ISODateWithMs);
        QVERIFY(le.isValid() && le.toMSecsSinceEpoch() >= avant - 1000);
    }
    // The installation's tables are never written.
    QCOMPARE(base_test::valeur(QStringLiteral("SELECT GROUP_CONCAT(Etat_test ORDER BY Cle_primaire) FROM TB_Events"))
                 .toString(),
             QStringLiteral("1,0,1,1"));
}

void TestSignalKV2::acquittement_oublie_quand_l_alarme_cesse()
{
    const QByteArray cible = "/signalk/v2/api/notifications/" + id_notification(1).toLatin1();
    // The first acknowledgement of the raised alarm succeeds.
    QCOMPARE(serveur->requete("POST", cible + "/acknowledge").statut, 200);
    QVERIFY(serveur->requete("GET", cible).json()[QLatin1StringView("value")][QLatin1StringView("status")]
                [QLatin1StringView("acknowledged")].toBool());
    // Still raised: the acknowledgement holds across reads.
    QVERIFY(serveur->requete("GET", cible).json()[QLatin1StringView("value")][QLatin1StringView("status")]
                [QLatin1StringView("acknowledged")].toBool());

    // Back to normal, then raised again: a new occurrence, not acknowledged.
    QVERIFY(base_test::executer(QStringLiteral("UPDATE TB_Events SET Etat_test=0 WHERE Cle_primaire=1")).isEmpty());
    // The read that sees the alarm normal is the one that drops the acknowledgement. Without it,
    // the next raise would still count as acknowledged.
    const QJsonObject normale = serveur->requete("GET", cible).json()[QLatin1StringView("value")].toObject();
    QCOMPARE(normale.value(QStringLiteral("state")).toString(), QStringLiteral("normal"));
    QVERIFY(!normale.value(QStringLiteral("status")).toObject().value(QStringLiteral("acknowledged")).toBool());
    QVERIFY(base_test::executer(QStringLiteral("UPDATE TB_Events SET Etat_test=1 WHERE Cle_primaire=1")).isEmpty());
    // Raised again: state alarm, not acknowledged, and both methods back.
    const QJsonObject levee = serveur->requete("GET", cible).json()[QLatin1StringView("value")].toObject();
    QCOMPARE(levee.value(QStringLiteral("state")).toString(), QStringLiteral("alarm"));
    QVERIFY(!levee.value(QStringLiteral("status")).toObject().value(QStringLiteral("acknowledged")).toBool());
    QCOMPARE(levee.value(QStringLiteral("method")).toArray(),
             (QJsonArray{QStringLiteral("visual"), QStringLiteral("sound")}));
    // The new occurrence accepts its own acknowledgement with 200, where a repeat on the same
    // occurrence would get 400.
    QCOMPARE(serveur->requete("POST", cible + "/acknowledge").statut, 200);
}

// No read sees the alarm normal between acknowledgement and check, so only what is in
// TB_Historique can mark a new occurrence.
void TestSignalKV2::nouvelle_occurrence_data()
{
    // TB_Historique rows (Date, Type_source, ID_Source) before the
    // acknowledgement and after it, with no read in between that sees the
    // alarm normal; whether it is still acknowledged then.
    QTest::addColumn<QString>("avant");
    QTest::addColumn<QString>("apres");
    QTest::addColumn<bool>("acquittee");

    // A row dated an hour before the acknowledgement, for event 1.
    const QString ancienne = QStringLiteral("(NOW() - INTERVAL 1 HOUR, 6, 1)");
    // With no row after the acknowledgement, it holds.
    QTest::newRow("sans nouvelle occurrence") << ancienne << QString() << true;
    // A row with the same type and event 1, dated after the acknowledgement, counts as a new raise
    // and resets it.
    QTest::newRow("levée de nouveau") << ancienne << "(NOW(), 6, 1)" << false;
    // Even when there is no earlier row, a first row written after the acknowledgement resets it.
    QTest::newRow("première occurrence écrite après") << QString() << "(NOW(), 6, 1)" << false;
    // A row for event 2 leaves event 1's acknowledgement in place.
    QTest::newRow("occurrence d'un autre événement") << ancienne << "(NOW(), 6, 2)" << true;
    // A row of another Type_source for event 1 does not count as an occurrence.
    QTest::newRow("autre chose qu'une occurrence") << ancienne << "(NOW(), 4, 1)" << true;
    // A matching row written after the acknowledgement but dated before it does not reset it, so
    // it is the row's date that is compared.
    QTest::newRow("occurrence plus ancienne") << ancienne << "(NOW() - INTERVAL 2 HOUR, 6, 1)" << true;
}

void TestSignalKV2::nouvelle_occurrence()
{
    QFETCH(QString, avant);
    QFETCH(QString, apres);
    QFETCH(bool, acquittee);
    // An empty list inserts nothing and returns an empty error, so a case can leave out either
    // side.
    const auto inserer = [](const QString &lignes) {
        return lignes.isEmpty() ? QString()
                                : base_test::executer(
                                      QStringLiteral("INSERT INTO TB_Historique (Date, Type_source, ID_Source) VALUES ")
                                      + lignes);
    };
    QString erreur = inserer(avant);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    const QByteArray cible = "/signalk/v2/api/notifications/" + id_notification(1).toLatin1();
    // The order matters: earlier rows exist before the acknowledgement, and later rows are written
    // after it.
    QCOMPARE(serveur->requete("POST", cible + "/acknowledge").statut, 200);
    erreur = inserer(apres);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    const QJsonObject valeur = serveur->requete("GET", cible).json()[QLatin1StringView("value")].toObject();
    // The alarm stays raised throughout, so any reset comes from the history rows alone.
    QCOMPARE(valeur.value(QStringLiteral("state")).toString(), QStringLiteral("alarm"));
    QCOMPARE(valeur.value(QStringLiteral("status")).toObject().value(QStringLiteral("acknowledged")).toBool(), acquittee);
    // And it stays so.
    QCOMPARE(serveur->requete("GET", cible).json()[QLatin1StringView("value")][QLatin1StringView("status")]
                 [QLatin1StringView("acknowledged")].toBool(),
             acquittee);
}

void TestSignalKV2::notification_sur_le_flux()
{
    // The stream's value is the API's: an app that lists the API from the
    // features reads "id" and "status" from it.
    QWebSocket socket;
    // The last value seen on the stream for each path.
    QHash<QString, QJsonObject> vues;
    // Keeps the latest value per path from every entry of every update. Later deltas overwrite
    // earlier ones, and messages without updates add nothing.
    connect(&socket, &QWebSocket::textMessageReceived, this, [&vues](const QString &message) {
        for (const QJsonValue &maj : QJsonDocument::fromJson(message.toUtf8())[QLatin1StringView("updates")].toArray()) {
            for (const QJsonValue &v : maj[QLatin1StringView("values")].toArray())
                vues.insert(v[QLatin1StringView("path")].toString(), v[QLatin1StringView("value")].toObject());
        }
    });
    // Subscribes to this vessel on the v1 stream, on the test server's port.
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/signalk/v1/stream?subscribe=self").arg(serveur->port())));
    // Waits until the periodic stream has published alarm 1.
    QTRY_VERIFY_WITH_TIMEOUT(vues.contains(QStringLiteral("notifications.tidewell.1")), 10000);
    const QByteArray cible = "/signalk/v2/api/notifications/" + id_notification(1).toLatin1();
    // The value published on the stream must be the same whole object as the one the v2 API
    // returns for the same alarm, id and status included.
    QCOMPARE(vues.value(QStringLiteral("notifications.tidewell.1")),
             serveur->requete("GET", cible).json()[QLatin1StringView("value")].toObject());
    QCOMPARE(vues.value(QStringLiteral("notifications.tidewell.1")).value(QStringLiteral("id")).toString(),
             id_notification(1));

    // An acknowledgement reaches the stream as a change.
    QCOMPARE(serveur->requete("POST", cible + "/acknowledge").statut, 200);
    // The acknowledgement must show up on the stream as a changed value within the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(vues.value(QStringLiteral("notifications.tidewell.1"))
                                 .value(QStringLiteral("status"))
                                 .toObject()
                                 .value(QStringLiteral("acknowledged"))
                                 .toBool(),
                             10000);
    // On the stream as well, an acknowledged alarm carries no methods.
    QCOMPARE(vues.value(QStringLiteral("notifications.tidewell.1")).value(QStringLiteral("method")).toArray(),
             QJsonArray());
    socket.close();
}

void TestSignalKV2::actions_sous_jeton()
{
    const QByteArray lecture = "lecture-0123456789abcdefghijklmnopqrstuv";
    const QByteArray commande = "commande-0123456789abcdefghijklmnopqrstu";
    // Two tokens, one with reading rights and one with command rights; the log names the acting
    // token by its third word.
    const JetonsTest jetons("lecture " + lecture + " tablette\ncommande " + commande + " barre\n");
    // Without active tokens, the 401 and 403 checks below would not apply.
    QVERIFY(jetons.actifs());

    // The features stay open like discovery; reading needs a token, acting
    // a "commande" one, and the log names it.
    QCOMPARE(serveur->requete("GET", "/signalk/v2/features?enabled=1").statut, 200);
    QCOMPARE(serveur->requete("GET", "/signalk/v2/api/notifications").statut, 401);
    QCOMPARE(serveur->requete("GET", "/signalk/v2/api/history/paths?duration=3600").statut, 401);
    QCOMPARE(serveur->requete("GET", "/signalk/v2/api/notifications", {}, {{"Authorization", "Bearer " + lecture}}).statut,
             200);
    const QByteArray cible = "/signalk/v2/api/notifications/" + id_notification(1).toLatin1() + "/acknowledge";
    // A reading token is authenticated but not allowed to act, hence 403 rather than 401.
    QCOMPARE(serveur->requete("POST", cible, {}, {{"Authorization", "Bearer " + lecture}}).statut, 403);
    // Created after the refused attempt, so the line looked for can only come from the command
    // token's request.
    CaptureJournal journal;
    QCOMPARE(serveur->requete("POST", cible, {}, {{"Authorization", "Bearer " + commande}}).statut, 200);
    // The log gives the token's name in place of open access.
    const QString ligne = QStringLiteral("Écriture POST %1 : 200 (jeton barre)").arg(QString::fromLatin1(cible));
    const auto messages = journal.messages();
    QVERIFY2(std::any_of(messages.cbegin(), messages.cend(),
                         [&](const auto &message) { return message.second.contains(ligne); }),
             qPrintable(ligne));
}

void TestSignalKV2::valeurs_data()
{
    QTest::addColumn<QString>("chemins");
    QTest::addColumn<QString>("resolution");
    // Each row's first cell is an hour offset from base, turned into an ISO bucket start by
    // valeurs. The other cells hold one value per requested path.
    QTest::addColumn<QJsonArray>("donnees"); // rows [hour from base, values...]

    // Hour 0: 12.0, 13.0, then 12.5 and 12.7 at the same second; hour 1:
    // 11.0; hour 2 starts with the range's end: 10.0.
    const auto ligne = [](int heure, std::initializer_list<QJsonValue> valeurs) {
        QJsonArray l{heure};
        for (const QJsonValue &v : valeurs)
            l.append(v);
        return l;
    };
    const QJsonValue nul(QJsonValue::Null);
    // The default method is average. Hour 0 holds 12, 13, 12.5 and 12.7, so (12 + 13 + 12.5 +
    // 12.7) / 4 = 12.55. The range's end row at base + 7200 opens hour 2 with 10.
    QTest::newRow("moyenne par défaut") << "electrical.batteries.1.voltage" << "3600"
                                        << QJsonArray{ligne(0, {12.55}), ligne(1, {11.0}), ligne(2, {10.0})};
    // "1h", "60m", "3600s" and a plain "3600" all give the same one-hour buckets.
    QTest::newRow("min") << "electrical.batteries.1.voltage:min" << "1h"
                         << QJsonArray{ligne(0, {12.0}), ligne(1, {11.0}), ligne(2, {10.0})};
    QTest::newRow("max") << "electrical.batteries.1.voltage:max" << "60m"
                         << QJsonArray{ligne(0, {13.0}), ligne(1, {11.0}), ligne(2, {10.0})};
    QTest::newRow("premier") << "electrical.batteries.1.voltage:first" << "3600s"
                             << QJsonArray{ligne(0, {12.0}), ligne(1, {11.0}), ligne(2, {10.0})};
    // Of two rows at the same second, the one recorded last.
    QTest::newRow("dernier") << "electrical.batteries.1.voltage:last" << "3600"
                             << QJsonArray{ligne(0, {12.7}), ligne(1, {11.0}), ligne(2, {10.0})};
    // Two-hour buckets: hours 0 and 1 merge, giving max(12, 13, 12.5, 12.7, 11) = 13, and base +
    // 7200 starts the next bucket.
    QTest::newRow("deux heures") << "electrical.batteries.1.voltage:max" << "2h"
                                 << QJsonArray{ligne(0, {13.0}), ligne(2, {10.0})};
    // Kelvin and ratio, and a series without a value in a bucket.
    QTest::newRow("plusieurs chemins, SI")
        << "electrical.batteries.1.voltage:first,electrical.batteries.1.temperature,electrical.batteries.1.capacity."
           "stateOfCharge:last"
        << "3600"
        << QJsonArray{ligne(0, {12.0, 293.15, 0.875}), ligne(1, {11.0, nul, nul}), ligne(2, {10.0, nul, nul})};
    // A source of this server after "|" is accepted. The echoed path leaves the source out.
    QTest::newRow("source de ce serveur") << "electrical.batteries.1.voltage:min|tidewell_api" << "3600"
                                          << QJsonArray{ligne(0, {12.0}), ligne(1, {11.0}), ligne(2, {10.0})};
    // Tank 2 is mapped to fuel in CARTE. Its 50 % at base + 4000 falls in hour 1 as 0.5.
    QTest::newRow("réservoir nommé") << "tanks.fuel.2.currentLevel" << "3600" << QJsonArray{ligne(1, {0.5})};
    // Tank 3 is not mapped, so its path is under tidewell. Its 20 % at base + 10 gives 0.2.
    QTest::newRow("réservoir du service") << "tidewell.tanks.3.currentLevel:max" << "3600"
                                          << QJsonArray{ligne(0, {0.2})};
    // Sensor 1 is mapped. Its 19 °C at base + 5000 gives 292.15 K in hour 1, and the row of sensor
    // 1 under variable 6 is ignored.
    QTest::newRow("capteur nommé, en kelvins") << "environment.inside.temperature" << "3600"
                                               << QJsonArray{ligne(1, {292.15})};
    // The unit xyz has no SI conversion, so the last of 6 and 7 stays 7.
    QTest::newRow("capteur sans unité SI") << "tidewell.sensors.2.reading:last" << "3600"
                                           << QJsonArray{ligne(0, {7.0})};
    // Battery 2 exists but has no rows in the range, so data is empty rather than refused.
    QTest::newRow("sans mesure") << "electrical.batteries.2.voltage" << "3600" << QJsonArray();
    // The same path may be asked for twice with different methods, giving one column each.
    QTest::newRow("même chemin deux fois") << "electrical.batteries.1.voltage:min,electrical.batteries.1.voltage:max"
                                           << "3600"
                                           << QJsonArray{ligne(0, {12.0, 13.0}), ligne(1, {11.0, 11.0}),
                                                         ligne(2, {10.0, 10.0})};
}

void TestSignalKV2::valeurs()
{
    QFETCH(QString, chemins);
    QFETCH(QString, resolution);
    QFETCH(QJsonArray, donnees);

    const auto inserer = [](const QString &table, int id, int variable, const QList<std::pair<qint64, double>> &l) {
        const QString erreur = inserer_mesures(table, id, variable, l);
        QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    };
    // A row just before the range and one just after it stay out.
    inserer(QStringLiteral("TB_Mesures_batteries"), 1, 1,
            {{base - 1, 99}, {base + 60, 12}, {base + 600, 13}, {base + 1200, 12.5}, {base + 1200, 12.7},
             {base + 3700, 11}, {base + 7200, 10}, {base + 7201, 99}});
    inserer(QStringLiteral("TB_Mesures_batteries"), 1, 2, {{base + 100, 20}});
    inserer(QStringLiteral("TB_Mesures_batteries"), 1, 3, {{base + 100, 90}, {base + 200, 87.5}});
    inserer(QStringLiteral("TB_Mesures_reservoirs"), 2, 4, {{base + 4000, 50}});
    inserer(QStringLiteral("TB_Mesures_reservoirs"), 3, 4, {{base + 10, 20}});
    inserer(QStringLiteral("TB_Mesures_capteurs"), 1, 5, {{base + 5000, 19}});
    inserer(QStringLiteral("TB_Mesures_capteurs"), 2, 6, {{base + 5, 6}, {base + 6, 7}});
    // Another variable of the same sensor is not its history.
    inserer(QStringLiteral("TB_Mesures_capteurs"), 1, 6, {{base + 5000, 1000}});

    // Paths carry ',', ':' and '|', and the ISO times carry ':', so all of them are
    // percent-encoded in the query.
    const QByteArray cible = QStringLiteral("/signalk/v2/api/history/values?paths=%1&from=%2&to=%3&resolution=%4")
                                 .arg(QString::fromLatin1(QUrl::toPercentEncoding(chemins)),
                                      QString::fromLatin1(QUrl::toPercentEncoding(iso(base))),
                                      QString::fromLatin1(QUrl::toPercentEncoding(iso(base + 7200))), resolution)
                                 .toLatin1();
    const ReponseHttp reponse = serveur->requete("GET", cible);
    QVERIFY2(reponse.statut == 200, reponse.corps.constData());
    const QJsonObject corps = reponse.json();
    QCOMPARE(corps.value(QStringLiteral("context")).toString(), CONTEXTE);
    // The range is echoed with the same formatting as iso.
    QCOMPARE(corps.value(QStringLiteral("range")).toObject(),
             (QJsonObject{{QStringLiteral("from"), iso(base)}, {QStringLiteral("to"), iso(base + 7200)}}));
    // Expected "values": for each requested expression, the source after "|" is dropped, the path
    // comes before ":", and the method comes after it, defaulting to average.
    QJsonArray valeurs;
    for (QString expression : chemins.split(QLatin1Char(','))) {
        expression = expression.section(QLatin1Char('|'), 0, 0);
        valeurs.append(QJsonObject{{QStringLiteral("path"), expression.section(QLatin1Char(':'), 0, 0)},
                                   {QStringLiteral("method"), expression.contains(QLatin1Char(':'))
                                                                  ? expression.section(QLatin1Char(':'), 1)
                                                                  : QStringLiteral("average")}});
    }
    QCOMPARE(corps.value(QStringLiteral("values")).toArray(), valeurs);
    QJsonArray attendues;
    // Replaces each hour offset with its bucket start, e.g. offset 2 becomes iso(base + 7200).
    for (const QJsonValue &ligne : std::as_const(donnees)) {
        QJsonArray l = ligne.toArray();
        const qint64 debut = base + 3600 * qint64(l[0].toInt());
        l[0] = iso(debut);
        attendues.append(l);
    }
    const QJsonValue obtenues = corps.value(QStringLiteral("data"));
    // On failure, prints both arrays to show which bucket differs.
    QVERIFY2(egaux(obtenues, attendues), qPrintable(texte(obtenues) + " au lieu de " + texte(attendues)));
}

void TestSignalKV2::refus_historique_data()
{
    // Each row gives the request, its status, and a fragment that the refusal message must
    // contain.
    QTest::addColumn<QByteArray>("requete"); // after /signalk/v2/api/history/
    QTest::addColumn<int>("statut");
    QTest::addColumn<QString>("extrait");

    // Common prefix of a valid single-path request, so each row adds only the faulty part.
    const QByteArray v = "values?paths=electrical.batteries.1.voltage&";
    QTest::newRow("sans paths") << QByteArray("values?duration=3600") << 400 << "'paths'";
    QTest::newRow("paths vide") << QByteArray("values?paths=&duration=3600") << 400 << "'paths'";
    // A range needs at least a duration, or bounds that give one; the message names 'duration'.
    QTest::newRow("sans plage") << QByteArray("values?paths=electrical.batteries.1.voltage") << 400 << "'duration'";
    QTest::newRow("from illisible") << v + "from=hier" << 400 << "'from'";
    // A time without a time zone is refused like an unreadable one.
    QTest::newRow("from sans fuseau") << v + "from=2026-01-01T00:00:00" << 400 << "'from'";
    QTest::newRow("to illisible") << v + "duration=60&to=demain" << 400 << "'to'";
    // Negative durations, month units, and an ISO duration with no amount are all refused.
    QTest::newRow("duree negative") << v + "duration=-60" << 400 << "'duration'";
    QTest::newRow("duree en mois") << v + "duration=P1M" << 400 << "'duration'";
    QTest::newRow("duree vide ISO") << v + "duration=PT" << 400 << "'duration'";
    // From, to and duration together exceed the two bounds allowed.
    QTest::newRow("trois bornes") << v + "from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z&duration=60" << 400
                                  << "deux au plus";
    QTest::newRow("from apres to") << v + "from=2026-01-02T00:00:00Z&to=2026-01-01T00:00:00Z" << 400 << "précéder";
    QTest::newRow("plus de 30 jours") << v + "duration=P31D" << 400 << "30 jours";
    // 2592001 s is one second more than 30 × 86400.
    QTest::newRow("plus de 30 jours en secondes") << v + "duration=2592001" << 400 << "30 jours";
    QTest::newRow("duree enorme") << v + "duration=9999999999" << 400 << "30 jours";
    QTest::newRow("from et to trop loin") << v + "from=2026-01-01T00:00:00Z&to=2026-03-01T00:00:00Z" << 400
                                          << "30 jours";
    QTest::newRow("resolution illisible") << v + "duration=3600&resolution=vite" << 400 << "'resolution'";
    QTest::newRow("resolution nulle") << v + "duration=3600&resolution=0" << 400 << "'resolution'";
    // Thirty days in one-second buckets would be 2592000 buckets, so the request is refused as too
    // fine.
    QTest::newRow("resolution trop fine") << v + "duration=P30D&resolution=1s" << 400 << "trop fine";
    QTest::newRow("methode inconnue") << QByteArray("values?paths=electrical.batteries.1.voltage:sma:5&duration=60")
                                      << 400 << "méthode";
    QTest::newRow("chemin mal forme") << QByteArray("values?paths=electrical..voltage&duration=60") << 400 << "chemin";
    // A well-formed path that matches no battery gives 404, and the message names the path.
    QTest::newRow("batterie inconnue") << QByteArray("values?paths=electrical.batteries.99.voltage&duration=60") << 404
                                       << "electrical.batteries.99.voltage";
    QTest::newRow("chemin hors du modele") << QByteArray("values?paths=navigation.speedOverGround&duration=60") << 404
                                           << "navigation.speedOverGround";
    // A named tank exists only under its mapped fluid, not under tidewell, and not under another
    // fluid.
    QTest::newRow("reservoir nomme sous tidewell")
        << QByteArray("values?paths=tidewell.tanks.2.currentLevel&duration=60") << 404 << "tidewell.tanks.2";
    QTest::newRow("mauvais fluide") << QByteArray("values?paths=tanks.freshWater.2.currentLevel&duration=60") << 404
                                    << "tanks.freshWater.2";
    // A mapped sensor is likewise reachable only through its mapped path.
    QTest::newRow("capteur nomme sous tidewell") << QByteArray("values?paths=tidewell.sensors.1.reading&duration=60")
                                                 << 404 << "tidewell.sensors.1";
    // One unknown path fails the whole request.
    QTest::newRow("un chemin inconnu parmi d'autres")
        << QByteArray("values?paths=electrical.batteries.1.voltage,electrical.batteries.1.x&duration=60") << 404
        << "electrical.batteries.1.x";
    // A source other than this server's gives 404, as does a context other than this vessel.
    QTest::newRow("autre source") << QByteArray("values?paths=electrical.batteries.1.voltage|can0.115&duration=60")
                                  << 404 << "source";
    QTest::newRow("autre navire") << v + "duration=60&context=vessels.urn:mrn:imo:mmsi:123456789" << 404 << "contexte";
    // The paths and contexts endpoints also need a readable range.
    QTest::newRow("chemins sans plage") << QByteArray("paths") << 400 << "'duration'";
    QTest::newRow("contextes, from illisible") << QByteArray("contexts?from=x") << 400 << "'from'";
}

void TestSignalKV2::refus_historique()
{
    QFETCH(QByteArray, requete);
    QFETCH(int, statut);
    QFETCH(QString, extrait);
    // Targets are appended after the history prefix, so each row gives only the endpoint and
    // query.
    const ReponseHttp reponse = serveur->requete("GET", "/signalk/v2/api/history/" + requete);
    QCOMPARE(reponse.statut, statut);
    const QJsonObject corps = reponse.json();
    // Every refusal uses the action reply shape: FAILED, with the status code repeated in the
    // body.
    QCOMPARE(corps.value(QStringLiteral("state")).toString(), QStringLiteral("FAILED"));
    QCOMPARE(corps.value(QStringLiteral("statusCode")).toInt(), statut);
    QVERIFY2(corps.value(QStringLiteral("message")).toString().contains(extrait), reponse.corps.constData());
}

void TestSignalKV2::chemins_et_contextes()
{
    const auto inserer = [](const QString &table, int id, int variable, const QList<std::pair<qint64, double>> &l) {
        const QString erreur = inserer_mesures(table, id, variable, l);
        QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    };
    // Rows at both ends of the range, base and base + 7200, to show that both bounds count.
    inserer(QStringLiteral("TB_Mesures_batteries"), 1, 1, {{base, 12}, {base + 7200, 12}});
    inserer(QStringLiteral("TB_Mesures_batteries"), 1, 3, {{base + 3000, 90}});
    // A battery row gone: its history has no path of the model.
    inserer(QStringLiteral("TB_Mesures_batteries"), 9, 1, {{base + 60, 12}});
    // Circuit 1's current appears as an electrical.switches path.
    inserer(QStringLiteral("TB_Mesures_circuits"), 1, 8, {{base + 60, 1.5}});
    inserer(QStringLiteral("TB_Mesures_reservoirs"), 2, 4, {{base + 60, 50}});
    inserer(QStringLiteral("TB_Mesures_reservoirs"), 3, 4, {{base + 60, 20}});
    inserer(QStringLiteral("TB_Mesures_capteurs"), 1, 5, {{base + 5000, 19}});
    // Sensor 2's only row is ten minutes before the range, so its path is absent.
    inserer(QStringLiteral("TB_Mesures_capteurs"), 2, 6, {{base - 600, 7}});

    // Returns the parsed body on 200, or else the status as a number, so a refusal fails the
    // comparison visibly.
    const auto lire = [this](const QString &requete) {
        const ReponseHttp reponse = serveur->requete("GET", "/signalk/v2/api/history/" + requete.toLatin1());
        return reponse.statut == 200 ? json(reponse.corps) : QJsonValue(reponse.statut);
    };
    const QString plage = QStringLiteral("from=%1&to=%2").arg(iso(base), iso(base + 7200));
    // Paths come sorted. The voltage row of battery 9 (no longer in TB_Batteries) is left out, and
    // tank 3 appears under tidewell because it is not mapped.
    QCOMPARE(lire(QStringLiteral("paths?") + plage),
             QJsonValue(QJsonArray{QStringLiteral("electrical.batteries.1.capacity.stateOfCharge"),
                                   QStringLiteral("electrical.batteries.1.voltage"),
                                   QStringLiteral("electrical.switches.1.current"),
                                   QStringLiteral("environment.inside.temperature"),
                                   QStringLiteral("tanks.fuel.2.currentLevel"),
                                   QStringLiteral("tidewell.tanks.3.currentLevel")}));
    QCOMPARE(lire(QStringLiteral("contexts?") + plage), QJsonValue(QJsonArray{CONTEXTE}));
    // A range where only the row on its end lies.
    const QString fin = QStringLiteral("from=%1&duration=60").arg(iso(base + 7140));
    QCOMPARE(lire(QStringLiteral("paths?") + fin), QJsonValue(QJsonArray{QStringLiteral("electrical.batteries.1.voltage")}));
    // A range without rows: no path, no context.
    const QString vide = QStringLiteral("from=%1&duration=PT1H").arg(iso(base + 86400));
    // A day later there are no rows, so both lists are empty arrays and not refusals.
    QCOMPARE(lire(QStringLiteral("paths?") + vide), QJsonValue(QJsonArray()));
    QCOMPARE(lire(QStringLiteral("contexts?") + vide), QJsonValue(QJsonArray()));
}

void TestSignalKV2::semaine_comme_mesures()
{
    // A week of battery 2's voltage, every 37 minutes and a few seconds so
    // that buckets hold one row or more, none at the window's edges.
    const qint64 fin = maintenant();
    QList<std::pair<qint64, double>> lignes;
    // Starts an hour inside the window and stops an hour before its end, every 2227 s. That gives
    // about (604800 - 7200) / 2227 ≈ 268 rows over buckets of 3024 s, so a bucket holds one or two
    // rows.
    for (qint64 s = fin - 604800 + 3600; s < fin - 3600; s += 2227)
        lignes.append({s, 12 + std::sin(double(s) / 20000) + double(s % 7) / 10});
    const QString erreur = inserer_mesures(QStringLiteral("TB_Mesures_batteries"), 2, 1, lignes);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));

    // As a charting client asks it: the last 7 days, no resolution.
    const ReponseHttp historique =
        serveur->requete("GET", "/signalk/v2/api/history/values?paths=electrical.batteries.2.voltage&duration=P7D");
    QVERIFY2(historique.statut == 200, historique.corps.constData());
    // The same battery and variable through the other endpoint, for comparison.
    const ReponseHttp mesures = serveur->requete("GET", "/mesures?type=batteries&id=2&periode=2&variable=tension");
    QCOMPARE(mesures.statut, 200);

    // Both by bucket of 604800 / 200 s from the epoch; "/mesures" closes its
    // series with a point at the request instant, outside the buckets.
    constexpr qint64 SEAU_MS = 604800 / 200 * 1000;
    QMap<qint64, double> parHistorique;
    for (const QJsonValue &ligne : historique.json().value(QStringLiteral("data")).toArray()) {
        const qint64 t = QDateTime::fromString(ligne[0].toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
        // Each history row is keyed by the bucket index of its start.
        parHistorique.insert(t / SEAU_MS, ligne[1].toDouble());
    }
    QJsonArray points = mesures.json().value(QStringLiteral("points")).toArray();
    // Drops the point at the request instant, which falls outside the buckets.
    points.removeLast();
    QMap<qint64, double> parMesures;
    for (const QJsonValue &point : std::as_const(points))
        parMesures.insert(qint64(point[QLatin1StringView("t")].toDouble()) / SEAU_MS, point[QLatin1StringView("v")].toDouble());
    // More than 150 buckets, so that matching key sets prove more than an empty or near-empty
    // week.
    QVERIFY(parMesures.size() > 150);
    // Both endpoints must return the same set of buckets, and then the same value in each one
    // within 1e-9.
    QCOMPARE(parHistorique.keys(), parMesures.keys());
    for (auto point = parMesures.cbegin(); point != parMesures.cend(); ++point)
        QVERIFY2(std::abs(parHistorique.value(point.key()) - *point) < 1e-9,
                 qPrintable(QStringLiteral("seau %1 : %2 au lieu de %3")
                                .arg(point.key())
                                .arg(parHistorique.value(point.key()))
                                .arg(*point)));
}

// Runs every slot of TestSignalKV2 as a standalone test program.
QTEST_MAIN(TestSignalKV2)
#include "tst_signalk_v2.moc"
