#include "flux/moteur.h"

#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "elements/codes.h"
#include "elements/commande.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>

LectureSujet lire_un_sujet(const Sujet &sujet)
{
    if (const Resultat<> connexion = retablir_connexion_bdd(); !connexion)
        return {Releve{Echec{connexion.echec()}, {}, {}, {}}, connexion.echec()};
    Releve releve = relever(sujet);
    // A statement that fails as the server goes away is the outage, not an
    // error of the subject's own.
    if (!releve.objets) {
        if (const Resultat<> connexion = retablir_connexion_bdd(); !connexion)
            return {std::move(releve), connexion.echec()};
    }
    return {std::move(releve), std::nullopt};
}

Moteur::Moteur(const ReglagesFlux &reglages, QObject *parent) : QObject(parent), reglages(reglages)
{
    executant = [this](std::function<LectureSujet()> travail, std::function<void(LectureSujet)> suite) {
        sur_fil_bdd<LectureSujet>(this, std::move(travail), std::move(suite));
    };
    horloge.start();
    minuterieReleve.setSingleShot(true);
    minuterieReleve.setTimerType(Qt::PreciseTimer);
    connect(&minuterieReleve, &QTimer::timeout, this, [this] { lecture_suivante(); });
    suivre_commandes(this, [this](int idCircuit) { apres_commande(idCircuit); });
}

void Moteur::regler_executant(ExecutantLectures nouveau)
{
    executant = std::move(nouveau);
}

void Moteur::suivre(Abonne &abonne, const QList<std::pair<QString, Sujet>> &nommes)
{
    // One read out of turn per request, so that a new subscriber gets its
    // first snapshot at once; the other new subjects join the round in
    // progress, or the next one. A client that asks again and again costs
    // no more than its subjects once a period.
    bool horsTour = false;
    for (const auto &[nom, sujet] : nommes) {
        if (abonne.sujets.contains(nom))
            continue;
        abonne.sujets.append(nom);
        abonne.perimes.insert(nom);
        auto etat = sujets.find(nom);
        if (etat == sujets.end())
            etat = sujets.insert(nom, EtatSujet{sujet, {}, {}, 0});
        etat->abonnes.append(&abonne);
        // A subject already followed is sent from its last read: a new
        // subscriber costs no statement. During an outage the period's reads
        // find when the database is back.
        if (etat->releve || enPanne || lu_recemment(nom) || urgentes.contains(nom))
            continue;
        if (!std::exchange(horsTour, true)) {
            demander_lecture(nom);
        } else if (!tour.isEmpty() && !tour.contains(nom)) {
            tour.append(nom);
            ++tailleTour;
        }
    }
    servir_perimes(abonne);
    regler_minuterie();
}

void Moteur::desabonner(Abonne &abonne, const QStringList &noms)
{
    for (const QString &nom : noms) {
        if (!abonne.sujets.removeOne(nom))
            continue;
        abonne.perimes.remove(nom);
        const auto etat = sujets.find(nom);
        if (etat == sujets.end())
            continue;
        etat->abonnes.removeOne(&abonne);
        if (etat->abonnes.isEmpty())
            sujets.erase(etat);
    }
    regler_minuterie();
}

void Moteur::quitter(Abonne &abonne)
{
    abonne.fermee = true;
    desabonner(abonne, QStringList(abonne.sujets));
}

bool Moteur::envoyer(Abonne &abonne, const QString &texte)
{
    if (!peut_recevoir(abonne))
        return false;
    if (abonne.enAttente() > reglages.seuilSaturation) {
        // Nothing more is queued: what it missed comes back as snapshots of
        // the latest reads once it has drained, never as older changes.
        abonne.saturee = true;
        for (const QString &nom : std::as_const(abonne.sujets))
            abonne.perimes.insert(nom);
        return false;
    }
    abonne.ecrire(texte);
    return true;
}

void Moteur::apres_ecriture(Abonne &abonne)
{
    if (abonne.saturee && abonne.enAttente() < reglages.seuilReprise) {
        abonne.saturee = false;
        servir_perimes(abonne);
    }
}

void Moteur::servir_perimes(Abonne &abonne)
{
    if (!peut_recevoir(abonne))
        return;
    if (enPanne) {
        if (!abonne.sujets.isEmpty() && !abonne.panneSignalee)
            abonne.panneSignalee = !abonne.panne || abonne.panne(textePanne);
        return;
    }
    abonne.panneSignalee = false;
    for (const QString &nom : QStringList(abonne.sujets)) {
        if (abonne.perimes.contains(nom))
            envoyer_instantane(abonne, nom);
        if (abonne.saturee)
            return;
    }
}

const Releve *Moteur::releve(const QString &nom) const
{
    const auto etat = sujets.constFind(nom);
    return etat == sujets.cend() || !etat->releve ? nullptr : &*etat->releve;
}

QSet<Abonne *> Moteur::tous_les_abonnes() const
{
    QSet<Abonne *> abonnes;
    for (const EtatSujet &etat : sujets) {
        for (Abonne *abonne : etat.abonnes)
            abonnes.insert(abonne);
    }
    return abonnes;
}

bool Moteur::lu_recemment(const QString &nom) const
{
    const auto debut = lectures.constFind(nom);
    return debut != lectures.cend() && horloge.elapsed() - *debut < reglages.periode.count();
}

void Moteur::demander_lecture(const QString &nom)
{
    if (!urgentes.contains(nom))
        urgentes.append(nom);
    lancer_lecture();
}

void Moteur::lancer_lecture()
{
    if (lectureEnCours)
        return;
    while (!urgentes.isEmpty()) {
        const QString nom = urgentes.takeFirst();
        const auto etat = sujets.constFind(nom);
        if (etat == sujets.cend())
            continue;
        lectureEnCours = true;
        lectures.insert(nom, horloge.elapsed());
        // The result comes back through the event loop, maybe from another
        // thread: the engine may be gone by then.
        const QPointer<Moteur> moteur(this);
        executant([sujet = etat->sujet] { return lire_un_sujet(sujet); },
                  [moteur, nom](LectureSujet lecture) {
                      if (moteur)
                          moteur->recevoir_lecture(nom, std::move(lecture));
                  });
        return;
    }
    if (std::exchange(tourEnAttente, false))
        lecture_suivante();
}

void Moteur::recevoir_lecture(const QString &nom, LectureSujet lecture)
{
    lectureEnCours = false;
    if (lecture.panne) {
        // Nothing more is read before the next round, which finds when the
        // database is back.
        signaler_panne(*lecture.panne);
        urgentes.clear();
        tour.clear();
        tourEnAttente = false;
        if (!sujets.isEmpty())
            programmer_lecture(reglages.periode.count());
        return;
    }
    if (enPanne)
        retour_de_panne();
    // A subject nobody follows any more keeps nothing of its read.
    if (sujets.contains(nom))
        appliquer(nom, std::move(lecture.releve));
    lancer_lecture();
}

void Moteur::retour_de_panne()
{
    // Each connection told of the outage is owed a snapshot of each of its
    // subjects (set when it was told): every subject is read again now, and
    // the next round comes a period later.
    enPanne = false;
    textePanne.clear();
    for (Abonne *abonne : tous_les_abonnes())
        abonne->panneSignalee = false;
    for (auto etat = sujets.cbegin(); etat != sujets.cend(); ++etat) {
        if (!urgentes.contains(etat.key()))
            urgentes.append(etat.key());
    }
    tour.clear();
    tourEnAttente = false;
    debutTour = horloge.elapsed();
    programmer_lecture(reglages.periode.count());
}

void Moteur::appliquer(const QString &nom, Releve nouveau)
{
    const auto etat = sujets.find(nom);
    const Ecart ecart = etat->releve ? comparer(etat->sujet, *etat->releve, nouveau) : Ecart{true, {}};
    etat->releve = std::move(nouveau);
    etat->numero = ++numeroLecture;
    const Lecture lecture{etat.key(), etat->sujet, *etat->releve, etat->numero};
    // Each subscriber gets the change, or the snapshot it is owed.
    for (Abonne *abonne : QList<Abonne *>(etat->abonnes)) {
        if (ecart.instantane || abonne->perimes.contains(nom))
            envoyer_instantane(*abonne, nom);
        else if (!ecart.changes.isEmpty() && peut_recevoir(*abonne))
            abonne->changement(lecture, ecart.changes);
    }
}

void Moteur::envoyer_instantane(Abonne &abonne, const QString &nom)
{
    const auto etat = sujets.constFind(nom);
    if (etat == sujets.cend() || !etat->releve || enPanne || !peut_recevoir(abonne)) {
        abonne.perimes.insert(nom);
        return;
    }
    abonne.perimes.remove(nom);
    abonne.instantane(Lecture{etat.key(), etat->sujet, *etat->releve, etat->numero});
    if (!peut_recevoir(abonne))
        abonne.perimes.insert(nom);
}

void Moteur::regler_minuterie()
{
    // No subscriber, no read. The first round comes a period after the
    // first subscription, whose subjects were read at once.
    if (sujets.isEmpty()) {
        minuterieReleve.stop();
        tour.clear();
        tourEnAttente = false;
        debutTour = -1;
    } else if (!minuterieReleve.isActive() && debutTour < 0) {
        debutTour = horloge.elapsed();
        tour.clear();
        programmer_lecture(reglages.periode.count());
    }
}

void Moteur::programmer_lecture(qint64 echeanceMs)
{
    minuterieReleve.start(int(std::max<qint64>(0, debutTour + echeanceMs - horloge.elapsed())));
}

void Moteur::lecture_suivante()
{
    // The round waits for the read handed out; it goes on once that is back.
    if (lectureEnCours) {
        tourEnAttente = true;
        return;
    }
    const qint64 periode = reglages.periode.count();
    if (tour.isEmpty()) {
        // A new period, a period after the last one's start (late timers do
        // not stretch it), unless the reads fell a period behind. During an
        // outage its first read finds whether the database is back.
        const qint64 maintenant = horloge.elapsed();
        debutTour = maintenant - debutTour < 2 * periode ? debutTour + periode : maintenant;
        lectures.removeIf([&](QHash<QString, qint64>::iterator lecture) { return maintenant - *lecture >= periode; });
        tour = sujets.keys();
        tailleTour = tour.size();
        if (tour.isEmpty())
            return;
    }
    const QString nom = tour.takeFirst();
    const qsizetype lus = tailleTour - tour.size();
    programmer_lecture(tour.isEmpty() ? periode : lus * periode / tailleTour);
    if (sujets.contains(nom)) {
        urgentes.removeOne(nom);
        urgentes.prepend(nom);
        lancer_lecture();
    }
}

void Moteur::signaler_panne(const QString &texte)
{
    if (!enPanne) {
        enPanne = true;
        textePanne = texte;
    }
    for (Abonne *abonne : tous_les_abonnes()) {
        if (abonne->panneSignalee)
            continue;
        for (const QString &nom : std::as_const(abonne->sujets))
            abonne->perimes.insert(nom);
        abonne->panneSignalee = !abonne->panne || (peut_recevoir(*abonne) && abonne->panne(textePanne));
    }
}

void Moteur::apres_commande(int idCircuit)
{
    // The commanded circuit shows in the element list of its family, and
    // among the Signal K switches.
    for (auto etat = sujets.cbegin(); etat != sujets.cend(); ++etat) {
        const Sujet &sujet = etat->sujet;
        if (aRelire.contains(etat.key()))
            continue;
        if (sujet.genre == GenreSujet::SignalK && sujet.branche == BrancheSk::Circuits) {
            aRelire.append(etat.key());
            continue;
        }
        if (sujet.genre != GenreSujet::Elements || sujet.typeSource != TYPE_SOURCE_CIRCUIT || !etat->releve
            || !etat->releve->objets)
            continue;
        const QList<ObjetJson> &objets = *etat->releve->objets;
        if (std::any_of(objets.cbegin(), objets.cend(), [&](const ObjetJson &objet) { return objet.id == idCircuit; }))
            aRelire.append(etat.key());
    }
    if (aRelire.isEmpty())
        return;
    // Read once the command's answer is on its way; commands in a row share
    // the read.
    QTimer::singleShot(0, this, [this] {
        const QStringList noms = std::exchange(aRelire, {});
        if (enPanne)
            return;
        for (const QString &nom : noms)
            demander_lecture(nom);
    });
}
