/*
 * Serves the "/flux" WebSocket protocol on top of Moteur. accueillir registers each socket in
 * `connexions` with callbacks for silence, incoming text and loss, then wires the engine's
 * subscriber callbacks to the message builders. It settles authorization from the open-access
 * setting, the Authorization header or a later token message. recevoir routes parsed requests to
 * abonner and desabonner, envoyer numbers each outgoing message, and fermer or oublier tear a
 * connection down. Three caches are shared by all connections (snapshots by subject, the last
 * change, the last outage), so a message is built once per read and only its "seq" differs from
 * one connection to the next.
 */
#include "flux/salle_flux.h"

#include "acces/jetons.h"

#include <QWebSocket>

#include <algorithm>

using Code = QWebSocketProtocol::CloseCode;

SalleFlux::SalleFlux(Moteur &moteur, const ReglagesFlux &reglages, QObject *parent)
    : QObject(parent), moteur(moteur), reglages(reglages)
{
}

void SalleFlux::pinger()
{
    connexions.pinger();
}

void SalleFlux::accueillir(QWebSocket *socket)
{
    Connexion *connexion = &connexions.ouvrir(
        this, socket, moteur, reglages,
        [this](Connexion &c) { fermer(c, Code::CloseCodeGoingAway, QStringLiteral("client muet")); },
        [this](Connexion &c, const QString &texte) { recevoir(c, texte); }, [this](Connexion *c) { oublier(c); });
    // Every handler below is connected with this per-connection timer as its context object, so Qt
    // disconnects them once the Connexion holding it is destroyed and no lambda reaches a freed
    // `connexion` pointer.
    QObject *contexte = &connexion->canal.silence;

    Abonne &abonne = connexion->abonne;
    abonne.instantane = [this, connexion](const Lecture &lecture) {
        Ecrit &ecrit = instantanes[lecture.nom];
        // The snapshot is cached per subject name and rebuilt only when the read number differs,
        // so every connection following that subject after one read is sent the same serialized
        // message.
        if (ecrit.numero != lecture.numero)
            ecrit = {lecture.numero, message_instantane(lecture.nom, corps_reponse(lecture.sujet, lecture.releve))};
        envoyer(*connexion, ecrit.message);
    };
    abonne.changement = [this, connexion](const Lecture &lecture, const QList<qsizetype> &changes) {
        // Nothing is sent for a failed read, since the change indices point into objects it does
        // not have.
        if (!lecture.releve.objets)
            return;
        // This is a single slot keyed only by the read number, not by the subject name; the next
        // read with another number replaces it.
        if (changement.numero != lecture.numero)
            changement = {lecture.numero, message_changement(lecture.nom, cle_tableau(lecture.sujet),
                                                             *lecture.releve.objets, changes)};
        envoyer(*connexion, changement.message);
    };
    abonne.panne = [this, connexion](const QString &texte) {
        // Rebuilt only when the outage text changes; envoyer's result is returned to the engine.
        if (!panne || panne->first != texte)
            panne = {texte, message_panne(texte)};
        return envoyer(*connexion, panne->second);
    };

    connect(socket, &QWebSocket::binaryMessageReceived, contexte, [this, connexion] {
        // Binary frames are not part of the protocol. Before authorization they count as a missing
        // token and close the connection; after it they only get an error message.
        if (!connexion->autorisee)
            fermer(*connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton attendu"));
        else
            envoyer(*connexion, message_erreur(std::nullopt, QStringLiteral("message texte attendu")));
    });

    connexion->autorisee = acces_ouvert();
    if (connexion->autorisee)
        return;
    // A browser cannot set the header: its first message brings the token.
    const QByteArray entete = socket->request().rawHeader(QByteArrayLiteral("Authorization"));
    // Without the header the connection stays open but unauthorized for reglages.delaiJeton.
    // recevoir stops this timer when a valid token message arrives; otherwise the timeout closes
    // the connection.
    if (entete.isEmpty()) {
        connexion->attenteJeton.setSingleShot(true);
        connect(&connexion->attenteJeton, &QTimer::timeout, contexte, [this, connexion] {
            fermer(*connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton attendu"));
        });
        connexion->attenteJeton.start(reglages.delaiJeton);
        return;
    }
    // A header that is present but holds no bearer token, or holds a token without read scope,
    // closes the connection at once instead of waiting for a token message.
    const std::optional<QByteArray> jeton = jeton_bearer(entete);
    if (jeton && jeton_permet(*jeton, Portee::Lecture))
        connexion->autorisee = true;
    else
        fermer(*connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton absent ou inconnu"));
}

void SalleFlux::recevoir(Connexion &connexion, const QString &texte)
{
    // Text that arrives after fermer has run is dropped.
    if (connexion.fermee)
        return;
    const Resultat<Demande, RefusDemande> demande = lire_demande(texte);
    // Until the connection is authorized, only a well-formed token request is accepted. Anything
    // else, including an unreadable request, closes the connection instead of getting an error
    // reply.
    if (!connexion.autorisee && (!demande || demande->type != TypeDemande::Jeton)) {
        fermer(connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton attendu"));
        return;
    }
    if (!demande) {
        envoyer(connexion, message_erreur(demande.echec().id, demande.echec().message));
        return;
    }
    switch (demande->type) {
    case TypeDemande::Jeton:
        // A token request on an already authorized connection is checked again and closes the
        // connection if it is refused.
        if (!jeton_permet(demande->jeton, Portee::Lecture)) {
            fermer(connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton absent ou inconnu"));
            return;
        }
        connexion.autorisee = true;
        connexion.attenteJeton.stop();
        return;
    case TypeDemande::Abonner:
        abonner(connexion, *demande);
        return;
    case TypeDemande::Desabonner: {
        QStringList noms;
        for (const auto &[nom, sujet] : demande->sujets)
            noms.append(nom);
        desabonner(connexion, noms);
        return;
    }
    }
}

void SalleFlux::abonner(Connexion &connexion, const Demande &demande)
{
    QList<std::pair<QString, Sujet>> nouveaux;
    for (const auto &nomme : demande.sujets) {
        if (!connexion.abonne.sujets.contains(nomme.first))
            nouveaux.append(nomme);
    }
    // Only names the connection does not follow yet count toward the limit or go to the engine.
    // With a limit of 10, 8 subjects followed and a request for 3 of which 1 is already followed,
    // 8 + 2 = 10 passes. A request that would exceed the limit is refused whole, and none of it is
    // applied.
    if (connexion.abonne.sujets.size() + nouveaux.size() > reglages.sujetsParConnexion) {
        envoyer(connexion, message_erreur(demande.id, QStringLiteral("%1 sujets au plus par connexion")
                                                          .arg(reglages.sujetsParConnexion)));
        return;
    }
    moteur.suivre(connexion.abonne, nouveaux);
}

void SalleFlux::desabonner(Connexion &connexion, const QStringList &noms)
{
    moteur.desabonner(connexion.abonne, noms);
    // A snapshot is kept only for a subject the engine still follows.
    for (const QString &nom : noms) {
        if (!moteur.suivi(nom))
            instantanes.remove(nom);
    }
}

bool SalleFlux::envoyer(Connexion &connexion, const MessageFlux &message)
{
    // The candidate number is seq + 1, but seq advances only when the engine accepts the text, so
    // the numbers a client receives have no gaps. An unauthorized connection gets nothing and
    // false.
    if (!connexion.autorisee || !moteur.envoyer(connexion.abonne, texte_message(message, connexion.seq + 1)))
        return false;
    ++connexion.seq;
    return true;
}

void SalleFlux::fermer(Connexion &connexion, Code code, const QString &raison)
{
    // Later calls, such as the silence callback after a policy close, do nothing.
    if (connexion.fermee)
        return;
    connexion.fermee = true;
    connexion.canal.silence.stop();
    connexion.attenteJeton.stop();
    // The names are copied before moteur.quitter so that desabonner still gets the list the
    // connection followed and can drop the snapshots nobody follows any more.
    const QStringList noms = connexion.abonne.sujets;
    moteur.quitter(connexion.abonne);
    desabonner(connexion, noms);
    fermer_websocket(connexion.canal.socket, code, raison);
}

void SalleFlux::oublier(Connexion *connexion)
{
    // Unlike fermer, this has no guard on `fermee`, so it also runs after fermer. It ends by
    // taking the connection out of `connexions` instead of closing the socket.
    connexion->fermee = true;
    connexion->canal.silence.stop();
    connexion->attenteJeton.stop();
    const QStringList noms = connexion->abonne.sujets;
    moteur.quitter(connexion->abonne);
    desabonner(*connexion, noms);
    connexions.retirer(connexion, this);
}
