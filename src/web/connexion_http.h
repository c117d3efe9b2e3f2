#pragma once

#include "web/cadrage.h"
#include "web/reglages_reseau.h"

#include <QElapsedTimer>
#include <QPointer>
#include <memory>
#include <mutex>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

// The connections open at once, HTTP and WebSocket alike, against one cap.
// The listener takes a place before it accepts a connection, and the
// connection gives it back when it ends, whoever holds it then (the HTTP
// library, or its WebSocket server after an upgrade): each connection keeps
// the registry alive, so the place comes back even after the listener is gone.
class RegistreConnexions
{
public:
    explicit RegistreConnexions(int plafond) : plafond_(plafond) {}

    bool prendre()
    {
        if (ouvertes_ >= plafond_)
            return false;
        ++ouvertes_;
        return true;
    }
    void rendre() { --ouvertes_; }
    int ouvertes() const { return ouvertes_; }

private:
    const int plafond_;
    int ouvertes_ = 0;
};

// A request's handler that runs on the database thread while the connection
// waits for its answer.
struct TravailRequete
{
    // Held by the handler while it reads the request, which goes with the
    // connection.
    std::mutex verrou;
    // The connection went before the handler ran: it must not run.
    bool abandonne = false;
    // On the event loop, once the answer is written: the connection goes
    // on to its next request.
    void terminer();

private:
    friend class ConnexionHttp;
    QPointer<QObject> envoi;
};

// One client connection as the HTTP library sees it: a socket of the
// service's own standing between the network socket and the library, which
// reads only through it. It takes from the network no more than the limits
// allow (the network socket's own buffer is small and is not drained past
// them), reads each request's framing before the library does, refuses
// oversized or undelimitable requests itself (431, 413, 400, 501, then
// closes), and hands the library one request at a time: a request that
// follows on the same connection waits until the answer to the previous one
// is complete, a file sent in chunks included, and while the answers not
// yet taken by the client pass 256 KiB. It closes a connection that does not
// complete a request in time, and one whose request line and headers are not
// complete in time. It refuses an upgrade from another site's page (403,
// acces/origine.h) before the library hands it to its WebSocket server, and
// keeps the body of an answer to HEAD off the wire. It holds a place of
// `registre` from its start to its end.
class ConnexionHttp : public QTcpSocket
{
    Q_OBJECT

public:
    ConnexionHttp(const ReglagesReseau &reglages, std::shared_ptr<RegistreConnexions> registre, QObject *parent);
    ~ConnexionHttp() override;

    // Takes over `descripteur`, a connection just accepted; false when it
    // cannot.
    bool adopter(qintptr descripteur);

    // The answer goes on after its handler returned (a file sent in
    // chunks): no further request is read until `envoi` is destroyed, and
    // the connection closes when the client takes nothing for the idle time.
    void suivre_envoi(QObject *envoi);

    // The answer comes from the database thread: as suivre_envoi, and the
    // connection, with the request the library keeps on it, stays until
    // the handler is done, even when the client goes first.
    std::shared_ptr<TravailRequete> suivre_travail();

    // Ends the connection at once, discarding what is not sent yet.
    void interrompre();

    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    void disconnectFromHost() override;
    qintptr socketDescriptor() const override;
    void setSocketOption(QAbstractSocket::SocketOption option, const QVariant &valeur) override;
    QVariant socketOption(QAbstractSocket::SocketOption option) override;
    bool waitForConnected(int msecs = 30000) override;
    bool waitForReadyRead(int msecs = 30000) override;
    bool waitForBytesWritten(int msecs = 30000) override;
    bool waitForDisconnected(int msecs = 30000) override;

protected:
    qint64 readData(char *donnees, qint64 taille) override;
    qint64 writeData(const char *donnees, qint64 taille) override;

private:
    enum class Phase {
        Requete,   // the current request is being read and handed over
        Reponse,   // it is all with the library; its answer is under way
        Passage,   // a WebSocket: bytes go through untouched
        Fermeture, // refused or closed: nothing more is handed over
    };

    qint64 libres() const;
    void avancer(bool signaler);
    void lire_requete();
    void apres_requete();
    void fin_de_reponse();
    void refuser(StatusCode code, const QString &message);
    void terminer_ecriture();
    void fin_reseau();
    void echeance_inactivite(bool active);
    void echeance_entetes(bool active);
    void planifier();
    void echeance_atteinte();

    ReglagesReseau reglages_;
    std::shared_ptr<RegistreConnexions> registre_;
    QTcpSocket *reseau_ = nullptr;
    CadrageRequete cadrage_;
    Phase phase_ = Phase::Requete;
    // Bytes taken from the network: those of the current request the
    // library has not read yet (the framing has seen them), then those it
    // has not seen.
    QByteArray tampon_;
    qint64 livres_ = 0; // bytes of the current request the library has read
    QPointer<QObject> envoi_;
    std::shared_ptr<TravailRequete> travail_;
    // The client went while an answer was under way: said once it is done.
    bool finDifferee_ = false;
    // Deadlines in milliseconds on `horloge_`, -1 when none runs. They move
    // with every request without touching the timer, which wakes up at the
    // nearest one planned and looks again.
    QElapsedTimer horloge_;
    qint64 finInactivite_ = -1;
    qint64 finEntetes_ = -1;
    qint64 prevue_ = -1;
    QTimer minuterie_;
    QTimer fermeture_;
    bool demiFermee_ = false;
    // The next request waits for the client to take its answers.
    bool attenteEcriture_ = false;
    // The current answer is to HEAD: what follows its header block is not
    // sent. `finEntetesReponse_` says where the block is read up to.
    bool sansCorps_ = false;
    bool corpsAtteint_ = false;
    QByteArray finEntetesReponse_;
};
