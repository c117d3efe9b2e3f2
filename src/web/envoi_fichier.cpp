#include "web/envoi_fichier.h"

#include "web/connexion_http.h"
#include "web/reponse.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Read and written at a time.
constexpr qint64 TAILLE_MORCEAU = 64 * 1024;
// The socket's write buffer is topped up to this much, no more.
constexpr qint64 SEUIL_ECRITURE = 128 * 1024;
// Chunks written before the event loop gets its turn.
constexpr int MORCEAUX_PAR_TOUR = 4;

// One file going out on one connection; a child of the socket, so it goes
// with it.
class EnvoiFichier : public QObject
{
public:
    EnvoiFichier(FichierRegulier &&fichier, QTcpSocket *socket)
        : QObject(socket), fichier_(std::move(fichier)), socket_(socket), reste_(fichier_.taille),
          morceau_(TAILLE_MORCEAU, Qt::Uninitialized)
    {
        connect(socket, &QIODevice::bytesWritten, this, &EnvoiFichier::continuer);
    }

    void continuer()
    {
        if (fini_)
            return;
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            finir();
            return;
        }
        int morceaux = 0;
        while (reste_ > 0 && socket_->bytesToWrite() < SEUIL_ECRITURE) {
            if (morceaux == MORCEAUX_PAR_TOUR) {
                QTimer::singleShot(0, this, &EnvoiFichier::continuer);
                return;
            }
            const qint64 lus = lire(std::min(reste_, TAILLE_MORCEAU));
            if (lus <= 0) {
                // Shrunk or unreadable: the length announced cannot be kept.
                interrompre();
                return;
            }
            socket_->write(morceau_.constData(), lus);
            reste_ -= lus;
            ++morceaux;
        }
        // Otherwise the socket's bytesWritten brings us back.
        if (reste_ == 0)
            finir();
    }

private:
    qint64 lire(qint64 taille)
    {
        for (;;) {
            const ssize_t lus = ::read(fichier_.descripteur, morceau_.data(), size_t(taille));
            if (lus >= 0 || errno != EINTR)
                return lus;
        }
    }

    void interrompre()
    {
        if (auto *connexion = qobject_cast<ConnexionHttp *>(socket_))
            connexion->interrompre();
        else
            socket_->abort();
        finir();
    }

    void finir()
    {
        fini_ = true;
        disconnect(socket_, nullptr, this, nullptr);
        // Never at once: the connection goes on to the next request when
        // this object is gone, and this may still be in the handler.
        deleteLater();
    }

    FichierRegulier fichier_;
    QTcpSocket *socket_;
    qint64 reste_;
    QByteArray morceau_;
    bool fini_ = false;
};

} // namespace

FichierRegulier::FichierRegulier(FichierRegulier &&autre) noexcept
    : descripteur(std::exchange(autre.descripteur, -1)), taille(autre.taille)
{
}

FichierRegulier &FichierRegulier::operator=(FichierRegulier &&autre) noexcept
{
    if (this != &autre) {
        if (descripteur >= 0)
            ::close(descripteur);
        descripteur = std::exchange(autre.descripteur, -1);
        taille = autre.taille;
    }
    return *this;
}

FichierRegulier::~FichierRegulier()
{
    if (descripteur >= 0)
        ::close(descripteur);
}

std::optional<FichierRegulier> ouvrir_fichier_regulier(const QString &chemin)
{
    const QByteArray cheminLocal = QFile::encodeName(chemin);
    // Opening a FIFO for reading waits for a writer, with the whole service
    // behind it: only a regular file is opened, and without waiting in case
    // something else has taken its place since.
    struct stat etat {};
    if (::stat(cheminLocal.constData(), &etat) != 0 || !S_ISREG(etat.st_mode))
        return std::nullopt;
    FichierRegulier fichier;
    do {
        fichier.descripteur = ::open(cheminLocal.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fichier.descripteur < 0 && errno == EINTR);
    if (fichier.descripteur < 0 || ::fstat(fichier.descripteur, &etat) != 0 || !S_ISREG(etat.st_mode))
        return std::nullopt;
    fichier.taille = etat.st_size;
    return fichier;
}

void envoyer_fichier(FichierRegulier &&fichier, const QByteArray &typeContenu, const QHttpServerRequest &requete,
                     QHttpServerResponder &&repondeur)
{
    // The headers every answer of the service has.
    const QHttpServerResponse modele = withCors(QHttpServerResponse(typeContenu, QByteArray()));
    QList<std::pair<QByteArray, QByteArray>> entetes;
    for (const QByteArray &nom : ENTETES_REPONSE_ERREUR) {
        for (const QByteArray &valeur : modele.headers(nom))
            entetes.append({nom, valeur});
    }
    envoyer_fichier(std::move(fichier), entetes, requete, std::move(repondeur));
}

void envoyer_fichier(FichierRegulier &&fichier, const QList<std::pair<QByteArray, QByteArray>> &entetes,
                     const QHttpServerRequest &requete, QHttpServerResponder &&repondeur)
{
    repondeur.writeStatusLine(StatusCode::Ok);
    for (const auto &[nom, valeur] : entetes)
        repondeur.writeHeader(nom, valeur);
    repondeur.writeHeader(QByteArrayLiteral("Content-Length"), QByteArray::number(fichier.taille));
    // Ends the header block.
    repondeur.writeBody(QByteArray());
    if (requete.method() == QHttpServerRequest::Method::Head || fichier.taille == 0)
        return;

    QTcpSocket *socket = repondeur.socket();
    auto *envoi = new EnvoiFichier(std::move(fichier), socket);
    if (auto *connexion = qobject_cast<ConnexionHttp *>(socket))
        connexion->suivre_envoi(envoi);
    envoi->continuer();
}
