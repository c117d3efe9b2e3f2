// The history's kept windows against the private server: a long window asked
// again gives the bytes a fresh computation gives, when its end moves past a
// bucket boundary, when rows land in the open bucket, and when rows land in a
// closed one and the change is told; what is not told stays kept (which shows
// it came from memory) for as long as it may. The change hub is driven as the
// change follower drives it.
#include "base_test.h"
#include "db/changements.h"
#include "db/fil_bdd.h"
#include "history/cache_historique.h"
#include "history/periodes.h"
#include "history/serie_mesures.h"
#include "history/source_mesure.h"
#include "http_test.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

constexpr qint64 MIB = 1024 * 1024;
constexpr int ID_VARIABLE = 10;
constexpr int ID_CIRC_ENERGIE = 50;
// An instant of January 2026 near which the request instants are placed,
// either side of a bucket boundary (frontiere).
constexpr qint64 FRONTIERE = 1767277440;

QString texte_date(qint64 secondes)
{
    return QDateTime::fromSecsSinceEpoch(secondes, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The boundary of period `periode`'s buckets at or just before FRONTIERE.
qint64 frontiere(int periode)
{
    const qint64 largeur = regroupement_periode(periode);
    return FRONTIERE / largeur * largeur;
}

// Rows of sensor `id` every 10 minutes (give or take) over the 31 days before
// `fin`, with values that make the averages' last bits count, a few NULLs,
// and rows on the very seconds that start and end a bucket.
QString inserer_historique(int id, qint64 fin, int periode)
{
    const qint64 largeur = regroupement_periode(periode);
    QStringList lignes;
    for (qint64 i = 0; i < 31 * 144; ++i) {
        const qint64 date = fin - 31 * 86400 + i * 600 + (i * 37) % 300;
        const QString valeur =
            i % 53 == 0 ? QStringLiteral("NULL") : QString::number(10 + (i % 97) * 0.1 + (i % 7) * 0.013, 'g', 17);
        lignes << QStringLiteral("(%1, %2, '%3', %4)").arg(id).arg(ID_VARIABLE).arg(texte_date(date), valeur);
    }
    for (qint64 k = 1; k < 5; ++k) {
        const qint64 bord = fin / largeur * largeur - k * 7 * largeur;
        lignes << QStringLiteral("(%1, %2, '%3', 3.3)").arg(id).arg(ID_VARIABLE).arg(texte_date(bord))
               << QStringLiteral("(%1, %2, '%3', 7.7)").arg(id).arg(ID_VARIABLE).arg(texte_date(bord - 1));
    }
    return QStringLiteral("INSERT INTO TB_Mesures_capteurs (ID, ID_Variable, Date, Valeur) VALUES ")
           + lignes.join(QStringLiteral(", "));
}

QString inserer_mesure(int id, qint64 date, double valeur)
{
    return QStringLiteral("INSERT INTO TB_Mesures_capteurs (ID, ID_Variable, Date, Valeur) VALUES (%1, %2, '%3', %4)")
        .arg(id)
        .arg(ID_VARIABLE)
        .arg(texte_date(date))
        .arg(valeur);
}

// The answer body of "/mesures" for sensor `id` over `periode`, at the request
// instant `finMs`, as the route builds it.
QByteArray serie(int periode, qint64 finMs, int id = 1)
{
    SourceMesure source;
    source.type = QStringLiteral("capteurs");
    source.id = id;
    source.periode = periode;
    source.dateFin = QDateTime::fromMSecsSinceEpoch(finMs, Qt::UTC);
    source.nomTable = QStringLiteral("TB_Mesures_capteurs");
    source.tableElement = QStringLiteral("TB_Capteurs");
    source.colonneActuelle = QStringLiteral("Valeur");
    source.idVariable = ID_VARIABLE;
    return attendre_fil_bdd<QByteArray>([&] { return construire_serie_mesures(source).data(); });
}

// What happens between the two requests.
enum class Ecriture { Aucune, SeauOuvert, SeauFerme };
enum class Nouvelle { Aucune, Table, AutreTable, Tout, ArretSuivi };

// The boat-local dates of the database's clock for both offsets the energy
// cases use: when either moves, so may a window.
QString jours_energie()
{
    return base_test::valeur(QStringLiteral("SELECT CONCAT(UTC_DATE(), ' ', DATE(UTC_TIMESTAMP() - INTERVAL 5 HOUR))"))
        .toString();
}

} // namespace

Q_DECLARE_METATYPE(Ecriture)
Q_DECLARE_METATYPE(Nouvelle)

class TestCacheHistorique : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void reglage_data();
    void reglage();
    void seaux_data();
    void seaux();
    void seaux_dates_data();
    void seaux_dates();
    void resolution_data();
    void resolution();
    void borne_et_lru();
    void energie_data();
    void energie();

private:
    // Drives the hub as the change follower does.
    void suivi(bool actif) { changements.regler_actif(actif); }
    void configurer(qint64 octets, std::chrono::milliseconds periode = std::chrono::hours(1))
    {
        configurer_cache_historique(octets, periode);
    }

    Changements changements;
    std::unique_ptr<ServeurTest> serveur;
};

void TestCacheHistorique::initTestCase()
{
    const QString erreur = base_test::preparer(QStringLiteral("tidewell_cache_historique"));
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    brancher_cache_historique(changements);
    serveur = std::make_unique<ServeurTest>();
    QVERIFY(serveur->port() != 0);
}

void TestCacheHistorique::init()
{
    suivi(true);
    configurer(16 * MIB);
    const QString erreur = base_test::remplir_tables({
        QStringLiteral("INSERT INTO TB_Capteurs (Cle_primaire, ID_Variable, Valeur) VALUES (1, %1, 4), (2, %1, 5), "
                       "(3, %1, 6)")
            .arg(ID_VARIABLE),
        QStringLiteral("INSERT INTO TB_Variables (Cle_primaire, Code) VALUES (%1, 'Capt'), (%2, 'Circ_energie')")
            .arg(ID_VARIABLE)
            .arg(ID_CIRC_ENERGIE),
        QStringLiteral("INSERT INTO TB_Batteries (Cle_primaire, Nom) VALUES (1, 'Service')"),
        QStringLiteral("INSERT INTO TB_Modules_config (Adresse_k_bus, Type, ID_Batterie) VALUES (10, 0, 1)"),
        QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom, Consigne, Adresse_module) VALUES "
                       "(101, 'Pompe', 1, 10), (102, 'Frigo', 0, 10)"),
    });
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
}

void TestCacheHistorique::reglage_data()
{
    QTest::addColumn<QByteArray>("valeur");
    QTest::addColumn<qint64>("octets"); // -1: refused

    QTest::newRow("absent") << QByteArray() << 16 * MIB;
    QTest::newRow("0 : éteint") << QByteArray("0") << qint64(0);
    QTest::newRow("64") << QByteArray("64") << 64 * MIB;
    QTest::newRow("4096") << QByteArray("4096") << 4096 * MIB;
    QTest::newRow("4097") << QByteArray("4097") << qint64(-1);
    QTest::newRow("négatif") << QByteArray("-1") << qint64(-1);
    QTest::newRow("mot") << QByteArray("beaucoup") << qint64(-1);
    QTest::newRow("décimal") << QByteArray("1.5") << qint64(-1);
}

void TestCacheHistorique::reglage()
{
    QFETCH(QByteArray, valeur);
    QFETCH(qint64, octets);
    const QByteArray avant = qgetenv("TIDEWELL_HISTORY_CACHE_MIB");
    const auto remettre = qScopeGuard([&] { qputenv("TIDEWELL_HISTORY_CACHE_MIB", avant); });
    qputenv("TIDEWELL_HISTORY_CACHE_MIB", valeur);
    const Resultat<qint64> lu = lire_reglage_cache_historique();
    if (octets < 0) {
        QVERIFY(!lu);
        QVERIFY2(lu.echec().contains(QLatin1StringView("TIDEWELL_HISTORY_CACHE_MIB")), qPrintable(lu.echec()));
        QVERIFY2(lu.echec().contains(QString::fromLatin1(valeur)), qPrintable(lu.echec()));
    } else {
        QVERIFY2(lu, lu ? "" : qPrintable(lu.echec()));
        QCOMPARE(*lu, octets);
    }
}

void TestCacheHistorique::seaux_data()
{
    QTest::addColumn<int>("periode");
    QTest::addColumn<bool>("suiviActif");
    QTest::addColumn<int>("confianceMs");
    QTest::addColumn<Ecriture>("ecriture");
    QTest::addColumn<Nouvelle>("nouvelle");
    QTest::addColumn<bool>("fraiche"); // else what was kept before the write

    const int heure = 3600 * 1000;
    for (const int periode : {2, 3}) {
        const QByteArray p = " p" + QByteArray::number(periode);
        QTest::newRow("frontière passée, rien d'écrit" + p)
            << periode << true << heure << Ecriture::Aucune << Nouvelle::Aucune << true;
        QTest::newRow("seau ouvert écrit, sans nouvelle" + p)
            << periode << true << heure << Ecriture::SeauOuvert << Nouvelle::Aucune << true;
        QTest::newRow("seau fermé écrit, table dite" + p)
            << periode << true << heure << Ecriture::SeauFerme << Nouvelle::Table << true;
    }
    QTest::newRow("seau fermé écrit, sans nouvelle : gardé")
        << 3 << true << heure << Ecriture::SeauFerme << Nouvelle::Aucune << false;
    QTest::newRow("seau fermé écrit, une autre table dite : gardé")
        << 3 << true << heure << Ecriture::SeauFerme << Nouvelle::AutreTable << false;
    QTest::newRow("seau fermé écrit, tout dit")
        << 3 << true << heure << Ecriture::SeauFerme << Nouvelle::Tout << true;
    QTest::newRow("seau fermé écrit, suivi arrêté")
        << 3 << true << heure << Ecriture::SeauFerme << Nouvelle::ArretSuivi << true;
    QTest::newRow("sans suivi, dans la période : gardé")
        << 3 << false << heure << Ecriture::SeauFerme << Nouvelle::Aucune << false;
    QTest::newRow("sans suivi, période passée")
        << 3 << false << 1 << Ecriture::SeauFerme << Nouvelle::Aucune << true;
}

void TestCacheHistorique::seaux()
{
    QFETCH(int, periode);
    QFETCH(bool, suiviActif);
    QFETCH(int, confianceMs);
    QFETCH(Ecriture, ecriture);
    QFETCH(Nouvelle, nouvelle);
    QFETCH(bool, fraiche);

    const qint64 largeur = regroupement_periode(periode);
    const qint64 bord = frontiere(periode);
    // Either side of a boundary, with a millisecond part: the window's start
    // crosses one too, since the window is 200 buckets long.
    const qint64 avant = (bord - 7) * 1000 + 250;
    const qint64 apres = (bord + 7) * 1000 + 750;
    VERIFIER_SQL(inserer_historique(1, bord, periode));
    suivi(suiviActif);

    // Fresh computations, with nothing kept.
    configurer(0);
    const QByteArray fraicheAvant = serie(periode, avant);
    const QByteArray ancienne = serie(periode, apres);

    configurer(16 * MIB, std::chrono::milliseconds(confianceMs));
    QCOMPARE(serie(periode, avant), fraicheAvant);
    QVERIFY(octets_cache_historique() > 0);

    switch (ecriture) {
    case Ecriture::Aucune:
        break;
    case Ecriture::SeauOuvert:
        // The bucket open at the first request (complete at the second) and
        // the one open at the second.
        VERIFIER_SQL(inserer_mesure(1, bord - 3, 1000));
        VERIFIER_SQL(inserer_mesure(1, bord + 2, 2000));
        break;
    case Ecriture::SeauFerme:
        VERIFIER_SQL(inserer_mesure(1, bord - 50 * largeur + 5, 1000));
        break;
    }
    switch (nouvelle) {
    case Nouvelle::Aucune:
        break;
    case Nouvelle::Table:
        changements.signaler({QStringLiteral("TB_Mesures_capteurs")});
        break;
    case Nouvelle::AutreTable:
        changements.signaler({QStringLiteral("TB_Mesures_batteries"), QStringLiteral("TB_Capteurs")});
        break;
    case Nouvelle::Tout:
        changements.signaler({});
        break;
    case Nouvelle::ArretSuivi:
        suivi(false);
        break;
    }

    QByteArray vue = serie(periode, apres);
    if (fraiche && confianceMs < 1000) {
        // Trusted for one period: the fresh read comes once it has passed.
        QTRY_VERIFY_WITH_TIMEOUT((vue = serie(periode, apres)) != ancienne, 10000);
    }
    // Asked again, the same.
    QCOMPARE(serie(periode, apres), vue);

    configurer(0);
    const QByteArray attendue = serie(periode, apres);
    if (ecriture != Ecriture::Aucune)
        QVERIFY(attendue != ancienne);
    QCOMPARE(vue, fraiche ? attendue : ancienne);
}

// The follower tells the earliest date of the rows each transaction touched:
// what lies before it is kept, the rest read again. A marker row, written
// untold in a closed bucket, shows which buckets came from memory.
void TestCacheHistorique::seaux_dates_data()
{
    QTest::addColumn<int>("periode");
    QTest::addColumn<QList<qint64>>("lignes"); // seconds from the boundary; the first is the earliest
    QTest::addColumn<QString>("dite");         // the table told with the first row's date; empty: no date
    QTest::addColumn<qint64>("marqueur");      // in buckets from the boundary
    QTest::addColumn<bool>("marqueurGarde");

    const QString capteurs = QStringLiteral("TB_Mesures_capteurs");
    for (const int periode : {2, 3}) {
        const qint64 l = regroupement_periode(periode);
        const QByteArray p = " p" + QByteArray::number(periode);
        QTest::newRow("seau ouvert, daté : seaux fermés gardés" + p)
            << periode << QList<qint64>{2, 5} << capteurs << qint64(-150) << true;
        QTest::newRow("seau fermé, daté : les seaux d'avant gardés" + p)
            << periode << QList<qint64>{-50 * l + 5, -20 * l + 5} << capteurs << qint64(-150) << true;
        QTest::newRow("seau fermé, daté : ce seau et les suivants relus" + p)
            << periode << QList<qint64>{-50 * l + 5} << capteurs << qint64(-30) << false;
    }
    const qint64 l = regroupement_periode(3);
    QTest::newRow("seau fermé, sans date : tout relu")
        << 3 << QList<qint64>{-50 * l + 5} << QString() << qint64(-150) << false;
    QTest::newRow("seau fermé, une autre table datée : tout relu")
        << 3 << QList<qint64>{-50 * l + 5} << QStringLiteral("TB_Mesures_batteries") << qint64(-150) << false;
    QTest::newRow("avant la fenêtre, daté : tout relu")
        << 3 << QList<qint64>{-201 * l - 100} << capteurs << qint64(-150) << false;
    QTest::newRow("seau du marqueur, daté au premier seau : relu")
        << 3 << QList<qint64>{-150 * l} << capteurs << qint64(-150) << false;
    QTest::newRow("juste après le seau du marqueur, daté : gardé")
        << 3 << QList<qint64>{-149 * l} << capteurs << qint64(-150) << true;
}

void TestCacheHistorique::seaux_dates()
{
    QFETCH(int, periode);
    QFETCH(QList<qint64>, lignes);
    QFETCH(QString, dite);
    QFETCH(qint64, marqueur);
    QFETCH(bool, marqueurGarde);

    const qint64 largeur = regroupement_periode(periode);
    const qint64 bord = frontiere(periode);
    const qint64 avant = (bord - 7) * 1000 + 250;
    const qint64 apres = (bord + 7) * 1000 + 750;
    VERIFIER_SQL(inserer_historique(1, bord, periode));

    configurer(16 * MIB);
    serie(periode, avant);
    QVERIFY(octets_cache_historique() > 0);

    // The marker's bucket, closed and inside the window at both requests.
    const qint64 dateMarqueur = bord + marqueur * largeur + largeur / 2;
    VERIFIER_SQL(inserer_mesure(1, dateMarqueur, 5000));
    for (const qint64 ligne : lignes)
        VERIFIER_SQL(inserer_mesure(1, bord + ligne, 1000 + ligne % 97));
    const QSet<QString> tables{QStringLiteral("TB_Mesures_capteurs")};
    QHash<QString, QDateTime> dates;
    if (!dite.isEmpty())
        dates.insert(dite, QDateTime::fromSecsSinceEpoch(bord + lignes.first(), Qt::UTC));
    changements.signaler(tables, dates);

    const QByteArray vue = serie(periode, apres);
    configurer(0);
    const QByteArray avecMarqueur = serie(periode, apres);
    VERIFIER_SQL(QStringLiteral("DELETE FROM TB_Mesures_capteurs WHERE Valeur=5000"));
    const QByteArray sansMarqueur = serie(periode, apres);
    QVERIFY(avecMarqueur != sansMarqueur);
    QCOMPARE(vue, marqueurGarde ? sansMarqueur : avecMarqueur);
}

// A long window keeps its source's resolution (variable, precision, unit)
// until a table it was read from is told; the element's live value is read
// at every request.
void TestCacheHistorique::resolution_data()
{
    QTest::addColumn<bool>("suiviActif");
    QTest::addColumn<int>("confianceMs");
    QTest::addColumn<QString>("ecriture");
    QTest::addColumn<QString>("dite"); // empty: nothing told
    QTest::addColumn<bool>("fraiche");

    const int heure = 3600 * 1000;
    const QString precision = QStringLiteral("UPDATE TB_Capteurs SET Precision_affichage_mesures=3 WHERE Cle_primaire=1");
    const QString unite = QStringLiteral("UPDATE TB_Variables SET Unite='bar' WHERE Cle_primaire=%1").arg(ID_VARIABLE);
    const QString valeur = QStringLiteral("UPDATE TB_Capteurs SET Valeur=42.25 WHERE Cle_primaire=1");
    QTest::newRow("valeur actuelle, sans nouvelle : lue")
        << true << heure << valeur << QString() << true;
    QTest::newRow("précision, sans nouvelle : gardée") << true << heure << precision << QString() << false;
    QTest::newRow("précision, table dite") << true << heure << precision << QStringLiteral("TB_Capteurs") << true;
    QTest::newRow("unité, table dite") << true << heure << unite << QStringLiteral("TB_Variables") << true;
    QTest::newRow("unité, une autre table dite : gardée")
        << true << heure << unite << QStringLiteral("TB_Mesures_capteurs") << false;
    QTest::newRow("sans suivi, dans la période : gardée") << false << heure << precision << QString() << false;
    QTest::newRow("sans suivi, période passée") << false << 1 << precision << QString() << true;
}

void TestCacheHistorique::resolution()
{
    QFETCH(bool, suiviActif);
    QFETCH(int, confianceMs);
    QFETCH(QString, ecriture);
    QFETCH(QString, dite);
    QFETCH(bool, fraiche);

    VERIFIER_SQL(QStringLiteral("UPDATE TB_Variables SET Unite='V' WHERE Cle_primaire=%1").arg(ID_VARIABLE));
    VERIFIER_SQL(inserer_mesure(1, QDateTime::currentSecsSinceEpoch() - 86400, 12.5));
    suivi(suiviActif);
    // What the source's resolution and live value give; the points move
    // with the request instant.
    const auto tete = [&] {
        const ReponseHttp reponse = serveur->requete("GET", "/mesures?type=capteurs&id=1&periode=3");
        const QJsonObject objet = QJsonDocument::fromJson(reponse.corps).object();
        return QStringLiteral("%1 %2 %3 %4")
            .arg(reponse.statut)
            .arg(objet.value(QStringLiteral("unite")).toString())
            .arg(objet.value(QStringLiteral("precision")).toInt())
            .arg(objet.value(QStringLiteral("valeur_actuelle")).toDouble());
    };

    configurer(16 * MIB, std::chrono::milliseconds(confianceMs));
    const QString ancienne = tete();
    QCOMPARE(ancienne, QStringLiteral("200 V 0 4"));
    VERIFIER_SQL(ecriture);
    if (!dite.isEmpty())
        changements.signaler({dite});

    QString vue = tete();
    if (fraiche && confianceMs < 1000)
        QTRY_VERIFY_WITH_TIMEOUT((vue = tete()) != ancienne, 10000);
    configurer(0);
    const QString attendue = tete();
    QVERIFY(attendue != ancienne);
    QCOMPARE(vue, fraiche ? attendue : ancienne);
}

void TestCacheHistorique::borne_et_lru()
{
    const qint64 bord = frontiere(3);
    const qint64 instant = (bord - 7) * 1000;
    for (int id = 1; id <= 3; ++id)
        VERIFIER_SQL(inserer_historique(id, bord, 3));
    configurer(0);
    QList<QByteArray> anciennes;
    for (int id = 1; id <= 3; ++id)
        anciennes << serie(3, instant, id);

    // Room for two series of this size, not three.
    configurer(16 * MIB);
    QCOMPARE(serie(3, instant, 1), anciennes[0]);
    const qint64 uneSerie = octets_cache_historique();
    QVERIFY(uneSerie > 0);
    const qint64 borne = uneSerie * 5 / 2;
    configurer(borne);
    for (const int id : {1, 2, 1, 3}) // 2 is then the least recently used
        QCOMPARE(serie(3, instant, id), anciennes[id - 1]);
    QVERIFY(octets_cache_historique() <= borne);
    QCOMPARE(octets_cache_historique(), 2 * uneSerie);

    // A closed bucket of each written, untold: only the evicted one reads it
    // (last, since keeping it again evicts another).
    for (int id = 1; id <= 3; ++id)
        VERIFIER_SQL(inserer_mesure(id, bord - 50 * regroupement_periode(3) + 5, 1000));
    QCOMPARE(serie(3, instant, 1), anciennes[0]);
    QCOMPARE(serie(3, instant, 3), anciennes[2]);
    QVERIFY(serie(3, instant, 2) != anciennes[1]);

    // Off: nothing kept, every request reads.
    configurer(0);
    QVERIFY(serie(3, instant, 1) != anciennes[0]);
    QCOMPARE(octets_cache_historique(), qint64(0));
}

void TestCacheHistorique::energie_data()
{
    QTest::addColumn<bool>("suiviActif");
    QTest::addColumn<int>("confianceMs");
    QTest::addColumn<QStringList>("ecritures");
    QTest::addColumn<QStringList>("tables"); // told by the follower; null: nothing told
    QTest::addColumn<QString>("date");       // the records' earliest date told, as SQL; empty: none
    QTest::addColumn<bool>("fraiche");

    const int heure = 3600 * 1000;
    const QString releve = QStringLiteral("INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type) "
                                          "VALUES (102, %1, UTC_DATE() - INTERVAL 3 DAY + INTERVAL 1 HOUR, 9.5, 2)")
                               .arg(ID_CIRC_ENERGIE);
    const QString dateReleve = QStringLiteral("UTC_DATE() - INTERVAL 3 DAY + INTERVAL 1 HOUR");
    // A record of the current, unfinished step: after every window's end.
    const QString courant = QStringLiteral("INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type) "
                                           "VALUES (101, %1, UTC_TIMESTAMP(), 9.5, 2)")
                                .arg(ID_CIRC_ENERGIE);
    const QString dateCourante = QStringLiteral("UTC_TIMESTAMP()");
    const QString renommer = QStringLiteral("UPDATE TB_Circuits SET Nom='Pompe de cale' WHERE Cle_primaire=101");
    const QString fuseau = QStringLiteral("INSERT INTO TB_Configuration (Nom, Valeur) VALUES ('Fuseau_horaire', '-5')");
    const QString mesures = QStringLiteral("TB_Mesures_circuits");
    QTest::newRow("relevé, sans nouvelle : gardé") << true << heure << QStringList{releve} << QStringList() << QString()
                                                   << false;
    QTest::newRow("relevé, table dite")
        << true << heure << QStringList{releve} << QStringList{mesures} << QString() << true;
    QTest::newRow("relevé, table dite avec sa date")
        << true << heure << QStringList{releve} << QStringList{mesures} << dateReleve << true;
    // The late record, untold, shows the window came from memory.
    QTest::newRow("relevé du pas en cours daté : gardé")
        << true << heure << QStringList{releve, courant} << QStringList{mesures} << dateCourante << false;
    QTest::newRow("relevé du pas en cours daté, circuit renommé")
        << true << heure << QStringList{courant, renommer} << QStringList{mesures, QStringLiteral("TB_Circuits")}
        << dateCourante << true;
    QTest::newRow("circuit renommé, table dite")
        << true << heure << QStringList{renommer} << QStringList{QStringLiteral("TB_Circuits")} << QString() << true;
    QTest::newRow("fuseau changé, table dite") << true << heure << QStringList{fuseau}
                                               << QStringList{QStringLiteral("TB_Configuration")} << QString() << true;
    QTest::newRow("relevé, une autre table dite : gardé")
        << true << heure << QStringList{releve} << QStringList{QStringLiteral("TB_Mesures_capteurs")} << QString()
        << false;
    QTest::newRow("relevé, tout dit") << true << heure << QStringList{releve} << QStringList{QString()} << QString()
                                      << true;
    QTest::newRow("sans suivi, dans la période : gardé")
        << false << heure << QStringList{releve} << QStringList() << QString() << false;
    QTest::newRow("sans suivi, période passée")
        << false << 1 << QStringList{releve} << QStringList() << QString() << true;
}

void TestCacheHistorique::energie()
{
    QFETCH(bool, suiviActif);
    QFETCH(int, confianceMs);
    QFETCH(QStringList, ecritures);
    QFETCH(QStringList, tables);
    QFETCH(QString, date);
    QFETCH(bool, fraiche);

    // Hourly records of both circuits over the last 32 days, by the
    // database's clock.
    VERIFIER_SQL(QStringLiteral("INSERT INTO TB_Mesures_circuits (ID, ID_Variable, Date, Valeur, Type) "
                                "WITH RECURSIVE h (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM h WHERE n < 768) "
                                "SELECT c.id, %1, UTC_TIMESTAMP() - INTERVAL n HOUR, ROUND(n * 0.137 + c.id, 3), 2 "
                                "FROM h, (SELECT 101 AS id UNION ALL SELECT 102) c")
                     .arg(ID_CIRC_ENERGIE));
    suivi(suiviActif);
    const QByteArray cible = "/energie?type=batteries&id=1&periode=3";
    const auto corps = [&] {
        const ReponseHttp reponse = serveur->requete("GET", cible);
        return reponse.statut == 200 ? reponse.corps : QByteArray();
    };

    // A window that moves (midnight) between the requests makes a case say
    // nothing: it is tried again.
    for (int essai = 0; essai < 3; ++essai) {
        const QString jours = jours_energie();
        configurer(0);
        const QByteArray ancienne = corps();
        QVERIFY(!ancienne.isEmpty());
        configurer(16 * MIB, std::chrono::milliseconds(confianceMs));
        QCOMPARE(corps(), ancienne);
        QVERIFY(octets_cache_historique() > qint64(ancienne.size()));

        for (const QString &ecriture : ecritures)
            VERIFIER_SQL(ecriture);
        QHash<QString, QDateTime> dates;
        if (!date.isEmpty()) {
            const QDateTime lue = base_test::valeur(QStringLiteral("SELECT ") + date).toDateTime();
            dates.insert(QStringLiteral("TB_Mesures_circuits"), QDateTime(lue.date(), lue.time(), Qt::UTC));
        }
        if (tables == QStringList{QString()})
            changements.signaler({});
        else if (!tables.isEmpty())
            changements.signaler(QSet<QString>(tables.cbegin(), tables.cend()), dates);

        QByteArray vue = corps();
        if (fraiche && confianceMs < 1000)
            QTRY_VERIFY_WITH_TIMEOUT((vue = corps()) != ancienne, 10000);
        QCOMPARE(corps(), vue);
        configurer(0);
        const QByteArray attendue = corps();
        if (jours_energie() == jours) {
            QVERIFY(attendue != ancienne);
            QCOMPARE(vue, fraiche ? attendue : ancienne);
            return;
        }
        for (const QString &remise : {QStringLiteral("DELETE FROM TB_Configuration"),
                                      QStringLiteral("UPDATE TB_Circuits SET Nom='Pompe' WHERE Cle_primaire=101"),
                                      QStringLiteral("DELETE FROM TB_Mesures_circuits WHERE Valeur=9.5")})
            VERIFIER_SQL(remise);
    }
    QFAIL("the window moved at every try");
}

QTEST_MAIN(TestCacheHistorique)
#include "tst_cache_historique.moc"
