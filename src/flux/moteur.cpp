#include "flux/moteur.h"

#include "db/changements.h"
#include "db/controle_tables.h"
#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "elements/codes.h"
#include "elements/commande.h"
#include "signalk/notifications.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>

namespace {

const QString TABLE_CIRCUITS = QStringLiteral("TB_Circuits");

bool lit_les_alarmes(const Sujet &sujet)
{
    return sujet.genre == GenreSujet::SignalK && sujet.branche == BrancheSk::Alarmes;
}

} // namespace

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
    // An acknowledgement changes the alarms' values, which no table holds.
    suivre_actions_alarmes(this, [this] {
        ++actionsAlarmes;
        for (auto etat = sujets.cbegin(); etat != sujets.cend(); ++etat) {
            if (lit_les_alarmes(etat->sujet) && !enPanne)
                relire(etat.key());
        }
    });
}

void Moteur::brancher(Changements &hub)
{
    changements = &hub;
    // What the log may not tell is found by the tables' sums, once per
    // safety period, rather than by reading every subject again.
    new ControleTables(hub, tables_des_sujets(), reglages.relectureSurete, this);
    const QPointer<Moteur> moteur(this);
    hub.sur_changement([moteur](const QSet<QString> &tables) {
        if (moteur)
            moteur->apres_changement(tables);
    });
    hub.sur_etat([moteur](bool) {
        if (moteur)
            moteur->apres_etat();
    });
}

bool Moteur::pilote() const
{
    return changements && changements->actif() && !enPanne;
}

quint64 Moteur::empreinte(const Sujet &sujet) const
{
    quint64 somme = lit_les_alarmes(sujet) ? actionsAlarmes : 0;
    for (const QString &table : tables_du_sujet(sujet))
        somme += (changements ? changements->generation(table) : 0) + ecrituresPropres.value(table);
    return somme;
}

std::optional<Releve> Moteur::releve_exact(const QString &nom, const Sujet &sujet)
{
    if (!pilote())
        return std::nullopt;
    const quint64 actuelle = empreinte(sujet);
    const Releve *dernier = nullptr;
    if (const auto etat = sujets.constFind(nom); etat != sujets.cend()) {
        if (etat->releve && etat->empreinte == actuelle)
            dernier = &*etat->releve;
    } else if (const auto garde = gardes.find(nom); garde != gardes.end()) {
        if (garde->empreinte == actuelle) {
            garde->usage = ++usages;
            dernier = &garde->releve;
        } else {
            gardes.erase(garde);
        }
    }
    if (!dernier || !dernier->objets)
        return std::nullopt;
    Releve releve = *dernier;
    if (avancer(sujet, releve, QDateTime::currentDateTimeUtc()) == Avance::Relire)
        return std::nullopt;
    return releve;
}

void Moteur::garder(const QString &nom, const Sujet &sujet, Releve releve, quint64 empreinteLecture)
{
    if (!pilote() || sujets.contains(nom) || !releve.objets)
        return;
    garder_interne(nom, Garde{sujet, std::move(releve), empreinteLecture, 0});
}

void Moteur::garder_interne(const QString &nom, Garde garde)
{
    garde.usage = ++usages;
    gardes.insert(nom, std::move(garde));
    if (gardes.size() <= GARDES_MAX)
        return;
    auto ancienne = gardes.begin();
    for (auto g = gardes.begin(); g != gardes.end(); ++g) {
        if (g->usage < ancienne->usage)
            ancienne = g;
    }
    gardes.erase(ancienne);
}

void Moteur::apres_changement(const QSet<QString> &tables)
{
    // Everything (an empty set) or the subjects that read one of the
    // tables, once each however many of them the transaction wrote; those
    // of one statement first, so that most changes wait for the fewest
    // statements, in the same order at every change.
    QList<std::pair<int, QString>> aLire;
    for (auto etat = sujets.cbegin(); etat != sujets.cend(); ++etat) {
        if (tables.isEmpty() || tables_du_sujet(etat->sujet).intersects(tables))
            aLire.append({rang_de_lecture(etat->sujet), etat.key()});
    }
    std::sort(aLire.begin(), aLire.end());
    for (const auto &[rang, nom] : std::as_const(aLire))
        relire(nom);
}

void Moteur::apres_etat()
{
    // Started: the period's round stops. Stopped: the rounds take over at
    // the next period, and nothing kept for the GETs holds any more. The
    // change of everything that follows reads every subject again.
    tour.clear();
    tourEnAttente = false;
    if (!pilote())
        gardes.clear();
}

void Moteur::relire(const QString &nom)
{
    // During an outage the rounds find when the database is back, and
    // every subject is read again then.
    const auto etat = sujets.find(nom);
    if (etat == sujets.end() || enPanne)
        return;
    // A read out may have started before the change: one more after it. A
    // read waiting in the queue will see it.
    if (lectureEnCours && enCours == nom)
        etat->relireApres = true;
    else
        demander_lecture(nom);
}

void Moteur::mettre_a_l_heure()
{
    // What time alone changes, from the rows already read; and the first
    // read of a subject not read yet.
    const QDateTime instant = QDateTime::currentDateTimeUtc();
    QList<std::pair<QString, Releve>> changes;
    QStringList aLire;
    for (auto etat = sujets.begin(); etat != sujets.end(); ++etat) {
        if (etat->debutLecture < 0)
            aLire.append(etat.key());
        if (!etat->releve)
            continue;
        Releve releve = *etat->releve;
        switch (avancer(etat->sujet, releve, instant)) {
        case Avance::Rien:
            etat->releve = std::move(releve);
            break;
        case Avance::Objets:
            changes.append({etat.key(), std::move(releve)});
            break;
        case Avance::Relire:
            aLire.append(etat.key());
            break;
        }
    }
    // Told as a read's changes, once the table is no longer walked.
    for (auto &[nom, releve] : changes) {
        if (sujets.contains(nom))
            appliquer(nom, std::move(releve));
    }
    for (const QString &nom : std::as_const(aLire))
        relire(nom);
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
        if (etat == sujets.end()) {
            etat = sujets.insert(nom, EtatSujet{sujet, {}, {}, 0});
            gardes.remove(nom);
        }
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
        if (!etat->abonnes.isEmpty())
            continue;
        // Its last read still answers the GETs while it is exact.
        if (pilote() && etat->releve && etat->releve->objets && !(lectureEnCours && enCours == nom))
            garder_interne(nom, Garde{etat->sujet, std::move(*etat->releve), etat->empreinte, 0});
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
        const auto etat = sujets.find(nom);
        if (etat == sujets.end())
            continue;
        lectureEnCours = true;
        lectures.insert(nom, horloge.elapsed());
        enCours = nom;
        empreinteEnCours = empreinte(etat->sujet);
        etat->debutLecture = horloge.elapsed();
        etat->relireApres = false;
        ++lecturesFaites;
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
    enCours.clear();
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
    if (const auto etat = sujets.find(nom); etat != sujets.end()) {
        etat->empreinte = empreinteEnCours;
        const bool encore = std::exchange(etat->relireApres, false);
        appliquer(nom, std::move(lecture.releve));
        if (encore && !urgentes.contains(nom))
            urgentes.append(nom);
    }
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
    const qint64 periode = reglages.periode.count();
    if (pilote()) {
        // No round: each period brings the reads up to the time.
        const qint64 maintenant = horloge.elapsed();
        debutTour = maintenant - debutTour < 2 * periode ? debutTour + periode : maintenant;
        tour.clear();
        tourEnAttente = false;
        mettre_a_l_heure();
        if (!sujets.isEmpty())
            programmer_lecture(periode);
        return;
    }
    // The round waits for the read handed out; it goes on once that is back.
    if (lectureEnCours) {
        tourEnAttente = true;
        return;
    }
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
    // What was read of the circuits before the command no longer answers a
    // GET, even before the change follower tells of it.
    ++ecrituresPropres[TABLE_CIRCUITS];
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
