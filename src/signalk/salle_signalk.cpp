#include "signalk/salle_signalk.h"

#include "acces/jetons.h"
#include "db/fil_bdd.h"
#include "journal.h"
#include "signalk/api.h"
#include "web/reponse.h"

#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>
#include <numeric>
#include <set>

namespace {

using Code = QWebSocketProtocol::CloseCode;

const QString CHEMIN_SIGNALK = QStringLiteral("/signalk/v1/stream");

// Subscription entries one connection holds at most: each costs a match of
// every path on every read, and a client in a loop must not grow them.
constexpr qsizetype ABONNEMENTS_PAR_CONNEXION = 64;

// The resend timer looks this many times a resend period, and sends again a
// value one look short of the period: whenever it first went out, a value
// waits no longer than the period, not up to twice it.
constexpr int REGARDS_PAR_RAPPEL = 10;

bool identiques(const AbonnementSk &a, const AbonnementSk &b)
{
    return a.motif == b.motif && a.politique == b.politique && a.periodeMs == b.periodeMs
           && a.periodeMinMs == b.periodeMinMs;
}

// The stream's subjects, by name: one per kind of row.
const QList<std::pair<QString, Sujet>> &sujets_signalk()
{
    static const QList<std::pair<QString, Sujet>> liste = [] {
        QList<std::pair<QString, Sujet>> sujets;
        for (const BrancheSk branche : BRANCHES_SK) {
            Sujet sujet;
            sujet.genre = GenreSujet::SignalK;
            sujet.branche = branche;
            sujets.append({nom_sujet_signalk(branche), sujet});
        }
        return sujets;
    }();
    return liste;
}

// Hands `visite` every value of the subjects' last reads, as (read, index).
template <typename Visite>
void parcourir_dernieres_valeurs(const Moteur &moteur, Visite visite)
{
    for (const auto &[nom, sujet] : sujets_signalk()) {
        const Releve *releve = moteur.releve(nom);
        if (!releve || !releve->objets)
            continue;
        for (qsizetype i = 0; i < releve->chemins.size(); ++i)
            visite(*releve, i);
    }
}

} // namespace

SalleSignalK::SalleSignalK(Moteur &moteur, const ReglagesFlux &reglages, QObject *parent)
    : QObject(parent), moteur(moteur), reglages(reglages)
{
    horloge.start();
}

void SalleSignalK::pinger()
{
    connexions.pinger();
}

void SalleSignalK::accueillir(QWebSocket *socket)
{
    Connexion *connexion = &connexions.ouvrir(
        this, socket, moteur, reglages,
        [this](Connexion &c) { fermer(c, Code::CloseCodeGoingAway, QStringLiteral("client muet")); },
        [this](Connexion &c, const QString &texte) { recevoir(c, texte); }, [this](Connexion *c) { oublier(c); });
    QObject *contexte = &connexion->canal.silence;

    Abonne &abonne = connexion->abonne;
    // Every value the client takes, as one delta.
    abonne.instantane = [this, connexion](const Lecture &lecture) {
        QList<qsizetype> indices(lecture.releve.chemins.size());
        std::iota(indices.begin(), indices.end(), 0);
        envoyer_valeurs(*connexion, lecture, indices, true);
    };
    abonne.changement = [this, connexion](const Lecture &lecture, const QList<qsizetype> &changes) {
        envoyer_valeurs(*connexion, lecture, changes, false);
    };
    // No outage message in Signal K: the values come again once the
    // database is back.

    connect(socket, &QWebSocket::binaryMessageReceived, contexte, [this, connexion] {
        envoyer(*connexion, texte_etat_requete({StatusCode::BadRequest, QStringLiteral("message texte attendu")}));
    });

    const QUrlQuery requete(socket->requestUrl());
    const std::optional<QList<AbonnementSk>> abonnements =
        abonnements_de_requete(requete.queryItemValue(QStringLiteral("subscribe"), QUrl::FullyDecoded));
    connexion->envoyerMeta = requete.queryItemValue(QStringLiteral("sendMeta")) == QLatin1StringView("all");
    if (!abonnements) {
        fermer(*connexion, Code::CloseCodePolicyViolated, QStringLiteral("subscribe : none, self ou all"));
        return;
    }
    // Signal K clients bring their token in the header, as over HTTP.
    const std::optional<QByteArray> jeton =
        jeton_bearer(socket->request().rawHeader(QByteArrayLiteral("Authorization")));
    connexion->jeton = jeton.value_or(QByteArray());
    connexion->pair = socket->peerAddress();
    if (!acces_ouvert() && (!jeton || !jeton_permet(*jeton, Portee::Lecture))) {
        fermer(*connexion, Code::CloseCodePolicyViolated, QStringLiteral("jeton absent ou inconnu"));
        return;
    }
    connexion->attente.setSingleShot(true);
    connect(&connexion->attente, &QTimer::timeout, contexte, [this, connexion] { envoyer_en_attente(*connexion); });
    connexion->rappel.setInterval(std::max<qint64>(reglages.rappelSignalK.count() / REGARDS_PAR_RAPPEL, 1));
    connect(&connexion->rappel, &QTimer::timeout, contexte, [this, connexion] { rappeler(*connexion); });
    connexion->rappel.start();
    envoyer(*connexion, texte_hello(QDateTime::currentDateTimeUtc()));
    ajouter(*connexion, *abonnements);
    regler_abonnements(*connexion);
}

void SalleSignalK::recevoir(Connexion &connexion, const QString &texte)
{
    if (connexion.fermee)
        return;
    const Resultat<MessageClientSk> message = lire_message_sk(texte);
    if (!message) {
        envoyer(connexion, texte_etat_requete({StatusCode::BadRequest, message.echec()}));
        return;
    }
    // The entries left out are told; the others are taken all the same.
    if (!message->ecartees.isEmpty())
        envoyer(connexion, texte_etat_requete({StatusCode::BadRequest, message->ecartees.join(QStringLiteral(" ; "))}));
    if (message->idRequete) {
        const QString chemin = message->cheminPut;
        const QString idRequete = *message->idRequete;
        // The request state goes out once the command is done on the
        // database thread; the stream goes on meanwhile.
        const auto repondre = [this, &connexion, chemin, idRequete](const IssueCommande &issue) {
            qInfo("%s", qUtf8Printable(QStringLiteral("Écriture PUT %1 %2 : %3 (%4)")
                                           .arg(CHEMIN_SIGNALK, texte_journal(chemin))
                                           .arg(int(issue.code))
                                           .arg(auteur_jeton(connexion.jeton, connexion.pair))));
            if (!connexion.fermee)
                envoyer(connexion, texte_etat_requete(issue, idRequete));
        };
        if (!jeton_permet(connexion.jeton, Portee::Commande)) {
            repondre({StatusCode::Forbidden, QStringLiteral("droit insuffisant")});
        } else {
            const QJsonValue valeur = message->valeurPut;
            sur_fil_bdd<IssueCommande>(
                &connexion.canal.silence, [chemin, valeur] { return ecrire_signalk(chemin, valeur); }, repondre);
        }
    }
    qsizetype retires = 0;
    for (const QString &motif : message->desabonner) {
        retires += connexion.abonnements.removeIf([&](const AbonnementSk &abonnement) {
            return motif == QLatin1StringView("*") || abonnement.motif == motif;
        });
    }
    // A message that changes nothing (entries it holds already) costs nothing.
    if (ajouter(connexion, message->abonner) || retires > 0)
        regler_abonnements(connexion);
}

bool SalleSignalK::ajouter(Connexion &connexion, const QList<AbonnementSk> &abonnements)
{
    bool ajoute = false;
    bool refuse = false;
    for (const AbonnementSk &abonnement : abonnements) {
        if (std::any_of(connexion.abonnements.cbegin(), connexion.abonnements.cend(),
                        [&](const AbonnementSk &tenu) { return identiques(tenu, abonnement); }))
            continue;
        if (connexion.abonnements.size() >= ABONNEMENTS_PAR_CONNEXION) {
            refuse = true;
            continue;
        }
        connexion.abonnements.append(abonnement);
        ajoute = true;
    }
    if (refuse)
        envoyer(connexion, texte_etat_requete({StatusCode::BadRequest, QStringLiteral("%1 abonnements au plus par connexion")
                                                                            .arg(ABONNEMENTS_PAR_CONNEXION)}));
    return ajoute;
}

void SalleSignalK::regler_abonnements(Connexion &connexion)
{
    // One timer per period that some ideal or fixed subscription sends on;
    // a period still in use keeps its timer and its phase.
    std::set<qint64> periodes;
    for (const AbonnementSk &abonnement : std::as_const(connexion.abonnements)) {
        if (abonnement.politique != PolitiqueSk::Instant)
            periodes.insert(abonnement.periodeMs);
    }
    for (auto cadence = connexion.cadences.begin(); cadence != connexion.cadences.end();) {
        if (periodes.count(cadence->first)) {
            ++cadence;
            continue;
        }
        delete cadence->second;
        cadence = connexion.cadences.erase(cadence);
    }
    for (const qint64 periode : periodes) {
        if (connexion.cadences.count(periode))
            continue;
        auto *minuterie = new QTimer(connexion.canal.socket);
        minuterie->setInterval(int(periode));
        connect(minuterie, &QTimer::timeout, &connexion.canal.silence,
                [this, &connexion, periode] { cadence(connexion, periode); });
        minuterie->start();
        connexion.cadences.emplace(periode, minuterie);
    }

    if (connexion.abonnements.isEmpty()) {
        QStringList noms;
        for (const auto &[nom, sujet] : sujets_signalk())
            noms.append(nom);
        moteur.desabonner(connexion.abonne, noms);
        return;
    }
    // What the new subscriptions take goes out at once, from the last reads.
    for (const auto &[nom, sujet] : sujets_signalk()) {
        if (connexion.abonne.sujets.contains(nom))
            connexion.abonne.perimes.insert(nom);
    }
    moteur.suivre(connexion.abonne, sujets_signalk());
}

void SalleSignalK::envoyer_valeurs(Connexion &connexion, const Lecture &lecture, const QList<qsizetype> &indices,
                                   bool tous)
{
    const Releve &releve = lecture.releve;
    if (connexion.fermee || !releve.objets)
        return;
    const qint64 maintenant = horloge.elapsed();
    qint64 prochaineAttente = -1;
    QList<ValeurSk> valeurs;
    for (const qsizetype i : indices) {
        const QString &chemin = releve.chemins[i];
        const auto abonnement = std::find_if(connexion.abonnements.cbegin(), connexion.abonnements.cend(),
                                             [&](const AbonnementSk &a) { return correspond(a, chemin); });
        if (abonnement == connexion.abonnements.cend())
            continue;
        if (!tous) {
            // A fixed subscription sends on its period only; a change that
            // comes within the minimum period of the last one waits for it.
            if (abonnement->politique == PolitiqueSk::Fixed)
                continue;
            const auto dernier = connexion.derniersEnvois.constFind(chemin);
            if (abonnement->periodeMinMs > 0 && dernier != connexion.derniersEnvois.cend()
                && maintenant - *dernier < abonnement->periodeMinMs) {
                connexion.enAttente.insert(chemin);
                const qint64 reste = *dernier + abonnement->periodeMinMs - maintenant;
                prochaineAttente = prochaineAttente < 0 ? reste : std::min(prochaineAttente, reste);
                continue;
            }
        }
        connexion.derniersEnvois.insert(chemin, maintenant);
        connexion.enAttente.remove(chemin);
        valeurs.append(valeur_envoyee(connexion, releve, i));
    }
    if (prochaineAttente >= 0
        && (!connexion.attente.isActive() || connexion.attente.remainingTime() > prochaineAttente))
        connexion.attente.start(int(prochaineAttente));
    if (!valeurs.isEmpty())
        envoyer(connexion, texte_delta(valeurs));
}

void SalleSignalK::cadence(Connexion &connexion, qint64 periodeMs)
{
    if (connexion.fermee || connexion.abonne.saturee || moteur.en_panne())
        return;
    const qint64 maintenant = horloge.elapsed();
    QList<ValeurSk> valeurs;
    QSet<QString> pris;
    for (const AbonnementSk &abonnement : std::as_const(connexion.abonnements)) {
        if (abonnement.politique == PolitiqueSk::Instant || abonnement.periodeMs != periodeMs)
            continue;
        parcourir_dernieres_valeurs(moteur, [&](const Releve &releve, qsizetype i) {
            const QString &chemin = releve.chemins[i];
            if (pris.contains(chemin) || !correspond(abonnement, chemin))
                return;
            // Ideal: again only what has not gone out for a period.
            const auto dernier = connexion.derniersEnvois.constFind(chemin);
            if (abonnement.politique == PolitiqueSk::Ideal && dernier != connexion.derniersEnvois.cend()
                && maintenant - *dernier < abonnement.periodeMs)
                return;
            pris.insert(chemin);
            connexion.derniersEnvois.insert(chemin, maintenant);
            valeurs.append(valeur_envoyee(connexion, releve, i));
        });
    }
    if (!valeurs.isEmpty())
        envoyer(connexion, texte_delta(valeurs));
}

void SalleSignalK::rappeler(Connexion &connexion)
{
    if (connexion.fermee || connexion.abonne.saturee || moteur.en_panne() || connexion.abonnements.isEmpty())
        return;
    const qint64 maintenant = horloge.elapsed();
    const qint64 rappelMs = reglages.rappelSignalK.count() - connexion.rappel.interval();
    QList<ValeurSk> valeurs;
    // From the last reads: the engine still reads each subject once a
    // period, whatever is sent again.
    parcourir_dernieres_valeurs(moteur, [&](const Releve &releve, qsizetype i) {
        const QString &chemin = releve.chemins[i];
        const auto abonnement = std::find_if(connexion.abonnements.cbegin(), connexion.abonnements.cend(),
                                             [&](const AbonnementSk &a) { return correspond(a, chemin); });
        if (abonnement == connexion.abonnements.cend() || abonnement->politique == PolitiqueSk::Fixed)
            return;
        // Unsent yet: the subscription's own first values bring it.
        const auto dernier = connexion.derniersEnvois.constFind(chemin);
        if (dernier == connexion.derniersEnvois.cend()
            || maintenant - *dernier < std::max(rappelMs, abonnement->periodeMinMs))
            return;
        connexion.derniersEnvois.insert(chemin, maintenant);
        valeurs.append(valeur_envoyee(connexion, releve, i));
    });
    if (!valeurs.isEmpty())
        envoyer(connexion, texte_delta(valeurs));
}

ValeurSk SalleSignalK::valeur_envoyee(Connexion &connexion, const Releve &releve, qsizetype i)
{
    ValeurSk valeur{(*releve.objets)[i].octets, releve.horodatages[i]};
    if (connexion.envoyerMeta && i < releve.metas.size() && !releve.metas[i].isEmpty()
        && !connexion.metasEnvoyees.contains(releve.chemins[i])) {
        connexion.metasEnvoyees.insert(releve.chemins[i]);
        valeur.meta = releve.metas[i];
    }
    return valeur;
}

void SalleSignalK::envoyer_en_attente(Connexion &connexion)
{
    for (const auto &[nom, sujet] : sujets_signalk()) {
        const Releve *releve = moteur.releve(nom);
        if (!releve || !releve->objets)
            continue;
        QList<qsizetype> indices;
        for (qsizetype i = 0; i < releve->chemins.size(); ++i) {
            if (connexion.enAttente.contains(releve->chemins[i]))
                indices.append(i);
        }
        if (!indices.isEmpty())
            envoyer_valeurs(connexion, Lecture{nom, sujet, *releve, 0}, indices, false);
    }
}

bool SalleSignalK::envoyer(Connexion &connexion, const QString &texte)
{
    return !connexion.fermee && moteur.envoyer(connexion.abonne, texte);
}

void SalleSignalK::fermer(Connexion &connexion, Code code, const QString &raison)
{
    if (connexion.fermee)
        return;
    connexion.fermee = true;
    connexion.canal.silence.stop();
    connexion.attente.stop();
    connexion.rappel.stop();
    for (const auto &[periode, minuterie] : connexion.cadences)
        minuterie->stop();
    moteur.quitter(connexion.abonne);
    fermer_websocket(connexion.canal.socket, code, raison);
}

void SalleSignalK::oublier(Connexion *connexion)
{
    connexion->fermee = true;
    connexion->canal.silence.stop();
    connexion->attente.stop();
    connexion->rappel.stop();
    moteur.quitter(connexion->abonne);
    connexions.retirer(connexion, this);
}
