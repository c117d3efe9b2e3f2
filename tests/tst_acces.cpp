// Access tokens: the tokens file, the scope every route needs, the 401 and
// 403 answers, reloading, and the log of writes; the cross-site rule.
#include "acces/jetons.h"
#include "acces/origine.h"
#include "base_test.h"
#include "http_test.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

const QString BASE = QStringLiteral("tidewell_acces");

const QByteArray JETON_LECTURE = QByteArrayLiteral("lecture-0123456789abcdefghijklmnopqrstuv");
const QByteArray JETON_COMMANDE = QByteArrayLiteral("commande-0123456789abcdefghijklmnopqrstu");
const QByteArray JETON_ADMIN = QByteArrayLiteral("admin-0123456789abcdefghijklmnopqrstuvwxy");
const QByteArray JETON_INCONNU = QByteArrayLiteral("inconnu-0123456789abcdefghijklmnopqrstuv");

const QByteArray FICHIER_JETONS = "# jetons du bord\n"
                                  "lecture " + JETON_LECTURE + " tablette du carré\n"
                                  "\n"
                                  "commande " + JETON_COMMANDE + " poste de barre  # à la barre\n"
                                  "admin " + JETON_ADMIN + "\n";

QByteArray corps_erreur(const char *message, const char *motStatut)
{
    return QByteArray("{\n    \"message\": \"") + message + "\",\n    \"status\": \"" + motStatut + "\"\n}\n";
}

EntetesHttp porteur(const QByteArray &jeton)
{
    if (jeton.isEmpty())
        return {};
    return {{QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + jeton}};
}

bool journal_contient(const CaptureJournal &journal, const QString &texte)
{
    for (const auto &[type, message] : journal.messages()) {
        if (message.contains(texte))
            return true;
    }
    return false;
}

} // namespace

class TestAcces : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void fichier_data();
    void fichier();
    void fichier_lisible_par_d_autres();
    void fichier_modifiable_par_d_autres();
    void fichier_qui_n_est_pas_regulier();
    void portee_par_route_data();
    void portee_par_route();
    void entete_authorization_data();
    void entete_authorization();
    void rechargement();
    void journal_des_ecritures();
    void acces_ouvert();
    void journal_echappe();
    void origine_croisee_data();
    void origine_croisee();
    void mise_a_niveau_croisee_data();
    void mise_a_niveau_croisee();
    void origines_admises_data();
    void origines_admises();

private:
    // Writes `contenu` to the tokens file (owner only) and points the
    // service at it.
    QString ecrire_jetons(const QByteArray &contenu);

    QTemporaryDir dossier_;
    std::unique_ptr<ServeurTest> serveur_;
};

QString TestAcces::ecrire_jetons(const QByteArray &contenu)
{
    const QString chemin = dossier_.filePath(QStringLiteral("jetons"));
    QFile fichier(chemin);
    if (!fichier.open(QIODevice::WriteOnly | QIODevice::Truncate) || fichier.write(contenu) != contenu.size())
        return {};
    fichier.close();
    ::chmod(qPrintable(chemin), 0600);
    qputenv("TIDEWELL_TOKENS_FILE", chemin.toLocal8Bit());
    return chemin;
}

void TestAcces::initTestCase()
{
    const QString erreur = base_test::preparer(BASE);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
    QVERIFY(dossier_.isValid());
    serveur_ = std::make_unique<ServeurTest>();
    QVERIFY(serveur_->port() != 0);
    const QString journal = base_test::creer_journal_ecritures();
    QVERIFY2(journal.isEmpty(), qPrintable(journal));
}

void TestAcces::cleanup()
{
    // Every case starts again from open access, as a server without a file.
    qunsetenv("TIDEWELL_TOKENS_FILE");
    QVERIFY(configurer_acces());
    admettre_origines({});
}

void TestAcces::fichier_data()
{
    QTest::addColumn<QByteArray>("contenu");
    QTest::addColumn<int>("nombre");   // tokens read, -1 when refused
    QTest::addColumn<QString>("raison"); // end of the refusal, after the path

    const QByteArray jeton32(32, 'x');
    QTest::newRow("commentaires, vides, libelles") << FICHIER_JETONS << 3 << QString();
    QTest::newRow("fichier vide") << QByteArray() << 0 << QString();
    QTest::newRow("32 caracteres, retours CRLF") << "admin " + jeton32 + "\r\n" << 1 << QString();
    QTest::newRow("portee inconnue") << "lecture " + JETON_LECTURE + "\necriture " + jeton32 + "\n" << -1
                                     << QStringLiteral(", ligne 2 : portée inconnue (lecture, commande ou admin attendu)");
    QTest::newRow("portee en majuscules") << "Admin " + jeton32 << -1
                                          << QStringLiteral(", ligne 1 : portée inconnue (lecture, commande ou admin attendu)");
    QTest::newRow("jeton manquant") << QByteArray("\n\ncommande   # rien\n") << -1
                                    << QStringLiteral(", ligne 3 : jeton manquant");
    QTest::newRow("31 caracteres") << "lecture " + QByteArray(31, 'y') + " court" << -1
                                   << QStringLiteral(", ligne 1 : jeton trop court (32 caractères au moins)");
    QTest::newRow("caractere non ASCII") << "lecture " + jeton32 + "\xc3\xa9 libellé" << -1
                                         << QStringLiteral(", ligne 1 : jeton invalide (caractères ASCII visibles seulement)");
    QTest::newRow("jeton en double") << "lecture " + jeton32 + " a\n# b\nadmin " + jeton32 + " b\n" << -1
                                     << QStringLiteral(", ligne 3 : jeton déjà donné ligne 1");
}

void TestAcces::fichier()
{
    QFETCH(QByteArray, contenu);
    QFETCH(int, nombre);
    QFETCH(QString, raison);

    const QString chemin = ecrire_jetons(contenu);
    QVERIFY(!chemin.isEmpty());
    const Resultat<QList<Jeton>> jetons = lire_fichier_jetons(chemin);
    if (nombre >= 0) {
        QVERIFY2(jetons, qPrintable(jetons ? QString() : jetons.echec()));
        QCOMPARE(jetons->size(), nombre);
        return;
    }
    QVERIFY(!jetons);
    QCOMPARE(jetons.echec(), chemin + raison);
    // The reason names the line, never what is on it.
    for (const QByteArray &mot : contenu.split(' ')) {
        if (mot.trimmed().size() >= 31)
            QVERIFY2(!jetons.echec().contains(QString::fromUtf8(mot.trimmed())), qPrintable(jetons.echec()));
    }
    // At start-up, a refused file is the reason not to start.
    const Resultat<> configure = configurer_acces();
    QVERIFY(!configure);
    QCOMPARE(configure.echec(), jetons.echec());
}

void TestAcces::fichier_lisible_par_d_autres()
{
    const QString chemin = ecrire_jetons(FICHIER_JETONS);
    for (const mode_t mode : {mode_t(0640), mode_t(0604)}) {
        QCOMPARE(::chmod(qPrintable(chemin), mode), 0);
        const Resultat<QList<Jeton>> jetons = lire_fichier_jetons(chemin);
        QVERIFY(!jetons);
        QCOMPARE(jetons.echec(), chemin + QStringLiteral(" : lisible par le groupe ou les autres (chmod 600 attendu)"));
    }
}

// Whoever may write the file may give themselves any scope: refused like
// one they may read, at start-up and on reload.
void TestAcces::fichier_modifiable_par_d_autres()
{
    const QString chemin = ecrire_jetons(FICHIER_JETONS);
    for (const mode_t mode : {mode_t(0620), mode_t(0602), mode_t(0622)}) {
        QCOMPARE(::chmod(qPrintable(chemin), 0600), 0);
        QVERIFY(configurer_acces());
        QCOMPARE(::chmod(qPrintable(chemin), mode), 0);
        const Resultat<QList<Jeton>> jetons = lire_fichier_jetons(chemin);
        QVERIFY(!jetons);
        QCOMPARE(jetons.echec(), chemin + QStringLiteral(" : modifiable par le groupe ou les autres (chmod 600 attendu)"));
        CaptureJournal journal;
        recharger_acces();
        QVERIFY(journal_contient(journal, QStringLiteral("Fichier de jetons refusé, les jetons en vigueur restent : ")
                                              + jetons.echec()));
        QVERIFY(!configurer_acces());
    }
}

void TestAcces::fichier_qui_n_est_pas_regulier()
{
    // Opening a FIFO for reading would wait for a writer forever.
    const QString fifo = dossier_.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(qPrintable(fifo), 0600), 0);
    for (const QString &chemin : {fifo, dossier_.path(), dossier_.filePath(QStringLiteral("absent"))}) {
        const Resultat<QList<Jeton>> jetons = lire_fichier_jetons(chemin);
        QVERIFY(!jetons);
        QCOMPARE(jetons.echec(), chemin + QStringLiteral(" : fichier introuvable ou irrégulier"));
    }
}

void TestAcces::portee_par_route_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QByteArray>("corps");
    QTest::addColumn<int>("requise"); // Portee
    QTest::addColumn<QByteArray>("motStatut");

    struct Route
    {
        const char *nom;
        QByteArray methode;
        QByteArray cible;
        QByteArray corps;
        Portee requise;
        QByteArray motStatut;
    };
    const QByteArray archive("0123456789ab_240101_120000_0123456789abcdef.sql.gz.enc");
    const QList<Route> routes{
        {"ping", "GET", "/ping", {}, Portee::Libre, "erreur"},
        // The dashboard's files: the page asks for a token itself.
        {"racine", "GET", "/", {}, Portee::Libre, "erreur"},
        {"tableau", "GET", "/tableau/", {}, Portee::Libre, "erreur"},
        {"module du tableau", "GET", "/tableau/app.js", {}, Portee::Libre, "erreur"},
        {"familles", "GET", "/elements/familles?type=circuits", {}, Portee::Lecture, "erreur"},
        {"bord", "GET", "/elements/bord", {}, Portee::Lecture, "erreur"},
        {"elements", "GET", "/elements?type=circuits&famille=1", {}, Portee::Lecture, "erreur"},
        {"commande", "PATCH", "/elements/circuit/1", "{\"consigne\": 10}", Portee::Commande, "erreur"},
        {"mesures", "GET", "/mesures?type=capteurs&id=1&periode=0", {}, Portee::Lecture, "erreur"},
        {"energie", "GET", "/energie?type=batteries&id=1&periode=0", {}, Portee::Lecture, "erreur"},
        {"alertes", "GET", "/alertes?depuis=2024-01-01%2000:00:00", {}, Portee::Lecture, "error"},
        {"demande", "POST", "/archives/demande", {}, Portee::Admin, "error"},
        {"archives", "GET", "/archives", {}, Portee::Lecture, "erreur"},
        {"telechargement", "GET", "/archives/" + archive, {}, Portee::Admin, "erreur"},
        {"suppression", "DELETE", "/archives/" + archive, {}, Portee::Admin, "erreur"},
    };
    for (const Route &route : routes) {
        QTest::newRow(route.nom) << route.methode << route.cible << route.corps << int(route.requise)
                                 << route.motStatut;
    }
}

void TestAcces::portee_par_route()
{
    QFETCH(QByteArray, methode);
    QFETCH(QByteArray, cible);
    QFETCH(QByteArray, corps);
    QFETCH(int, requise);
    QFETCH(QByteArray, motStatut);

    QVERIFY(!ecrire_jetons(FICHIER_JETONS).isEmpty());
    QVERIFY(configurer_acces());

    const std::pair<QByteArray, Portee> presentes[] = {{QByteArray(), Portee::Libre},
                                                       {JETON_INCONNU, Portee::Libre},
                                                       {JETON_LECTURE, Portee::Lecture},
                                                       {JETON_COMMANDE, Portee::Commande},
                                                       {JETON_ADMIN, Portee::Admin}};
    for (const auto &[jeton, portee] : presentes) {
        const ReponseHttp reponse = serveur_->requete(methode, cible, corps, porteur(jeton));
        QVERIFY(reponse.recue);
        const QByteArray cas = jeton.isEmpty() ? QByteArray("sans jeton") : jeton.left(8);
        if (requise == int(Portee::Libre) || int(portee) >= requise) {
            QVERIFY2(reponse.statut != 401 && reponse.statut != 403, cas.constData());
        } else if (portee == Portee::Libre) {
            QVERIFY2(reponse.statut == 401, cas.constData());
            QCOMPARE(reponse.corps, corps_erreur("jeton absent ou inconnu", motStatut));
            QCOMPARE(reponse.entete("WWW-Authenticate"), QByteArray("Bearer"));
            QCOMPARE(reponse.entete("Cache-Control"), QByteArray("no-store"));
        } else {
            QVERIFY2(reponse.statut == 403, cas.constData());
            QCOMPARE(reponse.corps, corps_erreur("droit insuffisant", motStatut));
            QVERIFY(!reponse.aEntete("WWW-Authenticate"));
        }
    }
}

void TestAcces::entete_authorization_data()
{
    QTest::addColumn<QByteArray>("valeur");
    QTest::addColumn<int>("statut");

    QTest::newRow("Bearer") << "Bearer " + JETON_LECTURE << 200;
    QTest::newRow("schema en minuscules") << "bearer " + JETON_LECTURE << 200;
    QTest::newRow("espaces autour") << "  BEARER   " + JETON_LECTURE + "  " << 200;
    QTest::newRow("autre schema") << "Basic " + JETON_LECTURE << 401;
    QTest::newRow("jeton seul") << JETON_LECTURE << 401;
    QTest::newRow("schema seul") << QByteArray("Bearer") << 401;
    QTest::newRow("jeton tronque") << "Bearer " + JETON_LECTURE.chopped(1) << 401;
    QTest::newRow("jeton prolonge") << "Bearer " + JETON_LECTURE + "x" << 401;
    QTest::newRow("casse du jeton") << "Bearer " + JETON_LECTURE.toUpper() << 401;
}

void TestAcces::entete_authorization()
{
    QFETCH(QByteArray, valeur);
    QFETCH(int, statut);

    QVERIFY(!ecrire_jetons(FICHIER_JETONS).isEmpty());
    QVERIFY(configurer_acces());
    const ReponseHttp reponse =
        serveur_->requete("GET", "/archives", {}, {{QByteArrayLiteral("Authorization"), valeur}});
    QCOMPARE(reponse.statut, statut);

    // HEAD gets GET's headers, the challenge included, and no body.
    const ReponseHttp tete = serveur_->requete("HEAD", "/archives", {}, {{QByteArrayLiteral("authorization"), valeur}});
    QCOMPARE(tete.statut, statut);
    QCOMPARE(tete.entete("WWW-Authenticate"), reponse.entete("WWW-Authenticate"));
    QCOMPARE(tete.entete("Content-Length"), QByteArray::number(reponse.corps.size()));
    QVERIFY(tete.corps.isEmpty());
}

void TestAcces::rechargement()
{
    QVERIFY(!ecrire_jetons("lecture " + JETON_LECTURE + "\n").isEmpty());
    QVERIFY(configurer_acces());
    QCOMPARE(serveur_->requete("GET", "/archives", {}, porteur(JETON_LECTURE)).statut, 200);

    // A bad file keeps the tokens in force and says why.
    CaptureJournal journal;
    const QString chemin = ecrire_jetons("lecture " + JETON_ADMIN.left(20) + "\n");
    recharger_acces();
    QVERIFY(journal_contient(journal, QStringLiteral("Fichier de jetons refusé, les jetons en vigueur restent : ")
                                          + chemin + QStringLiteral(", ligne 1 : jeton trop court")));
    QCOMPARE(serveur_->requete("GET", "/archives", {}, porteur(JETON_LECTURE)).statut, 200);

    // A good one replaces them.
    ecrire_jetons("admin " + JETON_ADMIN + "\n");
    recharger_acces();
    QVERIFY(journal_contient(journal, QStringLiteral("Jetons d'accès : 1 relus de ") + chemin));
    QCOMPARE(serveur_->requete("GET", "/archives", {}, porteur(JETON_LECTURE)).statut, 401);
    QCOMPARE(serveur_->requete("GET", "/archives", {}, porteur(JETON_ADMIN)).statut, 200);
}

void TestAcces::journal_des_ecritures()
{
    QVERIFY(base_test::vider_tables().isEmpty());
    QVERIFY(base_test::executer(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom) VALUES (7, 'Feux')")).isEmpty());
    QVERIFY(!ecrire_jetons(FICHIER_JETONS).isEmpty());
    QVERIFY(configurer_acces());

    CaptureJournal journal;
    QCOMPARE(serveur_->requete("PATCH", "/elements/circuit/7", "{\"consigne\": 40}", porteur(JETON_COMMANDE)).statut, 200);
    QCOMPARE(serveur_->requete("POST", "/archives/demande", {}, porteur(JETON_ADMIN)).statut, 200);
    // Refused before the handler: nothing was written, nothing is logged.
    QCOMPARE(serveur_->requete("PATCH", "/elements/circuit/7", "{\"consigne\": 50}", porteur(JETON_LECTURE)).statut, 403);
    // Reads are not logged.
    QCOMPARE(serveur_->requete("GET", "/archives", {}, porteur(JETON_ADMIN)).statut, 200);

    QStringList ecritures;
    for (const auto &[type, message] : journal.messages()) {
        for (const QByteArray &jeton : {JETON_LECTURE, JETON_COMMANDE, JETON_ADMIN})
            QVERIFY2(!message.contains(QString::fromLatin1(jeton)), qPrintable(message));
        if (message.startsWith(QStringLiteral("Écriture ")))
            ecritures << message;
    }
    const QStringList attendu{QStringLiteral("Écriture PATCH /elements/circuit/7 : 200 (jeton poste de barre)"),
                              QStringLiteral("Écriture POST /archives/demande : 200 (jeton ligne 5)")};
    QCOMPARE(ecritures, attendu);
}

void TestAcces::acces_ouvert()
{
    CaptureJournal journal;
    qunsetenv("TIDEWELL_TOKENS_FILE");
    QVERIFY(configurer_acces());
    QVERIFY(journal_contient(journal, QStringLiteral("Accès ouvert : TIDEWELL_TOKENS_FILE n'est pas défini")));

    // Every route answers as without tokens, whatever token is sent.
    QCOMPARE(serveur_->requete("GET", "/archives").statut, 200);
    QCOMPARE(serveur_->requete("GET", "/archives", {}, porteur(JETON_INCONNU)).statut, 200);
    const ReponseHttp suppression = serveur_->requete(
        "DELETE", "/archives/0123456789ab_240101_120000_0123456789abcdef.sql.gz.enc");
    QCOMPARE(suppression.statut, 200);
    QVERIFY(journal_contient(
        journal, QStringLiteral("Écriture DELETE /archives/0123456789ab_240101_120000_0123456789abcdef.sql.gz.enc : "
                                "200 (accès ouvert, 127.0.0.1)")));
}

// A path or a label holding control characters cannot forge a log line or
// drive the terminal that shows it: each is written escaped, on one line.
void TestAcces::journal_echappe()
{
    QVERIFY(base_test::vider_tables().isEmpty());
    QVERIFY(!ecrire_jetons("admin " + JETON_ADMIN + " poste de\\barre\x1b[31m\n").isEmpty());
    QVERIFY(configurer_acces());

    CaptureJournal journal;
    const ReponseHttp reponse = serveur_->requete(
        "PUT", "/signalk/v1/api/x%0D%1B%5C%09%7F", "{}", porteur(JETON_ADMIN));
    QCOMPARE(reponse.statut, 405);
    QStringList ecritures;
    for (const auto &[type, message] : journal.messages()) {
        if (message.startsWith(QStringLiteral("Écriture ")) || message.contains(QStringLiteral("faux")))
            ecritures << message;
    }
    // The router takes no line feed in a path; a carriage return would still
    // send the terminal back to the start of the line.
    QCOMPARE(ecritures, QStringList{QStringLiteral("Écriture PUT /signalk/v1/api/x\\r\\x1b\\\\\\t\\x7f : 405 "
                                                   "(jeton poste de\\\\barre\\x1b[31m)")});
}

void TestAcces::origine_croisee_data()
{
    QTest::addColumn<QByteArray>("methode");
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QByteArray>("corps");
    QTest::addColumn<QByteArray>("origine"); // empty: no Origin header
    QTest::addColumn<QString>("admises");    // TIDEWELL_ALLOWED_ORIGINS
    QTest::addColumn<int>("statut");
    QTest::addColumn<QByteArray>("motStatut"); // of a refusal; empty: not refused

    const QByteArray circuit("/elements/circuit/7");
    const QByteArray consigne(R"({"consigne": 40})");
    const QString admises = QStringLiteral("http://tableau.local:8080  https://X.example");
    // The test's requests say "Host: 127.0.0.1": port 80.
    QTest::newRow("sans Origin") << QByteArray("PATCH") << circuit << consigne << QByteArray() << QString() << 200
                                 << QByteArray();
    QTest::newRow("meme origine") << QByteArray("PATCH") << circuit << consigne << QByteArray("http://127.0.0.1")
                                  << QString() << 200 << QByteArray();
    QTest::newRow("meme origine, port ecrit") << QByteArray("PATCH") << circuit << consigne
                                              << QByteArray("http://127.0.0.1:80") << QString() << 200 << QByteArray();
    QTest::newRow("autre site") << QByteArray("PATCH") << circuit << consigne << QByteArray("http://ailleurs.example")
                                << QString() << 403 << QByteArray("erreur");
    QTest::newRow("autre port") << QByteArray("PATCH") << circuit << consigne << QByteArray("http://127.0.0.1:8080")
                                << QString() << 403 << QByteArray("erreur");
    QTest::newRow("https, port 443") << QByteArray("PATCH") << circuit << consigne << QByteArray("https://127.0.0.1")
                                     << QString() << 403 << QByteArray("erreur");
    QTest::newRow("origine null") << QByteArray("PATCH") << circuit << consigne << QByteArray("null") << QString()
                                  << 403 << QByteArray("erreur");
    QTest::newRow("origine admise") << QByteArray("PATCH") << circuit << consigne
                                    << QByteArray("http://tableau.local:8080") << admises << 200 << QByteArray();
    QTest::newRow("origine admise, casse") << QByteArray("PATCH") << circuit << consigne
                                           << QByteArray("https://x.EXAMPLE") << admises << 200 << QByteArray();
    QTest::newRow("admise sur un autre port") << QByteArray("PATCH") << circuit << consigne
                                              << QByteArray("http://tableau.local") << admises << 403
                                              << QByteArray("erreur");
    // Every write, whatever the route and its word.
    QTest::newRow("sauvegarde d'un autre site") << QByteArray("POST") << QByteArray("/archives/demande") << QByteArray()
                                                << QByteArray("http://ailleurs.example") << QString() << 403
                                                << QByteArray("error");
    QTest::newRow("suppression d'un autre site")
        << QByteArray("DELETE") << QByteArray("/archives/0123456789ab_240101_120000_0123456789abcdef.sql.gz.enc")
        << QByteArray() << QByteArray("http://ailleurs.example") << QString() << 403 << QByteArray("erreur");
    QTest::newRow("PUT Signal K d'un autre site")
        << QByteArray("PUT") << QByteArray("/signalk/v1/api/vessels/self/electrical/switches/circuit7/state")
        << QByteArray(R"({"value": 1})") << QByteArray("http://ailleurs.example") << QString() << 403
        << QByteArray("erreur");
    QTest::newRow("POST sur /ping d'un autre site") << QByteArray("POST") << QByteArray("/ping") << QByteArray()
                                                    << QByteArray("http://ailleurs.example") << QString() << 403
                                                    << QByteArray("erreur");
    // Reads are not writes: another site's page may read what it could
    // not read anyway without a token.
    QTest::newRow("lecture d'un autre site") << QByteArray("GET") << QByteArray("/archives") << QByteArray()
                                             << QByteArray("http://ailleurs.example") << QString() << 200
                                             << QByteArray();
}

// Another site's page changes nothing: 403 in the route's own error form
// before its handler runs, with no token asked for and nothing written.
void TestAcces::origine_croisee()
{
    QFETCH(QByteArray, methode);
    QFETCH(QByteArray, cible);
    QFETCH(QByteArray, corps);
    QFETCH(QByteArray, origine);
    QFETCH(QString, admises);
    QFETCH(int, statut);
    QFETCH(QByteArray, motStatut);

    QVERIFY(base_test::vider_tables().isEmpty());
    QVERIFY(base_test::executer(QStringLiteral("INSERT INTO TB_Circuits (Cle_primaire, Nom) VALUES (7, 'Feux')")).isEmpty());
    QVERIFY(base_test::vider_journal_ecritures().isEmpty());
    const Resultat<QList<Origine>> lues = lire_origines_admises(admises.toUtf8());
    QVERIFY(lues);
    admettre_origines(*lues);

    EntetesHttp entetes;
    if (!origine.isEmpty())
        entetes.append({QByteArrayLiteral("Origin"), origine});
    const ReponseHttp reponse = serveur_->requete(methode, cible, corps, entetes);
    QVERIFY(reponse.recue);
    if (motStatut.isEmpty()) {
        QVERIFY2(reponse.statut == statut, reponse.corps.constData());
        if (methode == "PATCH")
            QVERIFY(base_test::ecritures().contains(QStringLiteral("circuit 7 40")));
        return;
    }
    QCOMPARE(reponse.statut, statut);
    QCOMPARE(reponse.corps, corps_erreur("origine refusée", motStatut.constData()));
    QCOMPARE(reponse.entete("Content-Type"), QByteArray("text/plain"));
    QCOMPARE(reponse.entete("X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(base_test::ecritures(), QStringList());
}

void TestAcces::mise_a_niveau_croisee_data()
{
    QTest::addColumn<QByteArray>("cible");
    QTest::addColumn<QByteArray>("origine"); // empty: no Origin header
    QTest::addColumn<QString>("admises");
    QTest::addColumn<bool>("acceptee");

    const QByteArray flux("/flux");
    const QByteArray signalk("/signalk/v1/stream?subscribe=self");
    for (const QByteArray &cible : {flux, signalk}) {
        QTest::addRow("%s sans Origin", cible.constData()) << cible << QByteArray() << QString() << true;
        QTest::addRow("%s meme origine", cible.constData()) << cible << QByteArray("http://127.0.0.1") << QString() << true;
        QTest::addRow("%s autre site", cible.constData()) << cible << QByteArray("http://ailleurs.example") << QString()
                                                        << false;
        QTest::addRow("%s origine null", cible.constData()) << cible << QByteArray("null") << QString() << false;
        QTest::addRow("%s origine admise", cible.constData()) << cible << QByteArray("http://ailleurs.example")
                                                            << QStringLiteral("http://ailleurs.example") << true;
    }
    // Refused before any route sees it, so before the router's 404.
    QTest::newRow("/ping autre site") << QByteArray("/ping") << QByteArray("http://ailleurs.example") << QString()
                                      << false;
}

// Another site's page opens no live feed: the socket layer answers 403 in
// the feed's error form and closes, before the HTTP library could hand the
// socket to its WebSocket server.
void TestAcces::mise_a_niveau_croisee()
{
    QFETCH(QByteArray, cible);
    QFETCH(QByteArray, origine);
    QFETCH(QString, admises);
    QFETCH(bool, acceptee);

    const Resultat<QList<Origine>> lues = lire_origines_admises(admises.toUtf8());
    QVERIFY(lues);
    admettre_origines(*lues);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, serveur_->port());
    QVERIFY(client.waitForConnected(5000));
    QByteArray requete = "GET " + cible + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origine.isEmpty())
        requete += "Origin: " + origine + "\r\n";
    client.write(requete + "\r\n");
    QByteArray recu;
    QVERIFY(QTest::qWaitFor([&] {
        recu += client.readAll();
        return recu.contains("\r\n\r\n") && (acceptee || client.state() == QAbstractSocket::UnconnectedState);
    }, 10000));
    recu += client.readAll();
    if (acceptee) {
        QVERIFY2(recu.startsWith("HTTP/1.1 101"), recu.constData());
        return;
    }
    ReponseHttp reponse;
    QVERIFY(lire_reponse_http(recu, true, reponse) == recu.size());
    QCOMPARE(reponse.statut, 403);
    QCOMPARE(reponse.corps, corps_erreur("origine refusée", "erreur"));
    QCOMPARE(reponse.entete("Connection"), QByteArray("close"));
}

void TestAcces::origines_admises_data()
{
    QTest::addColumn<QString>("valeur");
    QTest::addColumn<QString>("refus"); // empty: accepted

    const QString attendu = QStringLiteral(" n'est pas une origine (http://hôte[:port] ou https://hôte[:port] attendu))");
    QTest::newRow("vide") << QString() << QString();
    QTest::newRow("deux origines") << QStringLiteral(" http://tableau.local:8080 https://[::1] ") << QString();
    QTest::newRow("autre schema") << QStringLiteral("http://a ftp://b") << QStringLiteral("\"ftp://b\"") + attendu;
    QTest::newRow("avec un chemin") << QStringLiteral("http://a/tableau") << QStringLiteral("\"http://a/tableau\"") + attendu;
    QTest::newRow("sans schema") << QStringLiteral("tableau.local") << QStringLiteral("\"tableau.local\"") + attendu;
    QTest::newRow("port hors bornes") << QStringLiteral("http://a:65536") << QStringLiteral("\"http://a:65536\"") + attendu;
    QTest::newRow("null") << QStringLiteral("null") << QStringLiteral("\"null\"") + attendu;
}

// TIDEWELL_ALLOWED_ORIGINS is read at start-up; a value that is not a list
// of origins stops it, naming the variable.
void TestAcces::origines_admises()
{
    QFETCH(QString, valeur);
    QFETCH(QString, refus);

    qputenv("TIDEWELL_ALLOWED_ORIGINS", valeur.toUtf8());
    const Resultat<> configure = configurer_origines();
    qunsetenv("TIDEWELL_ALLOWED_ORIGINS");
    if (refus.isEmpty()) {
        QVERIFY(configure);
        return;
    }
    QVERIFY(!configure);
    QCOMPARE(configure.echec(), QStringLiteral("Réglage invalide : TIDEWELL_ALLOWED_ORIGINS=\"%1\" (").arg(valeur) + refus);
}

QTEST_GUILESS_MAIN(TestAcces)
#include "tst_acces.moc"
