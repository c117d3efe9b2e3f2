/*
 * Implements the test HTTP helpers: a loopback client that writes one raw HTTP/1.1 request and
 * parses the answer bytes itself, checks that tell what differs between an answer and what a test
 * expects, a server wiring the service's routes, feed and change hub, and a capture of the message
 * log. envoyer_http runs a local event loop until lire_reponse_http reports a complete answer, the
 * peer closes or the timer fires, so a server in the same thread keeps serving meanwhile.
 * CaptureJournal shares a mutex-guarded list with a process-wide handler that records each message
 * and then passes it on to the handler installed before it.
 */
#include "http_test.h"

#include "base_test.h"
#include "flux/memoire.h"
#include "routes.h"
#include "web/ecoute.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QMutex>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

QByteArray ReponseHttp::entete(const QByteArray &nom) const
{
    // A linear scan that stops at the first match, so a repeated header gives its first value.
    for (const auto &[cle, valeur] : entetes) {
        if (cle.compare(nom, Qt::CaseInsensitive) == 0)
            return valeur;
    }
    return {};
}

bool ReponseHttp::aEntete(const QByteArray &nom) const
{
    for (const auto &entree : entetes) {
        if (entree.first.compare(nom, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QJsonObject ReponseHttp::json() const
{
    return QJsonDocument::fromJson(corps).object();
}

bool est_404_du_routeur(const ReponseHttp &reponse)
{
    // An answer that went through the service's handlers carries Cache-Control; the router's own
    // 404 has neither that header nor a body.
    return reponse.recue && reponse.statut == 404 && reponse.corps.isEmpty() && !reponse.aEntete("Cache-Control");
}

QString ecart_head(const ReponseHttp &get, const ReponseHttp &head)
{
    if (!head.recue)
        return QStringLiteral("no HEAD answer");
    if (head.statut != get.statut)
        return QStringLiteral("HEAD status %1, GET status %2").arg(head.statut).arg(get.statut);
    // Takes the list by value so sorting leaves both answers untouched; sorted pairs compare equal
    // whatever order the headers came in.
    auto triees = [](QList<std::pair<QByteArray, QByteArray>> entetes) {
        std::sort(entetes.begin(), entetes.end());
        return entetes;
    };
    if (triees(head.entetes) != triees(get.entetes))
        return QStringLiteral("HEAD and GET headers differ");
    // Compared as bytes: a HEAD without Content-Length gives an empty array, which never equals a
    // number, not even "0" for an empty GET body.
    if (head.entete("Content-Length") != QByteArray::number(get.corps.size()))
        return QStringLiteral("HEAD Content-Length %1 for a GET body of %2 bytes")
            .arg(QString::fromLatin1(head.entete("Content-Length")))
            .arg(get.corps.size());
    if (!head.corps.isEmpty())
        return QStringLiteral("HEAD answer with a body");
    return {};
}

QString ecart_erreur_sql(const ReponseHttp &reponse, const QString &motStatut, const QStringList &extraits)
{
    const QJsonObject corps = reponse.json();
    const QString message = corps.value(QStringLiteral("message")).toString();
    // QJsonObject keeps its keys sorted, so this comparison demands exactly these two members; a
    // body that is not JSON gives an empty object and fails here.
    const bool attendue = reponse.recue && reponse.statut == 500
        && reponse.entete("Cache-Control") == "no-store"
        && corps.keys() == QStringList{QStringLiteral("message"), QStringLiteral("status")}
        && corps.value(QStringLiteral("status")).toString() == motStatut
        && !message.isEmpty()
        && std::all_of(extraits.begin(), extraits.end(), [&](const QString &extrait) { return message.contains(extrait); });
    if (attendue)
        return {};
    return QStringLiteral("attendu 500 \"%1\" avec (%2), reçu %3 %4")
        .arg(motStatut, extraits.join(QStringLiteral(", ")))
        .arg(reponse.statut)
        .arg(QString::fromUtf8(reponse.corps));
}

qsizetype lire_reponse_http(const QByteArray &recu, bool ferme, ReponseHttp &reponse, bool sansCorps)
{
    // Nothing is parsed until the blank line that ends the headers has arrived; 0 tells the caller
    // to keep reading.
    const qsizetype finEntetes = recu.indexOf("\r\n\r\n");
    if (finEntetes < 0)
        return 0;
    const QList<QByteArray> lignes = recu.left(finEntetes).split('\n');
    // "HTTP/1.1 200 OK" split on spaces puts "200" at index 1; a missing field gives 0.
    const QList<QByteArray> statut = lignes.value(0).trimmed().split(' ');
    reponse.statut = statut.value(1).toInt();
    // Cleared because the same answer is parsed again each time more bytes arrive.
    reponse.entetes.clear();
    qsizetype longueur = -1;
    for (qsizetype i = 1; i < lignes.size(); ++i) {
        const QByteArray ligne = lignes[i].trimmed();
        const qsizetype deuxPoints = ligne.indexOf(':');
        // Lines without a colon, or starting with one, are skipped; the rest are kept in arrival
        // order with their own case.
        if (deuxPoints <= 0)
            continue;
        const QByteArray cle = ligne.left(deuxPoints).trimmed();
        const QByteArray valeur = ligne.mid(deuxPoints + 1).trimmed();
        reponse.entetes.append({cle, valeur});
        if (cle.compare("Content-Length", Qt::CaseInsensitive) == 0)
            longueur = valeur.toLongLong();
    }
    // Example: headers ending at index 40 put the body at 44; with Content-Length 5 and 7 body
    // bytes received, 49 is returned and the last 2 bytes are left over.
    const qsizetype debutCorps = finEntetes + 4;
    if (sansCorps) {
        reponse.corps.clear();
        return debutCorps;
    }
    const QByteArray corps = recu.mid(debutCorps);
    if (longueur >= 0 && corps.size() >= longueur) {
        reponse.corps = corps.left(longueur);
        return debutCorps + longueur;
    }
    // Without Content-Length only the close marks the end, so everything received is the body.
    if (longueur < 0 && ferme) {
        reponse.corps = corps;
        return recu.size();
    }
    return 0;
}

ReponseHttp envoyer_http(quint16 port, const QByteArray &methode, const QByteArray &cible,
                         const QByteArray &corps, int delaiMs, const EntetesHttp &entetes)
{
    ReponseHttp reponse;
    QTcpSocket socket;
    QByteArray recu;
    QEventLoop boucle;
    QTimer delai;
    delai.setSingleShot(true);
    QObject::connect(&delai, &QTimer::timeout, &boucle, &QEventLoop::quit);
    // Runs on each read, on disconnection and on a socket error; recu accumulates, so an answer
    // split over reads parses once it is whole. A close or error before that ends the wait with
    // recue still false.
    auto verifier = [&](bool ferme) {
        recu += socket.readAll();
        if (lire_reponse_http(recu, ferme, reponse, methode == "HEAD") > 0) {
            reponse.recue = true;
            boucle.quit();
        } else if (ferme) {
            boucle.quit();
        }
    };
    QObject::connect(&socket, &QTcpSocket::readyRead, &boucle, [&] { verifier(false); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &boucle, [&] { verifier(true); });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &boucle, [&] { verifier(true); });
    // The request is written only once connected; POST, PUT and PATCH always state a
    // Content-Length, 0 when the body is empty.
    QObject::connect(&socket, &QTcpSocket::connected, &boucle, [&] {
        QByteArray requete = methode + ' ' + cible + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto &[nom, valeur] : entetes)
            requete += nom + ": " + valeur + "\r\n";
        if (!corps.isEmpty() || methode == "POST" || methode == "PUT" || methode == "PATCH")
            requete += "Content-Length: " + QByteArray::number(corps.size()) + "\r\n";
        requete += "\r\n" + corps;
        socket.write(requete);
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
    // The timer also quits the loop, leaving recue false when no complete answer came in time.
    delai.start(delaiMs);
    boucle.exec();
    return reponse;
}

ServeurTest::ServeurTest(const ReglagesReseau &reglages, const ReglagesFlux &flux)
{
    // The feed's engine is kept by address for moteur() and for wiring the change hub to the
    // server and the engine before listening starts.
    enregistrer_routes(serveur_);
    moteur_ = &enregistrer_flux(serveur_, flux);
    brancher_changements(serveur_, *moteur_, changements_);
    ReglagesReseau local = reglages;
    // Address forced to loopback and port 0; port_ takes the port ecouter_http reports.
    local.adresse = QHostAddress::LocalHost;
    local.port = 0;
    port_ = ecouter_http(serveur_, local);
}

SuiviJournal &ServeurTest::demarrer_suivi(std::chrono::milliseconds reprise)
{
    // The previous follower is destroyed before the new one is built, so two followers never run
    // at once on the hub.
    suivi_.reset();
    suivi_ = std::make_unique<SuiviJournal>(changements_, base_test::parametres_service(), reprise);
    suivi_->demarrer();
    return *suivi_;
}

namespace {

// Shared by every CaptureJournal; the mutex guards it because messages can come from any thread.
QMutex verrouJournal;
QList<std::pair<QtMsgType, QString>> journal;
QtMessageHandler gestionnairePrecedent = nullptr;

void enregistrer_message(QtMsgType type, const QMessageLogContext &contexte, const QString &message)
{
    {
        QMutexLocker verrou(&verrouJournal);
        journal.append({type, message});
    }
    // Passing each message on keeps the log printed while it is recorded.
    if (gestionnairePrecedent)
        gestionnairePrecedent(type, contexte, message);
}

} // namespace

CaptureJournal::CaptureJournal()
{
    // Starts empty so messages from an earlier capture do not show up; the handler it replaces is
    // restored by the destructor.
    vider();
    gestionnairePrecedent = qInstallMessageHandler(enregistrer_message);
}

CaptureJournal::~CaptureJournal()
{
    qInstallMessageHandler(gestionnairePrecedent);
}

QList<std::pair<QtMsgType, QString>> CaptureJournal::messages() const
{
    QMutexLocker verrou(&verrouJournal);
    // Returns a copy taken under the lock, so callers iterate without holding it.
    return journal;
}

QStringList CaptureJournal::commencant_par(const QString &debut) const
{
    QStringList trouves;
    for (const auto &[type, message] : messages()) {
        if (message.startsWith(debut))
            trouves.append(message);
    }
    return trouves;
}

void CaptureJournal::vider()
{
    QMutexLocker verrou(&verrouJournal);
    journal.clear();
}
