/*
 * Mirrors the engine's reads onto retained MQTT topics through a single subscriber, `abonne`,
 * which follows the four kinds' family lists, the Signal K alarm branch and "bord". Each read
 * enters through `recevoir`. A family read that changes the ids queues `regler_familles`, which
 * follows the new element subjects and drops the ones no family lists any more. Element and alarm
 * reads go through `remplacer`, which records which subject owns each topic and clears the topics
 * that subject no longer gives. `publier_retenu` keeps `retenus_` and `aEffacer` so that
 * `connecte` can replay everything after a reconnection. Retained topics the broker already held
 * are collected in `anciens` and cleared by `nettoyer` once every followed subject has been read.
 */
#include "mqtt/salle_mqtt.h"

#include "elements/codes.h"
#include "flux/sujets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <array>

namespace {

// The kinds followed at start; `nettoyer` waits until `familles` holds one entry per kind listed
// here.
constexpr std::array<int, 4> TYPES_SOURCE = {TYPE_SOURCE_CIRCUIT, TYPE_SOURCE_BATTERIE, TYPE_SOURCE_CAPTEUR,
                                             TYPE_SOURCE_RESERVOIR};

// The Signal K alarm branch names each event "notifications.tidewell.<key>".
const QString RACINE_ALARME = QStringLiteral("notifications.tidewell.");

const QByteArray ALARME_LEVEE = QByteArrayLiteral("ON");
const QByteArray ALARME_NORMALE = QByteArrayLiteral("OFF");

// What GET /elements/bord tells of a battery that its family's elements do
// not.
const std::array<QString, 4> MESURES_BORD = {QStringLiteral("autonomie"), QStringLiteral("courant"),
                                             QStringLiteral("puissance"), QStringLiteral("temperature")};

const QString NOM_BORD = QStringLiteral("bord");

// The names a client of "/flux" gives the same subjects: a dashboard that
// follows them shares the room's reads.
QString nom_familles(int typeSource)
{
    return QStringLiteral("familles/") + mot_du_type_source(typeSource);
}

QString nom_elements(int typeSource, int idFamille)
{
    // Family 3 of a kind gives "elements/<word>/3"; `regler_familles` recognises element subjects
    // by this "elements/" prefix.
    return QStringLiteral("elements/%1/%2").arg(mot_du_type_source(typeSource)).arg(idFamille);
}

} // namespace

QString mot_mqtt_du_type_source(int typeSource)
{
    // Any value other than circuit, capteur or reservoir falls to "batterie", unknown kinds
    // included.
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        return QStringLiteral("circuit");
    case TYPE_SOURCE_CAPTEUR:
        return QStringLiteral("capteur");
    case TYPE_SOURCE_RESERVOIR:
        return QStringLiteral("reservoir");
    default:
        return QStringLiteral("batterie");
    }
}

QString sujet_mqtt_element(const QString &prefixe, int typeSource, qint64 id, QLatin1StringView fin)
{
    // For example, prefix "bateau", a circuit, id 12 and "state" give "bateau/circuit/12/state".
    return QStringLiteral("%1/%2/%3/%4").arg(prefixe, mot_mqtt_du_type_source(typeSource), QString::number(id), fin);
}

SalleMqtt::SalleMqtt(Moteur &moteur, const ReglagesMqtt &reglages, QObject *parent)
    : QObject(parent), moteur(&moteur), lien_(reglages, this)
{
    // Nothing is queued anywhere but in the link: the engine's backpressure
    // has nothing to hold back.
    abonne.enAttente = [] { return qint64(0); };
    // Reads reach the room only through `instantane` and `changement`, so the text writer has
    // nothing to do.
    abonne.ecrire = [](const QString &) {};
    abonne.instantane = [this](const Lecture &lecture) { recevoir(lecture); };
    // The changed indexes are ignored: `remplacer` republishes the whole set, and `publier_retenu`
    // skips payloads that are unchanged.
    abonne.changement = [this](const Lecture &lecture, const QList<qsizetype> &) { recevoir(lecture); };
    // Marks the status offline; `recevoir` puts it back online at the next read that has objects.
    abonne.panne = [this](const QString &) {
        panne = true;
        publier_statut();
        return true;
    };
    lien_.sur_connexion([this] { connecte(); });
    // "+/+/state" matches exactly three levels under the prefix, so only element and alarm state
    // topics reach `recevoir_ancien`, including the ones the broker held at subscription.
    lien_.abonner(prefixe() + QStringLiteral("/+/+/state"), [this](const MessageMqtt &message) { recevoir_ancien(message); });
}

SalleMqtt::~SalleMqtt()
{
    // The engine may be gone first, with the server that holds both.
    if (moteur)
        moteur->quitter(abonne);
}

void SalleMqtt::demarrer()
{
    lien_.demarrer();
    // Element subjects are not listed here: `regler_familles` adds them once the family ids are
    // known.
    QList<std::pair<QString, Sujet>> sujets;
    for (const int typeSource : TYPES_SOURCE)
        sujets.append({nom_familles(typeSource), Sujet{GenreSujet::Familles, typeSource, 0}});
    Sujet alarmes;
    alarmes.genre = GenreSujet::SignalK;
    alarmes.branche = BrancheSk::Alarmes;
    sujets.append({nom_sujet_signalk(BrancheSk::Alarmes), alarmes});
    sujets.append({NOM_BORD, Sujet{GenreSujet::Bord, 0, 0}});
    // `moteur` is a QPointer and becomes null if the engine is destroyed first.
    if (moteur)
        moteur->suivre(abonne, sujets);
}

void SalleMqtt::observer(ObservateurMqtt observateur)
{
    observateurs.append(std::move(observateur));
}

void SalleMqtt::abonner(const QString &filtre, std::function<void(const MessageMqtt &)> recevoir)
{
    lien_.abonner(filtre, std::move(recevoir));
}

void SalleMqtt::recevoir(const Lecture &lecture)
{
    // A battery's state waits for the glance's first read, so that it is
    // first published whole; a failed glance does not hold it for ever.
    if (lecture.sujet.genre == GenreSujet::Bord && !std::exchange(bordLu, true) && !lecture.releve.objets) {
        publier_batteries_en_attente();
        nettoyer();
    }
    // A failed read keeps what was published.
    if (!lecture.releve.objets)
        return;
    // The first successful read after a failure puts the status back online.
    if (panne) {
        panne = false;
        publier_statut();
    }
    const QList<ObjetJson> &objets = *lecture.releve.objets;
    switch (lecture.sujet.genre) {
    case GenreSujet::Familles:
        recevoir_familles(lecture.sujet.typeSource, objets);
        break;
    case GenreSujet::Elements:
        // Before "bord" is read, a battery family's read is parked under its subject name,
        // replacing any earlier one, and is left out of `lus`, so `nettoyer` keeps waiting.
        if (lecture.sujet.typeSource == TYPE_SOURCE_BATTERIE && !bordLu) {
            batteriesEnAttente.insert(lecture.nom, {lecture.sujet.idFamille, objets});
            return;
        }
        recevoir_elements(lecture.nom, lecture.sujet.typeSource, lecture.sujet.idFamille, objets);
        break;
    case GenreSujet::SignalK:
        recevoir_alarmes(lecture.nom, objets);
        break;
    case GenreSujet::Bord:
        recevoir_bord(objets);
        break;
    case GenreSujet::Alertes:
        // Alert subjects are neither published nor counted in `lus`.
        return;
    }
    lus.insert(lecture.nom);
    nettoyer();
}

void SalleMqtt::recevoir_ancien(const MessageMqtt &message)
{
    // Only what the broker held before: the room's own publications come
    // back without the retain flag.
    if (!message.retenu || message.charge.isEmpty())
        return;
    // With prefix "bateau", "bateau/circuit/12/state" gives ["circuit", "12", "state"].
    const QStringList niveaux = message.sujet.mid(prefixe().size() + 1).split(QLatin1Char('/'));
    static const QStringList MOTS = {QStringLiteral("circuit"), QStringLiteral("batterie"), QStringLiteral("capteur"),
                                     QStringLiteral("reservoir"), QStringLiteral("alarms")};
    if (niveaux.size() != 3 || !MOTS.contains(niveaux[0]))
        return;
    anciens.insert(message.sujet);
    nettoyer();
}

void SalleMqtt::nettoyer()
{
    // Waits until some held topic is pending, no family change is queued, and every kind's
    // families have been read at least once.
    if (anciens.isEmpty() || reglageEnAttente || familles.size() < qsizetype(TYPES_SOURCE.size()))
        return;
    for (const QString &nom : std::as_const(abonne.sujets)) {
        if (!lus.contains(nom))
            return;
    }
    // `anciens` is emptied at once; each held topic the room does not itself keep retained is
    // cleared.
    for (const QString &sujet : std::exchange(anciens, {})) {
        if (!retenus_.contains(sujet))
            publier_retenu(sujet, {});
    }
}

void SalleMqtt::recevoir_familles(int typeSource, const QList<ObjetJson> &liste)
{
    // The ids stay in read order, so the comparison below also treats a reorder as a change.
    QList<int> ids;
    for (const ObjetJson &famille : liste)
        ids.append(int(famille.id));
    // Observers are called at every read, even when the ids are the same.
    for (const ObservateurMqtt &observateur : std::as_const(observateurs)) {
        if (observateur.familles)
            observateur.familles(typeSource, liste);
    }
    // `value()` of a missing kind is an empty list, so `contains` is needed for the first read of
    // a kind that has no families to count as a change.
    if (familles.value(typeSource) == ids && familles.contains(typeSource))
        return;
    familles.insert(typeSource, ids);
    // The engine is handing this read out: what its subscribers follow
    // changes once it is done.
    reglageEnAttente = true;
    // Several family reads before the loop runs each queue a call; the first call does the work
    // for all of them, and the flag sends the others back.
    QTimer::singleShot(0, this, [this] { regler_familles(); });
}

void SalleMqtt::regler_familles()
{
    if (!moteur || !std::exchange(reglageEnAttente, false))
        return;
    QList<std::pair<QString, Sujet>> voulus;
    QSet<QString> nomsVoulus;
    for (auto famille = familles.cbegin(); famille != familles.cend(); ++famille) {
        for (const int idFamille : famille.value()) {
            const QString nom = nom_elements(famille.key(), idFamille);
            nomsVoulus.insert(nom);
            // Only subjects not already followed are asked for.
            if (!abonne.sujets.contains(nom))
                voulus.append({nom, Sujet{GenreSujet::Elements, famille.key(), idFamille}});
        }
    }
    QStringList quittes;
    for (const QString &nom : std::as_const(abonne.sujets)) {
        // Any followed element subject that no family lists any more is dropped.
        if (nom.startsWith(QLatin1StringView("elements/")) && !nomsVoulus.contains(nom))
            quittes.append(nom);
    }
    if (!quittes.isEmpty()) {
        moteur->desabonner(abonne, quittes);
        // The family is gone: so are its elements, unless another family's
        // read has them.
        for (const QString &nom : std::as_const(quittes)) {
            // An empty set clears every topic this subject still owns, and removing the name from
            // `lus` keeps `nettoyer` from counting a subject that is no longer followed.
            batteriesEnAttente.remove(nom);
            remplacer(nom, {});
            lus.remove(nom);
        }
    }
    if (!voulus.isEmpty())
        moteur->suivre(abonne, voulus);
    // New subjects are not read yet, so this returns until their reads arrive.
    nettoyer();
}

void SalleMqtt::recevoir_elements(const QString &nom, int typeSource, int idFamille, const QList<ObjetJson> &elements)
{
    QHash<QString, QByteArray> sujets;
    for (const ObjetJson &element : elements) {
        const QString sujet = sujet_mqtt_element(prefixe(), typeSource, element.id, QLatin1StringView("state"));
        const QJsonDocument objet = QJsonDocument::fromJson(element.octets);
        if (typeSource == TYPE_SOURCE_BATTERIE) {
            // The stored object is merged with the "bord" measures by `etat_batterie`; other kinds
            // are only recompacted.
            batteries.insert(element.id, objet.object());
            sujets.insert(sujet, etat_batterie(element.id));
        } else {
            sujets.insert(sujet, objet.toJson(QJsonDocument::Compact));
        }
        // Kind and id are kept for the `retrait` hook when the topic goes.
        identites.insert(sujet, {typeSource, element.id});
    }
    remplacer(nom, sujets);
    for (const ObservateurMqtt &observateur : std::as_const(observateurs)) {
        if (observateur.elements)
            observateur.elements(typeSource, idFamille, elements);
    }
}

void SalleMqtt::recevoir_alarmes(const QString &nom, const QList<ObjetJson> &feuilles)
{
    QList<AlarmeMqtt> alarmes;
    QHash<QString, QByteArray> sujets;
    for (const ObjetJson &feuille : feuilles) {
        const QJsonObject entree = QJsonDocument::fromJson(feuille.octets).object();
        const QString chemin = entree.value(QStringLiteral("path")).toString();
        // Only paths under `RACINE_ALARME` with an integer rest are kept: the root followed by "7"
        // gives id 7, while a non-numeric rest is skipped.
        if (!chemin.startsWith(RACINE_ALARME))
            continue;
        bool ok = false;
        const int id = QStringView(chemin).mid(RACINE_ALARME.size()).toInt(&ok);
        if (!ok)
            continue;
        const QJsonObject valeur = entree.value(QStringLiteral("value")).toObject();
        const AlarmeMqtt alarme{id, valeur.value(QStringLiteral("message")).toString(),
                                valeur.value(QStringLiteral("state")).toString() != QLatin1StringView("normal")};
        alarmes.append(alarme);
        const QString sujet = prefixe() + QStringLiteral("/alarms/%1/state").arg(id);
        sujets.insert(sujet, alarme.levee ? ALARME_LEVEE : ALARME_NORMALE);
        // Kind 0 tells the `retrait` hook that this is an alarm event.
        identites.insert(sujet, {0, id});
    }
    remplacer(nom, sujets);
    for (const ObservateurMqtt &observateur : std::as_const(observateurs)) {
        if (observateur.alarmes)
            observateur.alarmes(alarmes);
    }
}

void SalleMqtt::recevoir_bord(const QList<ObjetJson> &bord)
{
    QHash<qint64, QJsonObject> mesures;
    // Only the first object is used; an empty read leaves `mesures` empty, so the batteries lose
    // what "bord" added.
    const QJsonObject reponse = bord.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(bord.constFirst().octets).object();
    for (const QJsonValue batterie : reponse.value(QStringLiteral("batteries")).toArray()) {
        const QJsonObject objet = batterie.toObject();
        QJsonObject ajout;
        for (const QString &cle : MESURES_BORD)
            ajout.insert(cle, objet.value(cle));
        // A battery without an "id" is stored under key 0.
        mesures.insert(objet.value(QStringLiteral("id")).toInteger(), ajout);
    }
    const bool change = mesures != mesuresBatteries;
    mesuresBatteries = std::move(mesures);
    // Runs even when nothing changed, since the waiting batteries need only a successful read.
    publier_batteries_en_attente();
    if (!change)
        return;
    // Only the batteries whose family is read: the others are not published
    // yet, or no longer.
    for (auto batterie = batteries.cbegin(); batterie != batteries.cend(); ++batterie)
        publier_retenu(sujet_mqtt_element(prefixe(), TYPE_SOURCE_BATTERIE, batterie.key(), QLatin1StringView("state")), etat_batterie(batterie.key()));
}

void SalleMqtt::publier_batteries_en_attente()
{
    // The map is emptied before the loop, and each subject is marked read because `recevoir`
    // skipped it.
    for (const auto &[nom, attente] : std::exchange(batteriesEnAttente, {}).asKeyValueRange()) {
        lus.insert(nom);
        recevoir_elements(nom, TYPE_SOURCE_BATTERIE, attente.first, attente.second);
    }
}

QByteArray SalleMqtt::etat_batterie(qint64 id) const
{
    QJsonObject etat = batteries.value(id);
    const QJsonObject mesures = mesuresBatteries.value(id);
    // The element's own keys win: if it has "courant" and "bord" gives "courant" and "autonomie",
    // only "autonomie" is added.
    for (auto mesure = mesures.constBegin(); mesure != mesures.constEnd(); ++mesure) {
        if (!etat.contains(mesure.key()))
            etat.insert(mesure.key(), mesure.value());
    }
    return QJsonDocument(etat).toJson(QJsonDocument::Compact);
}

void SalleMqtt::remplacer(const QString &nom, const QHash<QString, QByteArray> &sujets)
{
    for (auto sujet = sujets.cbegin(); sujet != sujets.cend(); ++sujet) {
        // Ownership moves to this subject, so an element that changed family is not cleared by its
        // old one.
        proprietaires.insert(sujet.key(), nom);
        publier_retenu(sujet.key(), sujet.value());
    }
    QStringList partis;
    for (auto proprietaire = proprietaires.cbegin(); proprietaire != proprietaires.cend(); ++proprietaire) {
        if (proprietaire.value() == nom && !sujets.contains(proprietaire.key()))
            partis.append(proprietaire.key());
    }
    for (const QString &sujet : std::as_const(partis)) {
        proprietaires.remove(sujet);
        publier_retenu(sujet, {});
        const std::pair<int, qint64> identite = identites.take(sujet);
        // Only a battery's stored object is dropped; the other kinds keep nothing besides the
        // topic.
        if (identite.first == TYPE_SOURCE_BATTERIE)
            batteries.remove(identite.second);
        for (const ObservateurMqtt &observateur : std::as_const(observateurs)) {
            if (observateur.retrait)
                observateur.retrait(identite.first, identite.second);
        }
    }
}

void SalleMqtt::publier_retenu(const QString &sujet, const QByteArray &charge)
{
    // A clear is always sent; if the link does not send it, `connecte` sends it again.
    if (charge.isEmpty()) {
        retenus_.remove(sujet);
        if (!lien_.publier(sujet, charge, true))
            aEffacer.insert(sujet);
        return;
    }
    const auto tenu = retenus_.constFind(sujet);
    // The same payload already retained is not sent again.
    if (tenu != retenus_.cend() && *tenu == charge)
        return;
    retenus_.insert(sujet, charge);
    // A topic published again no longer needs clearing, so `aEffacer` and `retenus_` never share a
    // topic.
    aEffacer.remove(sujet);
    // Its result is not checked: `connecte` replays `retenus_` anyway.
    lien_.publier(sujet, charge, true);
}

void SalleMqtt::publier_statut()
{
    lien_.publier(sujet_statut(lien_.reglages()), panne ? STATUT_HORS_LIGNE : STATUT_EN_LIGNE, true);
}

void SalleMqtt::connecte()
{
    // The broker may have restarted without its retained messages, or kept
    // ones this service cleared while it was away.
    for (const QString &sujet : std::as_const(aEffacer))
        lien_.publier(sujet, {}, true);
    aEffacer.clear();
    for (auto tenu = retenus_.cbegin(); tenu != retenus_.cend(); ++tenu)
        lien_.publier(tenu.key(), tenu.value(), true);
    publier_statut();
}
