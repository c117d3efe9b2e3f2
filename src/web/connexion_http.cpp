#include "web/connexion_http.h"

#include "acces/origine.h"
#include "web/reponse.h"

#include <QMetaObject>
#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace {

// What the network socket may hold before it stops reading from the system.
constexpr qint64 LECTURE_RESEAU = 16 * 1024;

// Answers waiting for the client past which no further request is read: a
// client that sends requests and reads nothing holds no more than this (and
// one answer) on this side.
constexpr qint64 ECRITURE_EN_ATTENTE_MAX = 256 * 1024;

// After a refusal, how long the client has to read it before the connection
// goes, whatever it still sends.
constexpr std::chrono::seconds DELAI_LECTURE_REFUS(2);

QByteArray raison(StatusCode code)
{
    switch (code) {
    case StatusCode::BadRequest:
        return QByteArrayLiteral("Bad Request");
    case StatusCode::Forbidden:
        return QByteArrayLiteral("Forbidden");
    case StatusCode::PayloadTooLarge:
        return QByteArrayLiteral("Payload Too Large");
    case StatusCode::RequestHeaderFieldsTooLarge:
        return QByteArrayLiteral("Request Header Fields Too Large");
    case StatusCode::NotImplemented:
        return QByteArrayLiteral("Not Implemented");
    default:
        return QByteArrayLiteral("Error");
    }
}

} // namespace

ConnexionHttp::ConnexionHttp(const ReglagesReseau &reglages, std::shared_ptr<RegistreConnexions> registre,
                             QObject *parent)
    : QTcpSocket(parent), reglages_(reglages), registre_(std::move(registre)),
      cadrage_(reglages.limiteEntetes, reglages.limiteCorps)
{
    minuterie_.setSingleShot(true);
    fermeture_.setSingleShot(true);
    connect(&minuterie_, &QTimer::timeout, this, &ConnexionHttp::echeance_atteinte);
    connect(&fermeture_, &QTimer::timeout, this, &ConnexionHttp::interrompre);
}

ConnexionHttp::~ConnexionHttp()
{
    // Only when the server itself goes: otherwise the connection stays
    // until its handler is done. One that is running finishes reading the
    // request first; one that has not started never will.
    if (travail_) {
        const std::lock_guard verrou(travail_->verrou);
        travail_->abandonne = true;
    }
    // QAbstractSocket's destructor would otherwise close this socket, which
    // has no system socket of its own, and signal it half-destroyed.
    setSocketState(QAbstractSocket::UnconnectedState);
    registre_->rendre();
}

bool ConnexionHttp::adopter(qintptr descripteur)
{
    reseau_ = new QTcpSocket(this);
    reseau_->setReadBufferSize(LECTURE_RESEAU);
    if (!reseau_->setSocketDescriptor(descripteur))
        return false;
    // An answer is written as its headers, then its body: with Nagle's
    // algorithm the body would wait for the client's delayed acknowledgement
    // of the headers (40 ms on Linux) on every kept-alive request, and a
    // WebSocket message for the acknowledgement of the previous one.
    reseau_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    setPeerAddress(reseau_->peerAddress());
    setPeerPort(reseau_->peerPort());
    setLocalAddress(reseau_->localAddress());
    setLocalPort(reseau_->localPort());
    QIODevice::open(QIODevice::ReadWrite);
    setSocketState(QAbstractSocket::ConnectedState);

    connect(reseau_, &QTcpSocket::readyRead, this, [this] { avancer(true); });
    connect(reseau_, &QTcpSocket::bytesWritten, this, [this](qint64 ecrits) {
        if (phase_ == Phase::Fermeture) {
            terminer_ecriture();
            return;
        }
        // A file send that moves is not idle, nor are answers being taken.
        if (envoi_ || attenteEcriture_)
            echeance_inactivite(true);
        emit bytesWritten(ecrits);
        if (attenteEcriture_ && reseau_->bytesToWrite() <= ECRITURE_EN_ATTENTE_MAX) {
            attenteEcriture_ = false;
            fin_de_reponse();
        }
    });
    connect(reseau_, &QTcpSocket::disconnected, this, &ConnexionHttp::fin_reseau);
    horloge_.start();
    echeance_inactivite(true);
    return true;
}

void ConnexionHttp::suivre_envoi(QObject *envoi)
{
    envoi_ = envoi;
    echeance_inactivite(true);
    // Queued: the next request must not reach the library while it is
    // still in the handler that started the send.
    connect(envoi, &QObject::destroyed, this, &ConnexionHttp::fin_de_reponse, Qt::QueuedConnection);
}

std::shared_ptr<TravailRequete> ConnexionHttp::suivre_travail()
{
    travail_ = std::make_shared<TravailRequete>();
    travail_->envoi = new QObject(this);
    suivre_envoi(travail_->envoi);
    return travail_;
}

void TravailRequete::terminer()
{
    if (envoi)
        envoi->deleteLater();
}

void ConnexionHttp::interrompre()
{
    if (reseau_)
        reseau_->abort();
}

qint64 ConnexionHttp::libres() const
{
    switch (phase_) {
    case Phase::Passage:
        return tampon_.size();
    case Phase::Requete:
    case Phase::Reponse:
        return cadrage_.surs() - livres_;
    case Phase::Fermeture:
        break;
    }
    return 0;
}

void ConnexionHttp::avancer(bool signaler)
{
    if (phase_ == Phase::Requete)
        lire_requete();
    if (!signaler || phase_ == Phase::Fermeture)
        return;
    if (libres() > 0 || (phase_ == Phase::Passage && reseau_->bytesAvailable() > 0))
        emit readyRead();
}

void ConnexionHttp::lire_requete()
{
    for (;;) {
        // The bytes taken from the network but not read by the framing yet.
        const qint64 vus = cadrage_.lus() - livres_;
        const qsizetype nouveaux = tampon_.size() - vus;
        if (nouveaux > 0) {
            const bool premier = cadrage_.lus() == 0;
            cadrage_.lire(tampon_.constData() + vus, nouveaux);
            // From the request's first byte, when its headers did not come
            // with it.
            if (cadrage_.etat() != CadrageRequete::Etat::Entetes)
                finEntetes_ = -1;
            else if (premier && cadrage_.lus() > 0)
                echeance_entetes(true);
            if (cadrage_.etat() == CadrageRequete::Etat::Refusee) {
                refuser(cadrage_.codeRefus(), cadrage_.messageRefus());
                return;
            }
            // Once its headers are read, before the library sees any of it:
            // the library hands an upgrade to its WebSocket server whatever
            // the route answers.
            if (cadrage_.etat() != CadrageRequete::Etat::Entetes && cadrage_.versWebSocket()
                && !origine_permise(cadrage_.aOrigine(), cadrage_.origine(), cadrage_.hote())) {
                refuser(StatusCode::Forbidden, MESSAGE_ORIGINE_REFUSEE);
                return;
            }
        }
        // A complete request is handed over on its own; what follows waits
        // for its answer, in the network socket if it is not here yet.
        if (cadrage_.etat() == CadrageRequete::Etat::Complete) {
            finInactivite_ = -1;
            return;
        }
        const qint64 place = reglages_.limiteEntetes + LECTURE_RESEAU - tampon_.size();
        const qint64 disponibles = reseau_->bytesAvailable();
        if (place <= 0 || disponibles <= 0)
            return;
        // The network socket reads from the system again only once a read
        // asks it for more than it holds: either that, or leave it a byte.
        const qint64 demande = place > disponibles ? disponibles + 1 : std::min(place, disponibles - 1);
        if (demande <= 0)
            return;
        const qsizetype avant = tampon_.size();
        tampon_.resize(avant + demande);
        const qint64 lus = reseau_->read(tampon_.data() + avant, demande);
        tampon_.resize(avant + std::max<qint64>(lus, 0));
        if (lus <= 0)
            return;
    }
}

qint64 ConnexionHttp::readData(char *donnees, qint64 taille)
{
    if (state() != QAbstractSocket::ConnectedState)
        return -1;
    if (phase_ == Phase::Passage) {
        const qint64 pris = std::min<qint64>(taille, tampon_.size());
        // A null buffer asks for the bytes to be dropped (QAbstractSocket::skipData).
        if (pris > 0 && donnees)
            std::memcpy(donnees, tampon_.constData(), size_t(pris));
        tampon_.remove(0, pris);
        qint64 lus = 0;
        if (pris < taille)
            lus = donnees ? reseau_->read(donnees + pris, taille - pris) : reseau_->skip(taille - pris);
        return pris + std::max<qint64>(lus, 0);
    }
    if (libres() == 0)
        avancer(false);
    const qint64 pris = std::min(taille, libres());
    if (pris <= 0)
        return 0;
    if (donnees)
        std::memcpy(donnees, tampon_.constData(), size_t(pris));
    tampon_.remove(0, pris);
    livres_ += pris;
    if (phase_ == Phase::Requete && cadrage_.etat() == CadrageRequete::Etat::Complete && livres_ == cadrage_.lus()) {
        // The library handles the request as soon as this read returns; its
        // answer is written, or under way, when the event loop comes back.
        phase_ = Phase::Reponse;
        sansCorps_ = cadrage_.methode() == "HEAD";
        corpsAtteint_ = false;
        finEntetesReponse_.clear();
        QMetaObject::invokeMethod(this, &ConnexionHttp::apres_requete, Qt::QueuedConnection);
    } else if (libres() == 0) {
        // So that bytesAvailable() shows what the network socket holds.
        avancer(false);
    }
    return pris;
}

void ConnexionHttp::apres_requete()
{
    if (!envoi_)
        fin_de_reponse();
}

void ConnexionHttp::fin_de_reponse()
{
    travail_.reset();
    if (finDifferee_) {
        finDifferee_ = false;
        emit stateChanged(QAbstractSocket::UnconnectedState);
        emit disconnected();
        return;
    }
    if (phase_ != Phase::Reponse || state() != QAbstractSocket::ConnectedState)
        return;
    if (cadrage_.versWebSocket()) {
        phase_ = Phase::Passage;
        sansCorps_ = false;
        finInactivite_ = -1;
        avancer(true);
        return;
    }
    if (reseau_->bytesToWrite() > ECRITURE_EN_ATTENTE_MAX) {
        // Taken up again as the client reads (bytesWritten); one that reads
        // nothing for the idle time is closed.
        attenteEcriture_ = true;
        echeance_inactivite(true);
        return;
    }
    phase_ = Phase::Requete;
    sansCorps_ = false;
    cadrage_ = CadrageRequete(reglages_.limiteEntetes, reglages_.limiteCorps);
    livres_ = 0;
    echeance_inactivite(true);
    avancer(true);
}

void ConnexionHttp::refuser(StatusCode code, const QString &message)
{
    // The library never saw this request: the answer is written here, in
    // the form every error of the service takes, and the connection closes.
    const QHttpServerResponse reponse = reponse_erreur(code, MOT_ERREUR, message);
    QByteArray octets = "HTTP/1.1 " + QByteArray::number(int(code)) + ' ' + raison(code) + "\r\n";
    for (const QByteArray &nom : ENTETES_REPONSE_ERREUR) {
        for (const QByteArray &valeur : reponse.headers(nom))
            octets += nom + ": " + valeur + "\r\n";
    }
    octets += "Connection: close\r\nContent-Length: " + QByteArray::number(reponse.data().size()) + "\r\n\r\n"
        + reponse.data();

    phase_ = Phase::Fermeture;
    finInactivite_ = finEntetes_ = -1;
    tampon_.clear();
    fermeture_.start(reglages_.delaiInactivite);
    reseau_->write(octets);
    reseau_->flush();
    terminer_ecriture();
}

void ConnexionHttp::terminer_ecriture()
{
    // Once the answer has left, the sending side is shut: the client reads
    // the answer and the end of the connection, and nothing more is read
    // from it.
    if (demiFermee_ || reseau_->bytesToWrite() > 0 || reseau_->state() != QAbstractSocket::ConnectedState)
        return;
    demiFermee_ = true;
    ::shutdown(int(reseau_->socketDescriptor()), SHUT_WR);
    fermeture_.start(DELAI_LECTURE_REFUS);
}

void ConnexionHttp::fin_reseau()
{
    finInactivite_ = finEntetes_ = -1;
    minuterie_.stop();
    fermeture_.stop();
    phase_ = Phase::Fermeture;
    if (state() == QAbstractSocket::UnconnectedState)
        return;
    setSocketState(QAbstractSocket::UnconnectedState);
    // The library deletes the connection, and the request with it, on
    // this signal: not while a handler may still read the request.
    if (travail_ && envoi_) {
        finDifferee_ = true;
        return;
    }
    emit stateChanged(QAbstractSocket::UnconnectedState);
    emit disconnected();
}

void ConnexionHttp::echeance_inactivite(bool active)
{
    finInactivite_ = active ? horloge_.elapsed() + reglages_.delaiInactivite.count() : -1;
    planifier();
}

void ConnexionHttp::echeance_entetes(bool active)
{
    finEntetes_ = active ? horloge_.elapsed() + reglages_.delaiEntetes.count() : -1;
    planifier();
}

void ConnexionHttp::planifier()
{
    qint64 proche = finInactivite_;
    if (finEntetes_ >= 0 && (proche < 0 || finEntetes_ < proche))
        proche = finEntetes_;
    // A timer due earlier wakes up, finds the deadline still ahead and plans again.
    if (proche < 0 || (prevue_ >= 0 && prevue_ <= proche))
        return;
    prevue_ = proche;
    minuterie_.start(std::chrono::milliseconds(std::max<qint64>(0, proche - horloge_.elapsed())));
}

void ConnexionHttp::echeance_atteinte()
{
    prevue_ = -1;
    const qint64 maintenant = horloge_.elapsed();
    if ((finInactivite_ >= 0 && finInactivite_ <= maintenant) || (finEntetes_ >= 0 && finEntetes_ <= maintenant)) {
        interrompre();
        return;
    }
    planifier();
}

qint64 ConnexionHttp::bytesAvailable() const
{
    qint64 disponibles = QIODevice::bytesAvailable() + libres();
    if (phase_ == Phase::Passage && reseau_)
        disponibles += reseau_->bytesAvailable();
    return disponibles;
}

qint64 ConnexionHttp::bytesToWrite() const
{
    return reseau_ ? reseau_->bytesToWrite() : 0;
}

qint64 ConnexionHttp::writeData(const char *donnees, qint64 taille)
{
    if (!reseau_ || phase_ == Phase::Fermeture || state() != QAbstractSocket::ConnectedState)
        return -1;
    if (!sansCorps_)
        return reseau_->write(donnees, taille);
    // An answer to HEAD carries the headers GET gets, Content-Length
    // included, and no body: it is written as GET's, and whatever follows
    // the empty line that ends its header block stays here.
    if (corpsAtteint_)
        return taille;
    const QByteArray vus = finEntetesReponse_ + QByteArray::fromRawData(donnees, taille);
    const qsizetype fin = vus.indexOf("\r\n\r\n");
    qint64 aEcrire = taille;
    if (fin >= 0) {
        corpsAtteint_ = true;
        aEcrire = fin + 4 - finEntetesReponse_.size();
    } else {
        finEntetesReponse_ = vus.right(3);
    }
    if (aEcrire > 0 && reseau_->write(donnees, aEcrire) != aEcrire)
        return -1;
    return taille;
}

void ConnexionHttp::disconnectFromHost()
{
    if (!reseau_ || state() == QAbstractSocket::UnconnectedState)
        return;
    // Sends what is pending, then closes; a client that takes nothing more
    // does not keep it open.
    phase_ = Phase::Fermeture;
    finInactivite_ = finEntetes_ = -1;
    fermeture_.start(reglages_.delaiInactivite);
    reseau_->disconnectFromHost();
}

qintptr ConnexionHttp::socketDescriptor() const
{
    return reseau_ ? reseau_->socketDescriptor() : -1;
}

void ConnexionHttp::setSocketOption(QAbstractSocket::SocketOption option, const QVariant &valeur)
{
    if (reseau_)
        reseau_->setSocketOption(option, valeur);
}

QVariant ConnexionHttp::socketOption(QAbstractSocket::SocketOption option)
{
    return reseau_ ? reseau_->socketOption(option) : QVariant();
}

bool ConnexionHttp::waitForConnected(int)
{
    return state() == QAbstractSocket::ConnectedState;
}

bool ConnexionHttp::waitForReadyRead(int msecs)
{
    if (libres() > 0)
        return true;
    if (!reseau_ || !reseau_->waitForReadyRead(msecs))
        return false;
    avancer(false);
    return libres() > 0 || (phase_ == Phase::Passage && reseau_->bytesAvailable() > 0);
}

bool ConnexionHttp::waitForBytesWritten(int msecs)
{
    return reseau_ && reseau_->waitForBytesWritten(msecs);
}

bool ConnexionHttp::waitForDisconnected(int msecs)
{
    if (state() == QAbstractSocket::UnconnectedState)
        return true;
    return reseau_ && reseau_->waitForDisconnected(msecs);
}
