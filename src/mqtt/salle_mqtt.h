#pragma once

#include "flux/moteur.h"
#include "mqtt/lien_mqtt.h"
#include "web/json.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>

// The MQTT room on the feed's engine: one subscriber that follows the
// families of each kind, every family's elements and the alarm events, and
// publishes what changed, retained at QoS 1:
//   <prefix>/<kind>/<id>/state  the element's object as GET /elements gives
//                               it (display units), compact JSON; kind
//                               "circuit", "batterie", "capteur", "reservoir".
//                               A battery's also holds "autonomie",
//                               "courant", "puissance" and "temperature" as
//                               GET /elements/bord gives them (the room
//                               follows "bord" for them);
//   <prefix>/alarms/<id>/state  "ON" while the alarm event is raised, "OFF";
//   <prefix>/status             "online", "offline" while the database is out
//                               of reach and as the link's last will.
// An element or alarm event gone from the database gets its retained topic
// cleared (an empty retained message), also one that went while the service
// was away: once every subject has been read, a state topic the broker held
// at the connection that the reads do not give is cleared. Its reads are the feed's own: a
// dashboard that follows the same subjects costs no statement more.

// One alarm event as the room reads it.
struct AlarmeMqtt
{
    int id = 0;
    QString nom;
    bool levee = false;
};

// What a room's reads give the other publishers of the link (discovery),
// from the same reads: each hook is called at a subject's first read and at
// each read that changes it (the engine says nothing of a read that changes
// nothing).
struct ObservateurMqtt
{
    // The families of a kind (TYPE_SOURCE_*), each {"etat", "id", "nom"}.
    std::function<void(int typeSource, const QList<ObjetJson> &familles)> familles;
    // The elements of a family, each its GET /elements object.
    std::function<void(int typeSource, int idFamille, const QList<ObjetJson> &elements)> elements;
    std::function<void(const QList<AlarmeMqtt> &alarmes)> alarmes;
    // An element (or, with typeSource 0, an alarm event) left the database.
    std::function<void(int typeSource, qint64 id)> retrait;
};

// "circuit", "batterie", "capteur" or "reservoir": the kind's level in the
// topics.
QString mot_mqtt_du_type_source(int typeSource);
// "<prefix>/<kind>/<id>/<fin>": an element's topic ("state", "set", "error").
QString sujet_mqtt_element(const QString &prefixe, int typeSource, qint64 id, QLatin1StringView fin);

class SalleMqtt : public QObject
{
public:
    // The room's own link to the broker, not connected yet.
    SalleMqtt(Moteur &moteur, const ReglagesMqtt &reglages, QObject *parent);
    ~SalleMqtt() override;
    SalleMqtt(const SalleMqtt &) = delete;
    SalleMqtt &operator=(const SalleMqtt &) = delete;

    // Starts following the engine's subjects and connecting.
    void demarrer();
    LienMqtt &lien() { return lien_; }
    const QString &prefixe() const { return lien_.reglages().prefixe; }

    // Keeps `charge` retained on `sujet`: published now when connected and
    // again at each connection (the broker may have lost it); an empty
    // `charge` clears the topic. Nothing is sent when it is what the topic
    // already holds.
    void publier_retenu(const QString &sujet, const QByteArray &charge);
    // The link's subscription (see LienMqtt::abonner).
    void abonner(const QString &filtre, std::function<void(const MessageMqtt &)> recevoir);
    void observer(ObservateurMqtt observateur);

    // What the room keeps retained, by topic (for the tests).
    const QHash<QString, QByteArray> &retenus() const { return retenus_; }

private:
    void recevoir(const Lecture &lecture);
    void recevoir_familles(int typeSource, const QList<ObjetJson> &familles);
    void recevoir_elements(const QString &nom, int typeSource, int idFamille, const QList<ObjetJson> &elements);
    void recevoir_alarmes(const QString &nom, const QList<ObjetJson> &alarmes);
    void recevoir_bord(const QList<ObjetJson> &bord);
    void publier_batteries_en_attente();
    // A battery's state: its element object with what "bord" adds.
    QByteArray etat_batterie(qint64 id) const;
    // Publishes the topics of `sujets` for the subject `nom`, and clears the
    // ones it held that are gone.
    void remplacer(const QString &nom, const QHash<QString, QByteArray> &sujets);
    void regler_familles();
    void publier_statut();
    void connecte();
    void recevoir_ancien(const MessageMqtt &message);
    // Clears what the broker held that the reads no longer give, once every
    // subject has been read.
    void nettoyer();

    QPointer<Moteur> moteur;
    LienMqtt lien_;
    Abonne abonne;
    bool panne = false;
    // The families of each kind, as last read.
    QHash<int, QList<int>> familles;
    QHash<QString, QByteArray> retenus_;
    QSet<QString> aEffacer; // cleared while not connected
    // The subject whose read gave each element or alarm topic: an element
    // that moved to another family is not cleared by its old one.
    QHash<QString, QString> proprietaires;
    QHash<QString, std::pair<int, qint64>> identites; // topic -> (kind, id), for the retrait hook
    // Each battery's object as its family's read gave it, and what the
    // "bord" read adds to it, by key.
    QHash<qint64, QJsonObject> batteries;
    QHash<qint64, QJsonObject> mesuresBatteries;
    // Battery families read before the glance: published once it is read.
    bool bordLu = false;
    QHash<QString, std::pair<int, QList<ObjetJson>>> batteriesEnAttente;
    QList<ObservateurMqtt> observateurs;
    // Subjects read at least once; the families' elements not followed yet.
    QSet<QString> lus;
    bool reglageEnAttente = false;
    // State topics the broker held retained at the connection.
    QSet<QString> anciens;
};
