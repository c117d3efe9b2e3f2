// The MQTT link and room: settings, retained state against the API's own
// answers, changes, the database outage, a broker that restarts, and the
// last will of a killed service. A real Mosquitto (the fixture's, or one of
// the test's own) and a MariaDB server of the program's own.
#include "base_test.h"
#include "http_test.h"
#include "mqtt_test.h"

#include "journal.h"
#include "mqtt/salle_mqtt.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using mqtt_test::ClientMqtt;

namespace {

constexpr int PERIODE_MS = 200;
const QString BASE = QStringLiteral("tidewell_mqtt");

const QStringList BATEAU = {
    QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES "
                   "(1, 'Eclairage', 1, 1), (2, 'Pompes', 1, 2), (3, 'Parc', 4, 1), (4, 'Mesures', 2, 1), "
                   "(5, 'Cuves', 3, 1)"),
    QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, "
                   "Etat_commande_carte, Etat_systeme, Consigne, Old_consigne, Tension, Intensite) VALUES "
                   "(1, 'Feux', 1, 1, 0, 0, 0, 100, 0, 12.5, 1.25), (2, 'Salon', 1, 2, 0, 0, 0, 50, 0, 12.4, 0.5), "
                   "(3, 'Pont', 1, 3, 0, 0, 0, 0, 0, 0, 0), (4, 'Cale', 2, 1, 0, 0, 0, 0, 0, 0, 0)"),
    QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, "
                   "Type, Soc, Tension, Tension_nominale, Courant_differentiel, Autonomie, Temperature) VALUES "
                   "(1, 'Service', 3, 1, 0, 1, 87.5, 12.9, 12, -4.25, 13.5, 21.5), "
                   "(2, 'Moteur', 3, 2, 0, 1, 99, 13.1, 12, NULL, NULL, NULL)"),
    QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES (3, 'TENSION', 'V', 0)"),
    QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, "
                   "Etat_systeme, Type_entrees, Entrees, ID_Variable, Valeur, Precision_affichage_accueil, "
                   "Precision_affichage_mesures) VALUES (1, 'Quai', 4, 1, 0, 0, 0, '', 3, 230.4, 1, 1)"),
    QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, "
                   "Etat_systeme, Etat_entrees, Niveau, Capacite, Logique) VALUES (1, 'Eau', 5, 1, 0, 0, 60, 400, 0)"),
    QStringLiteral("INSERT INTO TB_Events (Cle_primaire, Nom, Validite, Alarme_source, Etat_test, Alarme_email, "
                   "Alarme_sms, Texte_email, Texte_sms) VALUES (1, 'Eau en cale', 1, 1, 1, 0, 0, '', ''), "
                   "(2, 'Incendie', 1, 1, 0, 0, 0, '', ''), (3, 'Sans alarme', 1, 0, 1, 0, 0, '', '')"),
};

// Each family of the boat: its kind's query word, the topics' word, its id.
struct FamilleBateau
{
    QByteArray type;
    QString mot;
    int id;
};
const QList<FamilleBateau> FAMILLES = {{"circuits", QStringLiteral("circuit"), 1},
                                       {"circuits", QStringLiteral("circuit"), 2},
                                       {"batteries", QStringLiteral("batterie"), 3},
                                       {"capteurs", QStringLiteral("capteur"), 4},
                                       {"reservoirs", QStringLiteral("reservoir"), 5}};

// Elements and alarm events of the boat, status aside.
constexpr int SUJETS_BATEAU = 4 + 2 + 1 + 1 + 2;

ReglagesMqtt reglages_test(const QString &prefixe, quint16 port)
{
    ReglagesMqtt reglages;
    reglages.hote = QStringLiteral("127.0.0.1");
    reglages.port = port;
    reglages.prefixe = prefixe;
    reglages.idClient = QStringLiteral("tst_mqtt-") + prefixe;
    reglages.attenteMin = std::chrono::milliseconds(100);
    reglages.attenteMax = std::chrono::milliseconds(400);
    return reglages;
}

// The retained topics the API's answers call for under `prefixe`: each
// element's object, compact, a battery's with its current, power,
// temperature and time to go from /elements/bord, and each alarm event's
// state.
QHash<QString, QByteArray> etat_attendu(ServeurTest &serveur, const QString &prefixe)
{
    QHash<int, QJsonObject> bord;
    for (const QJsonValue batterie :
         serveur.requete("GET", "/elements/bord").json().value(QStringLiteral("batteries")).toArray())
        bord.insert(batterie[QStringLiteral("id")].toInt(), batterie.toObject());
    QHash<QString, QByteArray> attendu;
    for (const FamilleBateau &famille : FAMILLES) {
        const ReponseHttp reponse =
            serveur.requete("GET", "/elements?type=" + famille.type + "&famille=" + QByteArray::number(famille.id));
        for (const QJsonValue element : reponse.json().value(QStringLiteral("elements")).toArray()) {
            QJsonObject objet = element.toObject();
            if (famille.mot == QLatin1StringView("batterie")) {
                const QJsonObject mesures = bord.value(objet.value(QStringLiteral("id")).toInt());
                for (const char *cle : {"autonomie", "courant", "puissance", "temperature"})
                    objet.insert(QLatin1StringView(cle), mesures.value(QLatin1StringView(cle)));
            }
            attendu.insert(QStringLiteral("%1/%2/%3/state").arg(prefixe, famille.mot).arg(objet.value(QStringLiteral("id")).toInt()),
                           QJsonDocument(objet).toJson(QJsonDocument::Compact));
        }
    }
    const QVariant levees = base_test::valeur(QStringLiteral(
        "SELECT GROUP_CONCAT(CONCAT(Cle_primaire, ':', Etat_test) ORDER BY Cle_primaire) FROM TB_Events "
        "WHERE Validite=1 AND Alarme_source>0"));
    for (const QString &paire : levees.toString().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parties = paire.split(QLatin1Char(':'));
        attendu.insert(QStringLiteral("%1/alarms/%2/state").arg(prefixe, parties[0]),
                       parties[1] == QLatin1StringView("1") ? QByteArray("ON") : QByteArray("OFF"));
    }
    return attendu;
}

// What differs between two topic tables, for a failure's message.
QString ecart(const QHash<QString, QByteArray> &obtenu, const QHash<QString, QByteArray> &attendu)
{
    QStringList lignes;
    QStringList sujets = obtenu.keys() + attendu.keys();
    sujets.sort();
    sujets.removeDuplicates();
    for (const QString &sujet : sujets) {
        if (obtenu.value(sujet) != attendu.value(sujet) || obtenu.contains(sujet) != attendu.contains(sujet))
            lignes.append(QStringLiteral("%1: obtenu %2, attendu %3")
                              .arg(sujet, obtenu.contains(sujet) ? QString::fromUtf8(obtenu.value(sujet)) : QStringLiteral("(rien)"),
                                   attendu.contains(sujet) ? QString::fromUtf8(attendu.value(sujet)) : QStringLiteral("(rien)")));
    }
    return lignes.join(QLatin1Char('\n'));
}

int lignes_contenant(const CaptureJournal &journal, const QString &texte)
{
    int n = 0;
    for (const auto &[type, message] : journal.messages())
        n += message.contains(texte) ? 1 : 0;
    return n;
}

QProcessEnvironment environnement_service()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    for (const char *reglage : {"TIDEWELL_DB_PASSWORD_FILE", "TIDEWELL_TOKENS_FILE", "TIDEWELL_LISTEN_ADDRESS",
                                "TIDEWELL_MQTT_URL", "TIDEWELL_MQTT_USER", "TIDEWELL_MQTT_PASSWORD_FILE",
                                "TIDEWELL_MQTT_CA_FILE", "TIDEWELL_MQTT_PREFIX"})
        env.remove(QLatin1StringView(reglage));
    env.insert(QStringLiteral("TIDEWELL_DB_NAME"), BASE);
    env.insert(QStringLiteral("TIDEWELL_DB_USER"), base_test::UTILISATEUR);
    env.insert(QStringLiteral("TIDEWELL_DB_PASSWORD"), base_test::MOT_DE_PASSE);
    env.insert(QStringLiteral("TIDEWELL_FEED_PERIOD_MS"), QString::number(PERIODE_MS));
    return env;
}

// Runs openssl in `dossier`; its error output when it fails.
QString openssl(const QString &dossier, const QStringList &arguments)
{
    QProcess processus;
    processus.setWorkingDirectory(dossier);
    processus.start(QStringLiteral("openssl"), arguments);
    if (!processus.waitForFinished(60000) || processus.exitStatus() != QProcess::NormalExit || processus.exitCode() != 0)
        return QStringLiteral("openssl %1 : %2")
            .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(processus.readAllStandardError()));
    return {};
}

// In `dossier`: two certificate authorities, ca.pem and autre.pem, and
// serveur.pem, ca's certificate for the name "localhost" alone, with its
// key serveur.key.
QString certificats(const QString &dossier)
{
    const QStringList cle = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    for (const QString &autorite : {QStringLiteral("ca"), QStringLiteral("autre")}) {
        if (QString erreur = openssl(dossier, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + cle
                                                  + QStringList{QStringLiteral("-keyout"), autorite + QStringLiteral(".key"),
                                                                QStringLiteral("-out"), autorite + QStringLiteral(".pem"),
                                                                QStringLiteral("-days"), QStringLiteral("2"),
                                                                QStringLiteral("-subj"), QStringLiteral("/CN=") + autorite});
            !erreur.isEmpty())
            return erreur;
    }
    if (QString erreur = openssl(dossier, QStringList{QStringLiteral("req")} + cle
                                              + QStringList{QStringLiteral("-keyout"), QStringLiteral("serveur.key"),
                                                            QStringLiteral("-out"), QStringLiteral("serveur.csr"),
                                                            QStringLiteral("-subj"), QStringLiteral("/CN=localhost")});
        !erreur.isEmpty())
        return erreur;
    QFile extensions(dossier + QStringLiteral("/extensions.cnf"));
    if (!extensions.open(QIODevice::WriteOnly) || extensions.write("subjectAltName=DNS:localhost\n") < 0)
        return extensions.errorString();
    extensions.close();
    return openssl(dossier, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                             QStringLiteral("serveur.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                             QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                             QStringLiteral("-out"), QStringLiteral("serveur.pem"), QStringLiteral("-days"),
                             QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("extensions.cnf")});
}

} // namespace

class TestMqtt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void reglages_data();
    void reglages();
    void reglage_refuse_au_demarrage_data();
    void reglage_refuse_au_demarrage();
    void etat_egal_api();
    void etat_perime_efface();
    void changements_data();
    void changements();
    void panne_de_la_base();
    void broker_relance();
    void broker_injoignable_data();
    void broker_injoignable();
    void volonte_d_un_service_tue();
    void mqtts_data();
    void mqtts();

private:
    void preparer_bateau();
    // A room on the test server's engine, connecting to `port`, and a client
    // that follows everything under `prefixe` once the room has published
    // the whole boat; what the broker held under `prefixe` is cleared first
    // unless `garder`.
    std::unique_ptr<SalleMqtt> ouvrir_salle(const QString &prefixe, quint16 port, ClientMqtt &client,
                                            bool garder = false);

    base_test::ServeurPrive serveurBdd;
    std::unique_ptr<ServeurTest> serveur;
    QTemporaryDir dossier;
    quint16 portBroker = 0;
    std::unique_ptr<mqtt_test::BrokerPrive> brokerTls;
};

void TestMqtt::initTestCase()
{
    QVERIFY(dossier.isValid());
    portBroker = mqtt_test::port_fixture();
    QVERIFY2(portBroker != 0, "pas de port dans " TIDEWELL_MOSQUITTO_DIR "/port");
    const QString erreur = serveurBdd.demarrer(BASE);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    ReglagesFlux flux;
    flux.periode = std::chrono::milliseconds(PERIODE_MS);
    serveur = std::make_unique<ServeurTest>(flux);
    QVERIFY(serveur->port() != 0);
}

void TestMqtt::cleanupTestCase()
{
    brokerTls.reset();
    serveur.reset();
    serveurBdd.finir();
}

void TestMqtt::preparer_bateau()
{
    const QString erreur = base_test::remplir_tables(BATEAU);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

std::unique_ptr<SalleMqtt> TestMqtt::ouvrir_salle(const QString &prefixe, quint16 port, ClientMqtt &client, bool garder)
{
    if (!garder && !ClientMqtt::effacer_retenus(port, prefixe + QStringLiteral("/#")))
        return nullptr;
    auto salle = std::make_unique<SalleMqtt>(serveur->moteur(), reglages_test(prefixe, port), nullptr);
    salle->demarrer();
    if (!client.connecter() || !client.abonner(prefixe + QStringLiteral("/#")))
        return nullptr;
    // Every element and alarm event as the room published it, and the
    // status (the broker may still hold older ones).
    if (!client.attendre([&] {
            const QHash<QString, QByteArray> &retenus = salle->retenus();
            if (retenus.size() != SUJETS_BATEAU || client.dernier(prefixe + QStringLiteral("/status")) != "online")
                return false;
            for (auto retenu = retenus.cbegin(); retenu != retenus.cend(); ++retenu) {
                if (client.dernier(retenu.key()) != retenu.value())
                    return false;
            }
            return true;
        }))
        return nullptr;
    return salle;
}

void TestMqtt::reglages_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("prefixe");    // null: unset
    QTest::addColumn<QByteArray>("motDePasse"); // the file's content; null: no file; "-": a file that is not there
    QTest::addColumn<QByteArray>("ca");         // null: unset; "-": a file that is not there; else a file
    QTest::addColumn<QString>("refusee");       // the variable named by the refusal; empty: taken
    QTest::addColumn<QString>("adresse");       // the link's address; empty: no link
    QTest::addColumn<QString>("prefixeLu");

    const QByteArray aucun;
    const QString tidewell = QStringLiteral("tidewell");
    QTest::newRow("sans adresse") << aucun << aucun << aucun << aucun << QString() << QString() << QString();
    QTest::newRow("mqtt et port") << QByteArray("mqtt://127.0.0.1:1884") << aucun << aucun << aucun << QString()
                                  << QStringLiteral("mqtt://127.0.0.1:1884") << tidewell;
    QTest::newRow("port par defaut") << QByteArray("mqtt://broker.local") << aucun << aucun << aucun << QString()
                                     << QStringLiteral("mqtt://broker.local:1883") << tidewell;
    QTest::newRow("mqtts par defaut") << QByteArray("mqtts://broker.local/") << aucun << aucun << aucun << QString()
                                      << QStringLiteral("mqtts://broker.local:8883") << tidewell;
    QTest::newRow("ipv6") << QByteArray("mqtt://[::1]:1883") << aucun << aucun << aucun << QString()
                          << QStringLiteral("mqtt://[::1]:1883") << tidewell;
    QTest::newRow("autre schema") << QByteArray("http://broker:1883") << aucun << aucun << aucun
                                  << QStringLiteral("TIDEWELL_MQTT_URL") << QString() << QString();
    QTest::newRow("sans hote") << QByteArray("mqtt://:1883") << aucun << aucun << aucun
                               << QStringLiteral("TIDEWELL_MQTT_URL") << QString() << QString();
    QTest::newRow("pas une adresse") << QByteArray("broker:1883") << aucun << aucun << aucun
                                     << QStringLiteral("TIDEWELL_MQTT_URL") << QString() << QString();
    QTest::newRow("identifiants dans l'adresse")
        << QByteArray("mqtt://u:secret@broker:1883") << aucun << aucun << aucun << QStringLiteral("TIDEWELL_MQTT_URL")
        << QString() << QString();
    QTest::newRow("chemin") << QByteArray("mqtt://broker:1883/x") << aucun << aucun << aucun
                            << QStringLiteral("TIDEWELL_MQTT_URL") << QString() << QString();
    QTest::newRow("port hors limites") << QByteArray("mqtt://broker:70000") << aucun << aucun << aucun
                                       << QStringLiteral("TIDEWELL_MQTT_URL") << QString() << QString();
    QTest::newRow("prefixe a deux niveaux") << QByteArray("mqtt://h:1") << QByteArray("bord/tidewell") << aucun << aucun
                                            << QString() << QStringLiteral("mqtt://h:1") << QStringLiteral("bord/tidewell");
    for (const char *prefixe : {"", "a/+/b", "a/#", "#", "a//b", "/a", "a/", "$SYS", "a\nb", "a\x7f"}) {
        QTest::addRow("prefixe \"%s\"", qPrintable(texte_journal(QString::fromUtf8(prefixe))))
            << QByteArray("mqtt://h:1") << QByteArray(prefixe) << aucun << aucun << QStringLiteral("TIDEWELL_MQTT_PREFIX")
            << QString() << QString();
    }
    QTest::newRow("mot de passe lu") << QByteArray("mqtt://h:1") << aucun << QByteArray("secret\n") << aucun << QString()
                                     << QStringLiteral("mqtt://h:1") << tidewell;
    QTest::newRow("mot de passe illisible") << QByteArray("mqtt://h:1") << aucun << QByteArray("-") << aucun
                                            << QStringLiteral("TIDEWELL_MQTT_PASSWORD_FILE") << QString() << QString();
    QTest::newRow("ca pour mqtts") << QByteArray("mqtts://h:1") << aucun << aucun << QByteArray("ca") << QString()
                                   << QStringLiteral("mqtts://h:1") << tidewell;
    QTest::newRow("ca sans mqtts") << QByteArray("mqtt://h:1") << aucun << aucun << QByteArray("ca")
                                   << QStringLiteral("TIDEWELL_MQTT_CA_FILE") << QString() << QString();
    QTest::newRow("ca illisible") << QByteArray("mqtts://h:1") << aucun << aucun << QByteArray("-")
                                  << QStringLiteral("TIDEWELL_MQTT_CA_FILE") << QString() << QString();
}

void TestMqtt::reglages()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, prefixe);
    QFETCH(QByteArray, motDePasse);
    QFETCH(QByteArray, ca);
    QFETCH(QString, refusee);
    QFETCH(QString, adresse);
    QFETCH(QString, prefixeLu);

    const QString absent = dossier.filePath(QStringLiteral("absent"));
    const auto regler = [&](const char *variable, const QByteArray &valeur, const QString &nomFichier) {
        if (valeur.isNull()) {
            qunsetenv(variable);
            return;
        }
        if (nomFichier.isEmpty()) {
            qputenv(variable, valeur);
            return;
        }
        if (valeur == "-") {
            qputenv(variable, absent.toUtf8());
            return;
        }
        QFile fichier(dossier.filePath(nomFichier));
        QVERIFY(fichier.open(QIODevice::WriteOnly | QIODevice::Truncate));
        fichier.write(valeur);
        qputenv(variable, fichier.fileName().toUtf8());
    };
    regler("TIDEWELL_MQTT_URL", url, {});
    regler("TIDEWELL_MQTT_PREFIX", prefixe, {});
    regler("TIDEWELL_MQTT_PASSWORD_FILE", motDePasse, QStringLiteral("mot-de-passe"));
    regler("TIDEWELL_MQTT_CA_FILE", ca, QStringLiteral("ca.pem"));
    qputenv("TIDEWELL_MQTT_USER", "bord");
    const Resultat<std::optional<ReglagesMqtt>> lus = lire_reglages_mqtt();
    for (const char *variable : {"TIDEWELL_MQTT_URL", "TIDEWELL_MQTT_PREFIX", "TIDEWELL_MQTT_PASSWORD_FILE",
                                 "TIDEWELL_MQTT_CA_FILE", "TIDEWELL_MQTT_USER"})
        qunsetenv(variable);

    if (!refusee.isEmpty()) {
        QVERIFY(!lus);
        QVERIFY2(lus.echec().startsWith(refusee + QStringLiteral(" : ")), qPrintable(lus.echec()));
        // A refusal names a file, never what it holds.
        QVERIFY(!lus.echec().contains(QStringLiteral("secret")));
        return;
    }
    QVERIFY2(lus, qPrintable(lus ? QString() : lus.echec()));
    QCOMPARE(lus->has_value(), !adresse.isEmpty());
    if (adresse.isEmpty())
        return;
    const ReglagesMqtt &reglages = **lus;
    QCOMPARE(adresse_mqtt(reglages), adresse);
    QCOMPARE(reglages.prefixe, prefixeLu);
    QCOMPARE(reglages.utilisateur, QStringLiteral("bord"));
    QCOMPARE(reglages.motDePasse, motDePasse.isNull() ? QString() : QStringLiteral("secret"));
    QCOMPARE(sujet_statut(reglages), prefixeLu + QStringLiteral("/status"));
}

void TestMqtt::reglage_refuse_au_demarrage_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("valeur");

    QTest::newRow("adresse") << QStringLiteral("TIDEWELL_MQTT_URL") << QStringLiteral("tcp://127.0.0.1:1883");
    QTest::newRow("prefixe") << QStringLiteral("TIDEWELL_MQTT_PREFIX") << QStringLiteral("bord/#");
    QTest::newRow("mot de passe") << QStringLiteral("TIDEWELL_MQTT_PASSWORD_FILE") << QStringLiteral("/nulle/part");
}

void TestMqtt::reglage_refuse_au_demarrage()
{
    QFETCH(QString, variable);
    QFETCH(QString, valeur);
    QProcessEnvironment env = environnement_service();
    env.insert(QStringLiteral("TIDEWELL_MQTT_URL"), mqtt_test::url(portBroker));
    env.insert(QStringLiteral("TIDEWELL_MQTT_USER"), QStringLiteral("bord"));
    env.insert(variable, valeur);
    QProcess processus;
    processus.setProcessEnvironment(env);
    processus.setProcessChannelMode(QProcess::MergedChannels);
    processus.start(QStringLiteral(TIDEWELL_API_EXECUTABLE), {});
    QVERIFY(processus.waitForFinished(60000));
    const QString sortie = QString::fromUtf8(processus.readAll());
    QCOMPARE(processus.exitStatus(), QProcess::NormalExit);
    QCOMPARE(processus.exitCode(), 1);
    // Refused before the database is opened or the port taken.
    const QStringList lignes = sortie.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(!lignes.isEmpty() && lignes.last().startsWith(QStringLiteral("Réglage MQTT refusé : ") + variable + QStringLiteral(" : ")),
             qPrintable(sortie));
    QVERIFY2(!sortie.contains(QStringLiteral("MariaDB")), qPrintable(sortie));
}

void TestMqtt::etat_egal_api()
{
    preparer_bateau();
    ClientMqtt client(portBroker);
    const std::unique_ptr<SalleMqtt> salle = ouvrir_salle(QStringLiteral("egal"), portBroker, client);
    QVERIFY(salle);

    // What the broker holds, as a new subscriber gets it: the API's values
    // and the status, and nothing else.
    QHash<QString, QByteArray> attendu = etat_attendu(*serveur, QStringLiteral("egal"));
    QCOMPARE(attendu.size(), SUJETS_BATEAU);
    attendu.insert(QStringLiteral("egal/status"), "online");
    const QHash<QString, QByteArray> retenus = ClientMqtt::retenus(portBroker, QStringLiteral("egal/#"));
    QVERIFY2(retenus == attendu, qPrintable(ecart(retenus, attendu)));
    // A tank's level as the API gives it: a percentage.
    QCOMPARE(QJsonDocument::fromJson(retenus.value(QStringLiteral("egal/reservoir/1/state")))
                 .object()
                 .value(QStringLiteral("niveau"))
                 .toDouble(),
             60.0);

    // The room follows the subjects under the names a dashboard gives them
    // on "/flux": the engine reads each once a period for both.
    for (const FamilleBateau &famille : FAMILLES) {
        const QString type = QString::fromLatin1(famille.type);
        QVERIFY(serveur->moteur().suivi(QStringLiteral("familles/") + type));
        QVERIFY(serveur->moteur().suivi(QStringLiteral("elements/%1/%2").arg(type).arg(famille.id)));
    }
    QVERIFY(serveur->moteur().suivi(nom_sujet_signalk(BrancheSk::Alarmes)));
    QVERIFY(serveur->moteur().suivi(QStringLiteral("bord")));
    // A battery's state with what only the glance reads.
    const QJsonObject service =
        QJsonDocument::fromJson(retenus.value(QStringLiteral("egal/batterie/1/state"))).object();
    QCOMPARE(service.value(QStringLiteral("courant")).toDouble(), -4.25);
    QCOMPARE(service.value(QStringLiteral("temperature")).toDouble(), 21.5);
    QCOMPARE(service.value(QStringLiteral("niveau")).toDouble(), 87.5);

    // Each topic once: a read that changes nothing publishes nothing.
    const qsizetype publies = client.messages().size();
    QVERIFY(!client.attendre([&] { return client.messages().size() > publies; }, 5 * PERIODE_MS));
}

void TestMqtt::etat_perime_efface()
{
    // What a broker kept from before the start: an element and an alarm
    // event that have left the database meanwhile, and an older value.
    preparer_bateau();
    QVERIFY(ClientMqtt::effacer_retenus(portBroker, QStringLiteral("perime/#")));
    {
        ClientMqtt avant(portBroker);
        QVERIFY(avant.connecter());
        QVERIFY(avant.publier(QStringLiteral("perime/circuit/99/state"), "{\"id\":99}", true));
        QVERIFY(avant.publier(QStringLiteral("perime/alarms/77/state"), "ON", true));
        QVERIFY(avant.publier(QStringLiteral("perime/circuit/1/state"), "{\"id\":1}", true));
        // Not a state topic of the room's: left alone.
        QVERIFY(avant.publier(QStringLiteral("perime/circuit/99/autre"), "x", true));
    }
    ClientMqtt client(portBroker);
    const std::unique_ptr<SalleMqtt> salle = ouvrir_salle(QStringLiteral("perime"), portBroker, client, true);
    QVERIFY(salle);
    QHash<QString, QByteArray> attendu = etat_attendu(*serveur, QStringLiteral("perime"));
    attendu.insert(QStringLiteral("perime/status"), "online");
    attendu.insert(QStringLiteral("perime/circuit/99/autre"), "x");
    QHash<QString, QByteArray> retenus;
    QVERIFY2(client.attendre([&] {
                 retenus = ClientMqtt::retenus(portBroker, QStringLiteral("perime/#"), 300);
                 return retenus == attendu;
             }),
             qPrintable(ecart(retenus, attendu)));
    ClientMqtt menage(portBroker);
    QVERIFY(menage.connecter());
    QVERIFY(menage.publier(QStringLiteral("perime/circuit/99/autre"), {}, true));
}

void TestMqtt::changements_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("sujet");    // under the prefix
    QTest::addColumn<QByteArray>("charge"); // "": cleared; null: as the API gives it

    QTest::newRow("courant d'un circuit")
        << QStringLiteral("UPDATE TB_Circuits SET Intensite = 3.5 WHERE Cle_primaire = 2")
        << QStringLiteral("circuit/2/state") << QByteArray();
    QTest::newRow("niveau d'un reservoir")
        << QStringLiteral("UPDATE TB_Reservoirs SET Niveau = 25 WHERE Cle_primaire = 1")
        << QStringLiteral("reservoir/1/state") << QByteArray();
    QTest::newRow("capteur") << QStringLiteral("UPDATE TB_Capteurs SET Valeur = 12.1 WHERE Cle_primaire = 1")
                             << QStringLiteral("capteur/1/state") << QByteArray();
    QTest::newRow("circuit ajoute")
        << QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat, "
                          "Etat_commande_carte, Etat_systeme, Consigne, Old_consigne, Tension, Intensite) VALUES "
                          "(9, 'Pont avant', 2, 2, 0, 0, 0, 0, 0, 12, 0)")
        << QStringLiteral("circuit/9/state") << QByteArray();
    // What a battery's family read does not give: /elements/bord's.
    QTest::newRow("courant d'une batterie")
        << QStringLiteral("UPDATE TB_Batteries SET Courant_differentiel = 2.5, Autonomie = NULL WHERE Cle_primaire = 1")
        << QStringLiteral("batterie/1/state") << QByteArray();
    QTest::newRow("batterie retiree") << QStringLiteral("DELETE FROM TB_Batteries WHERE Cle_primaire = 2")
                                      << QStringLiteral("batterie/2/state") << QByteArray("");
    QTest::newRow("alarme levee") << QStringLiteral("UPDATE TB_Events SET Etat_test = 1 WHERE Cle_primaire = 2")
                                  << QStringLiteral("alarms/2/state") << QByteArray("ON");
    QTest::newRow("alarme retombee") << QStringLiteral("UPDATE TB_Events SET Etat_test = 0 WHERE Cle_primaire = 1")
                                     << QStringLiteral("alarms/1/state") << QByteArray("OFF");
    QTest::newRow("alarme retiree") << QStringLiteral("UPDATE TB_Events SET Validite = 0 WHERE Cle_primaire = 1")
                                    << QStringLiteral("alarms/1/state") << QByteArray("");
    // A family gone from the list takes its elements' topics with it.
    QTest::newRow("famille retiree") << QStringLiteral("DELETE FROM TB_Familles WHERE Cle_primaire = 4")
                                     << QStringLiteral("capteur/1/state") << QByteArray("");
}

void TestMqtt::changements()
{
    QFETCH(QString, sql);
    QFETCH(QString, sujet);
    QFETCH(QByteArray, charge);

    static int rang = 0;
    const QString prefixe = QStringLiteral("changement/%1").arg(++rang);
    preparer_bateau();
    ClientMqtt client(portBroker);
    const std::unique_ptr<SalleMqtt> salle = ouvrir_salle(prefixe, portBroker, client);
    QVERIFY(salle);
    client.oublier();

    QElapsedTimer chrono;
    chrono.start();
    VERIFIER_SQL(sql);
    QHash<QString, QByteArray> attendu = etat_attendu(*serveur, prefixe);
    if (charge.isNull()) {
        QVERIFY(attendu.contains(prefixe + QLatin1Char('/') + sujet));
        charge = attendu.value(prefixe + QLatin1Char('/') + sujet);
    }
    // Within a period and a read; asserted loosely, the machine may be loaded.
    QVERIFY2(client.attendre_charge(prefixe + QLatin1Char('/') + sujet, charge, 30000),
             qPrintable(QString::fromUtf8(client.dernier(prefixe + QLatin1Char('/') + sujet).value_or("(rien)"))));
    qInfo("publié %lld ms après l'écriture (période %d ms)", chrono.elapsed(), PERIODE_MS);

    // The broker then holds exactly what the API gives.
    attendu.insert(prefixe + QStringLiteral("/status"), "online");
    if (charge.isEmpty())
        attendu.remove(prefixe + QLatin1Char('/') + sujet);
    QHash<QString, QByteArray> retenus;
    QVERIFY2(client.attendre([&] {
                 retenus = ClientMqtt::retenus(portBroker, prefixe + QStringLiteral("/#"), 300);
                 return retenus == attendu;
             }),
             qPrintable(ecart(retenus, attendu)));
}

void TestMqtt::panne_de_la_base()
{
    preparer_bateau();
    ClientMqtt client(portBroker);
    const std::unique_ptr<SalleMqtt> salle = ouvrir_salle(QStringLiteral("panne"), portBroker, client);
    QVERIFY(salle);
    QCOMPARE(client.dernier(QStringLiteral("panne/status")), QByteArray("online"));

    QString erreur = serveurBdd.arreter();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QVERIFY(client.attendre_charge(QStringLiteral("panne/status"), "offline"));
    QCOMPARE(ClientMqtt::retenus(portBroker, QStringLiteral("panne/status")).value(QStringLiteral("panne/status")),
             QByteArray("offline"));
    // The values stand meanwhile: an outage is not a removal.
    for (const mqtt_test::MessageRecu &message : client.messages())
        QVERIFY2(message.sujet.endsWith(QStringLiteral("/status")) || !message.charge.isEmpty(), qPrintable(message.sujet));

    erreur = serveurBdd.relancer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QVERIFY(client.attendre_charge(QStringLiteral("panne/status"), "online"));
    // Once back, a change is published again.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Circuits SET Tension = 11.8 WHERE Cle_primaire = 1"));
    const QByteArray charge = etat_attendu(*serveur, QStringLiteral("panne")).value(QStringLiteral("panne/circuit/1/state"));
    QVERIFY(charge.contains("11.8"));
    QVERIFY(client.attendre_charge(QStringLiteral("panne/circuit/1/state"), charge));
}

void TestMqtt::broker_relance()
{
    preparer_bateau();
    mqtt_test::BrokerPrive broker;
    QString erreur = broker.demarrer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    const quint16 port = broker.port();
    CaptureJournal journal;
    std::unique_ptr<SalleMqtt> salle;
    {
        ClientMqtt client(port);
        salle = ouvrir_salle(QStringLiteral("relance"), port, client);
        QVERIFY(salle);
    }
    const QString connecte = QStringLiteral("MQTT : connecté à mqtt://127.0.0.1:%1").arg(port);
    QCOMPARE(lignes_contenant(journal, connecte), 1);

    erreur = broker.arreter();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    ClientMqtt attente(port);
    QVERIFY(attente.attendre([&] { return !salle->lien().connecte(); }));
    // The HTTP service goes on meanwhile.
    QCOMPARE(serveur->requete("GET", "/elements?type=circuits&famille=1").statut, 200);

    // A broker that kept nothing: the room publishes its state again. The
    // link tried again meanwhile (every 100 to 400 ms) and logged the loss
    // once, not each failed try.
    erreur = broker.demarrer();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QCOMPARE(broker.port(), port);
    QVERIFY(attente.attendre([&] { return salle->lien().connecte(); }));
    QCOMPARE(lignes_contenant(journal, connecte), 2);
    QCOMPARE(lignes_contenant(journal, QStringLiteral("MQTT : connexion perdue (")), 1);
    QCOMPARE(lignes_contenant(journal, QStringLiteral("impossible")), 0);
    QHash<QString, QByteArray> attendu = etat_attendu(*serveur, QStringLiteral("relance"));
    attendu.insert(QStringLiteral("relance/status"), "online");
    QHash<QString, QByteArray> retenus;
    QVERIFY2(attente.attendre([&] {
                 retenus = ClientMqtt::retenus(port, QStringLiteral("relance/#"), 300);
                 return retenus == attendu;
             }),
             qPrintable(ecart(retenus, attendu)));
}

void TestMqtt::broker_injoignable_data()
{
    QTest::addColumn<QString>("hote");
    QTest::addColumn<int>("port");

    // Nothing listens on port 1 of this machine: refused at once.
    QTest::newRow("port ferme") << QStringLiteral("127.0.0.1") << 1;
    QTest::newRow("nom inconnu") << QStringLiteral("broker.invalid") << 1883;
}

void TestMqtt::broker_injoignable()
{
    QFETCH(QString, hote);
    QFETCH(int, port);
    CaptureJournal journal;
    ReglagesMqtt reglages = reglages_test(QStringLiteral("injoignable"), quint16(port));
    reglages.hote = hote;
    SalleMqtt salle(serveur->moteur(), reglages, nullptr);
    salle.demarrer();
    ClientMqtt attente(portBroker);
    // The link tries again and again, logging the failure once; the HTTP
    // service answers meanwhile.
    QVERIFY(attente.attendre([&] { return salle.lien().tentatives() >= 4; }));
    QCOMPARE(serveur->requete("GET", "/ping").statut, 200);
    const QString ligne = QStringLiteral("MQTT : connexion à %1 impossible (").arg(adresse_mqtt(reglages));
    QCOMPARE(lignes_contenant(journal, QStringLiteral("MQTT")), 1);
    QCOMPARE(lignes_contenant(journal, ligne), 1);
    QVERIFY(!salle.lien().connecte());
}

void TestMqtt::volonte_d_un_service_tue()
{
    preparer_bateau();
    QFile motDePasse(dossier.filePath(QStringLiteral("mqtt-secret")));
    QVERIFY(motDePasse.open(QIODevice::WriteOnly | QIODevice::Truncate));
    motDePasse.write("ne-pas-journaliser\n");
    motDePasse.close();
    QProcessEnvironment env = environnement_service();
    env.insert(QStringLiteral("TIDEWELL_MQTT_URL"), mqtt_test::url(portBroker));
    env.insert(QStringLiteral("TIDEWELL_MQTT_PREFIX"), QStringLiteral("volonte"));
    env.insert(QStringLiteral("TIDEWELL_MQTT_USER"), QStringLiteral("bord"));
    env.insert(QStringLiteral("TIDEWELL_MQTT_PASSWORD_FILE"), motDePasse.fileName());

    QVERIFY(ClientMqtt::effacer_retenus(portBroker, QStringLiteral("volonte/#")));
    ClientMqtt client(portBroker);
    QVERIFY(client.connecter());
    QVERIFY(client.abonner(QStringLiteral("volonte/status")));
    QProcess processus;
    processus.setProcessEnvironment(env);
    processus.setProcessChannelMode(QProcess::MergedChannels);
    processus.start(QStringLiteral(TIDEWELL_API_EXECUTABLE), {});
    QVERIFY(processus.waitForStarted());
    QByteArray sortie;
    const bool enLigne = client.attendre([&] {
        sortie += processus.readAll();
        return client.dernier(QStringLiteral("volonte/status")) == "online";
    });
    QVERIFY2(enLigne, sortie.constData());
    QVERIFY(client.attendre([&] {
        sortie += processus.readAll();
        return sortie.contains("MQTT : connecté à " + mqtt_test::url(portBroker).toUtf8());
    }));

    // No goodbye: the broker publishes the will as the socket drops.
    ::kill(pid_t(processus.processId()), SIGKILL);
    QVERIFY(processus.waitForFinished(10000));
    sortie += processus.readAll();
    QVERIFY(client.attendre_charge(QStringLiteral("volonte/status"), "offline"));
    QCOMPARE(ClientMqtt::retenus(portBroker, QStringLiteral("volonte/status")).value(QStringLiteral("volonte/status")),
             QByteArray("offline"));
    QVERIFY2(!sortie.contains("ne-pas-journaliser"), sortie.constData());
}

void TestMqtt::mqtts_data()
{
    QTest::addColumn<QString>("hote");
    QTest::addColumn<QString>("autorite");
    QTest::addColumn<bool>("accepte");

    QTest::newRow("certificat du broker") << QStringLiteral("localhost") << QStringLiteral("ca") << true;
    QTest::newRow("autre autorite") << QStringLiteral("localhost") << QStringLiteral("autre") << false;
    // The certificate names "localhost" only.
    QTest::newRow("nom hors du certificat") << QStringLiteral("127.0.0.1") << QStringLiteral("ca") << false;
}

void TestMqtt::mqtts()
{
    QFETCH(QString, hote);
    QFETCH(QString, autorite);
    QFETCH(bool, accepte);
    if (!brokerTls) {
        auto broker = std::make_unique<mqtt_test::BrokerPrive>();
        const QString erreur = certificats(broker->dossier());
        QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
        const QString demarrage = broker->demarrer();
        QVERIFY2(demarrage.isEmpty(), qPrintable(demarrage));
        brokerTls = std::move(broker);
    }

    CaptureJournal journal;
    ReglagesMqtt reglages = reglages_test(QStringLiteral("tls"), brokerTls->port());
    reglages.hote = hote;
    reglages.tls = true;
    reglages.fichierCa = brokerTls->dossier() + QLatin1Char('/') + autorite + QStringLiteral(".pem");
    SalleMqtt salle(serveur->moteur(), reglages, nullptr);
    salle.demarrer();
    ClientMqtt attente(portBroker);
    if (accepte) {
        QVERIFY(attente.attendre([&] { return salle.lien().connecte(); }));
        QCOMPARE(lignes_contenant(journal, QStringLiteral("MQTT : connecté à mqtts://localhost:")), 1);
        return;
    }
    // Refused at each try, told once; never connected.
    QVERIFY(attente.attendre([&] { return salle.lien().tentatives() >= 3; }));
    QVERIFY(!salle.lien().connecte());
    QCOMPARE(lignes_contenant(journal, QStringLiteral("MQTT : connexion à mqtts://%1:").arg(hote)), 1);
    QCOMPARE(lignes_contenant(journal, QStringLiteral("MQTT : connecté")), 0);
}

QTEST_GUILESS_MAIN(TestMqtt)
#include "tst_mqtt.moc"
