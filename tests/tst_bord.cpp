// The boat at a glance (GET /elements/bord) and its feed subject "bord": the
// exact bytes of an answer on a small boat, a failed statement answered 500,
// and the subject's snapshots on /flux (the GET's bytes, a new snapshot after
// a change, nothing while nothing changes).
#include "base_test.h"
#include "http_test.h"
#include "session_test.h"
#include "signalk/modele.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

constexpr int PERIODE_MS = 200;

// Two battery families (the second shown first), tanks in two families, a
// circuit family of eight circuits, and alarms: active on a tank, a battery
// and a sensor without family (the last two raised at the same instant), one
// without source, one whose battery is gone; one not under test and one not
// valid, both left out.
const QStringList BATEAU = {
    QStringLiteral("INSERT INTO TB_Familles (Cle_primaire, Nom, Type_source, Priorite_affichage) VALUES "
                   "(1, 'Parc', 4, 2), (2, 'Démarrage', 4, 1), (3, 'Eau', 3, 1), (4, 'Cuves', 3, 2), "
                   "(5, 'Lumières', 1, 1)"),
    // Service charges, Moteur discharges (and has no temperature probe), the
    // windlass battery reads a current of -0 and is not shown on the home
    // screen.
    QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, "
                   "Soc, Tension, Courant_differentiel, Temperature, Autonomie) VALUES "
                   "(1, 'Service', 1, 1, 0, 87.5, 12.9, 4.25, 21.5, NULL), "
                   "(2, 'Moteur', 2, 1, 3, 99, 12.6, -1.5, NULL, 72.4), "
                   "(3, 'Guindeau', 1, 0, 0, NULL, 12.2, -0.0, 0, 0)"),
    QStringLiteral("INSERT INTO TB_Reservoirs (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Etat_systeme, "
                   "Etat_entrees, Niveau, Capacite) VALUES "
                   "(1, 'Eau douce', 3, 1, 0, 0, 7, 400), (2, 'Eaux noires', 4, 1, 0, 1, 62.5, 80), "
                   "(3, 'Nourrice', 4, 2, 0, 0, NULL, 40)"),
    QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, ID_Famille, Priorite_affichage_accueil, Tension, Intensite) "
                   "VALUES (1, 'Feux', 5, 1, 12.5, 1.25), (2, 'Frigo', 5, 1, 12.8, 3.45), (3, 'Pompe', 5, 1, 12.6, 8), "
                   "(4, 'Salon', 5, 1, 230, 0.5), (5, 'Guindeau', 5, 1, 12.2, 0), (6, 'Radio', 5, 1, 12.7, 0.4), "
                   "(7, 'Pont', 5, 1, NULL, NULL), (8, 'Chauffe-eau', NULL, 0, 230, 4.1)"),
    QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, Nom, ID_Famille) VALUES (1, 'Cale', NULL)"),
    QStringLiteral("INSERT INTO TB_Events (Cle_primaire, Nom, Type_source, ID_Source, Validite, Alarme_source, Etat_test) "
                   "VALUES (1, 'Guindeau faible', 4, 3, 1, 1, 1), (2, 'Alarme générale', NULL, NULL, 1, 1, 1), "
                   "(3, 'Eau douce basse', 3, 1, 1, 2, 1), (4, 'Feux', 1, 1, 1, 1, 0), (5, 'Pompe', 1, 3, 0, 1, 1), "
                   "(6, 'Cale haute', 2, 1, 1, 1, 1), (7, 'Batterie retirée', 4, 99, 1, 1, 1)"),
    // Event 1 was raised, ended and raised again; 4 and 5 have newer rows
    // than any, and a row of another kind names key 2.
    QStringLiteral("INSERT INTO TB_Historique (Date, Type, Type_source, ID_Source) VALUES "
                   "('2026-01-01 10:00:00', 1, 6, 1), ('2026-01-01 11:00:00', 2, 6, 1), "
                   "('2026-01-01 12:00:00', 1, 6, 1), ('2026-01-01 13:00:00', 1, 6, 3), "
                   "('2026-01-01 12:00:00', 1, 6, 6), ('2026-01-01 14:00:00', 1, 6, 4), "
                   "('2026-01-01 14:00:00', 1, 6, 5), ('2026-01-01 15:00:00', 1, 1, 2)"),
};

// The answer for BATEAU: alarms newest first (a tie by key, those never
// raised last), batteries and tanks by family display order then their own,
// the five circuits drawing most (Radio's 5.08 W left out, Pont unmeasured)
// and the sum over all eight; V × A and capacity × level rounded to the
// nanounit (12.8 × 3.45 is 44.160000000000004 in doubles).
const QByteArray REPONSE_BATEAU = QByteArrayLiteral(R"({
    "alarmes": [
        {
            "depuis": "2026-01-01 13:00:00",
            "famille": 3,
            "id": 3,
            "nom": "Eau douce basse",
            "nom_source": "Eau douce",
            "source": 1,
            "type": "reservoirs"
        },
        {
            "depuis": "2026-01-01 12:00:00",
            "famille": 1,
            "id": 1,
            "nom": "Guindeau faible",
            "nom_source": "Guindeau",
            "source": 3,
            "type": "batteries"
        },
        {
            "depuis": "2026-01-01 12:00:00",
            "famille": null,
            "id": 6,
            "nom": "Cale haute",
            "nom_source": "Cale",
            "source": 1,
            "type": "capteurs"
        },
        {
            "depuis": null,
            "famille": null,
            "id": 2,
            "nom": "Alarme générale",
            "nom_source": null,
            "source": null,
            "type": null
        },
        {
            "depuis": null,
            "famille": null,
            "id": 7,
            "nom": "Batterie retirée",
            "nom_source": null,
            "source": null,
            "type": null
        }
    ],
    "batteries": [
        {
            "autonomie": 72.4,
            "courant": -1.5,
            "etat": 2,
            "famille": 2,
            "id": 2,
            "nom": "Moteur",
            "puissance": -18.9,
            "soc": 99,
            "temperature": null,
            "tension": 12.6
        },
        {
            "autonomie": 0,
            "courant": 0,
            "etat": 1,
            "famille": 1,
            "id": 3,
            "nom": "Guindeau",
            "puissance": 0,
            "soc": null,
            "temperature": 0,
            "tension": 12.2
        },
        {
            "autonomie": null,
            "courant": 4.25,
            "etat": 0,
            "famille": 1,
            "id": 1,
            "nom": "Service",
            "puissance": 54.825,
            "soc": 87.5,
            "temperature": 21.5,
            "tension": 12.9
        }
    ],
    "consommation": {
        "circuits": [
            {
                "famille": null,
                "id": 8,
                "nom": "Chauffe-eau",
                "puissance": 943
            },
            {
                "famille": 5,
                "id": 4,
                "nom": "Salon",
                "puissance": 115
            },
            {
                "famille": 5,
                "id": 3,
                "nom": "Pompe",
                "puissance": 100.8
            },
            {
                "famille": 5,
                "id": 2,
                "nom": "Frigo",
                "puissance": 44.16
            },
            {
                "famille": 5,
                "id": 1,
                "nom": "Feux",
                "puissance": 15.625
            }
        ],
        "puissance": 1223.665
    },
    "reservoirs": [
        {
            "capacite": 400,
            "etat": 1,
            "famille": 3,
            "fluide": "freshWater",
            "id": 1,
            "litres": 28,
            "niveau": 7,
            "nom": "Eau douce"
        },
        {
            "capacite": 80,
            "etat": 2,
            "famille": 4,
            "fluide": "blackWater",
            "id": 2,
            "litres": 50,
            "niveau": 62.5,
            "nom": "Eaux noires"
        },
        {
            "capacite": 40,
            "etat": 0,
            "famille": 4,
            "fluide": null,
            "id": 3,
            "litres": null,
            "niveau": null,
            "nom": "Nourrice"
        }
    ],
    "status": "ok"
}
)");

// A GET answer's body as it stands at depth 1 of a message: each line after
// the first four spaces further right, no final line feed.
QByteArray a_la_profondeur_1(QByteArray corps)
{
    corps.chop(1);
    corps.replace("\n", "\n    ");
    return corps;
}

// A client of /flux that keeps every message's text.
class ClientFlux
{
public:
    explicit ClientFlux(quint16 port)
    {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                         [this](const QString &texte) { textes_.append(texte.toUtf8()); });
        QObject::connect(&socket_, &QWebSocket::connected, &socket_, [this] { ouvert_ = true; });
        socket_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/flux").arg(port)));
    }
    bool ouvrir() { return QTest::qWaitFor([this] { return ouvert_; }, 10000); }
    void envoyer(const QByteArray &texte) { socket_.sendTextMessage(QString::fromUtf8(texte)); }
    // The next message not yet taken, parsed; empty when none came in time.
    QJsonObject suivant(int delaiMs = 10000)
    {
        if (!QTest::qWaitFor([this] { return lus_ < textes_.size(); }, delaiMs))
            return {};
        return QJsonDocument::fromJson(textes_[lus_++]).object();
    }
    QByteArray texte() const { return textes_.value(lus_ - 1); }
    qsizetype en_attente() const { return textes_.size() - lus_; }

private:
    QWebSocket socket_;
    QList<QByteArray> textes_;
    qsizetype lus_ = 0;
    bool ouvert_ = false;
};

// The "donnees" of a snapshot message, as the bytes the GET answers at depth 1.
QByteArray donnees(const QByteArray &message)
{
    const QByteArray debut = "\"donnees\": ";
    const qsizetype ou = message.indexOf(debut);
    const qsizetype fin = message.indexOf(",\n    \"seq\": ");
    if (ou < 0 || fin < 0)
        return {};
    return message.mid(ou + debut.size(), fin - ou - debut.size());
}

} // namespace

class TestBord : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void reponse();
    void vide();
    void echec_requete_data();
    void echec_requete();
    void connexion_perdue();
    void sujet_du_flux();

private:
    std::unique_ptr<ServeurTest> serveur;
};

void TestBord::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_bord"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    // Tanks 1 and 2 are named in the Signal K map, tank 3 is not.
    ReglagesSignalK reglages;
    reglages.carte.fluides = {{1, QStringLiteral("freshWater")}, {2, QStringLiteral("blackWater")}};
    definir_reglages_signalk(reglages);
    ReglagesFlux flux;
    flux.periode = std::chrono::milliseconds(PERIODE_MS);
    serveur = std::make_unique<ServeurTest>(flux);
    QVERIFY(serveur->port() != 0);
}

void TestBord::init()
{
    const QString erreur = base_test::remplir_tables(BATEAU);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

void TestBord::reponse()
{
    // The query string is ignored.
    const ReponseHttp reponse = serveur->requete("GET", "/elements/bord?type=circuits");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
    QCOMPARE(reponse.corps, REPONSE_BATEAU);
    // A current of -0 gives 0, and so does its power.
    QVERIFY(!reponse.corps.contains(": -0,") && !reponse.corps.contains(": -0\n"));
}

void TestBord::vide()
{
    const QString erreur = base_test::vider_tables();
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    const ReponseHttp reponse = serveur->requete("GET", "/elements/bord");
    QCOMPARE(reponse.statut, 200);
    QCOMPARE(reponse.corps, QByteArray(R"({
    "alarmes": [
    ],
    "batteries": [
    ],
    "consommation": {
        "circuits": [
        ],
        "puissance": 0
    },
    "reservoirs": [
    ],
    "status": "ok"
}
)"));
}

void TestBord::echec_requete_data()
{
    QTest::addColumn<QString>("table");

    QTest::newRow("evenements") << "TB_Events";
    QTest::newRow("historique") << "TB_Historique";
    QTest::newRow("batteries") << "TB_Batteries";
    QTest::newRow("familles") << "TB_Familles";
    QTest::newRow("circuits") << "TB_Circuits";
    QTest::newRow("reservoirs") << "TB_Reservoirs";
}

void TestBord::echec_requete()
{
    QFETCH(QString, table);
    const base_test::PanneBdd absente = base_test::table_absente(table);
    QVERIFY2(absente.erreur().isEmpty(), qPrintable(absente.erreur()));
    const ReponseHttp reponse = serveur->requete("GET", "/elements/bord");
    const QString ecart = ecart_erreur_sql(reponse, QStringLiteral("erreur"), {table});
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
}

void TestBord::connexion_perdue()
{
    const QString ecart = session_test::ecart_connexion_coupee(*serveur, "/elements/bord");
    QVERIFY2(ecart.isEmpty(), qPrintable(ecart));
}

void TestBord::sujet_du_flux()
{
    ClientFlux client(serveur->port());
    QVERIFY(client.ouvrir());
    client.envoyer(R"({"id": 1, "type": "abonner", "sujets": ["bord"]})");
    QJsonObject message = client.suivant();
    QCOMPARE(message.value(QStringLiteral("type")).toString(), QStringLiteral("instantane"));
    QCOMPARE(message.value(QStringLiteral("sujet")).toString(), QStringLiteral("bord"));
    QCOMPARE(donnees(client.texte()), a_la_profondeur_1(serveur->requete("GET", "/elements/bord").corps));

    // One value changes: the whole answer comes again, as the GET gives it.
    VERIFIER_SQL(QStringLiteral("UPDATE TB_Batteries SET Soc = 86 WHERE Cle_primaire = 1"));
    message = client.suivant();
    QCOMPARE(message.value(QStringLiteral("type")).toString(), QStringLiteral("instantane"));
    const QByteArray apres = serveur->requete("GET", "/elements/bord").corps;
    QVERIFY(apres.contains("\"soc\": 86,"));
    QCOMPARE(donnees(client.texte()), a_la_profondeur_1(apres));

    // Reads that find the same bytes send nothing. The service's session
    // counts its statements (this loop's own included): at least four per
    // read, so twelve more are at least two more reads.
    const qint64 avant = base_test::questions_service();
    qint64 sondages = 1;
    QVERIFY(QTest::qWaitFor([&] {
        return base_test::questions_service() - avant - ++sondages >= 12;
    }, 30000));
    QCOMPARE(client.en_attente(), 0);
}

QTEST_GUILESS_MAIN(TestBord)
#include "tst_bord.moc"
