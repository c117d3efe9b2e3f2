#include "signalk/notifications.h"

#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "db/requete.h"
#include "elements/codes.h"
#include "signalk/modele.h"
#include "web/reponse.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonArray>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QUuid>

namespace {

const QByteArray TYPE_JSON = QByteArrayLiteral("application/json");
const QString PREFIXE_NOTIFICATION = QStringLiteral("notifications.tidewell.");

// What a user did to a raised alarm, and which occurrence it was.
struct SuiviAlarme
{
    bool silencieuse = false;
    QDateTime acquitteeLe; // invalid: not acknowledged
    // The date of the event's last row in TB_Historique when the user acted
    // ("" when it had none): a later row is a new occurrence.
    QString occurrence;
};

// The date of the last occurrence of event `cle` ("" without one), or the
// SQL module's text. The history key (Type_source, Date) is read from its
// newest end: a raised alarm's last occurrence is near it.
Resultat<QString> derniere_occurrence(int cle)
{
    Resultat<QSqlQuery> requete = executer_requete(
        QStringLiteral("SELECT Date FROM TB_Historique WHERE Type_source=:type "
                       "AND ID_Source=:cle ORDER BY Date DESC LIMIT 1"),
        {{QStringLiteral(":type"), TYPE_SOURCE_OCCURRENCE_EVENEMENT}, {QStringLiteral(":cle"), cle}});
    if (!requete)
        return Echec{requete.echec()};
    return requete->next() ? date_utc(requete->value(0)).toString(FORMAT_DATE_SQL) : QString();
}

// Reads and writes come from the database thread and, in tests, from the
// test's own: one lock.
QMutex &verrou_suivi()
{
    static QMutex verrou;
    return verrou;
}

QHash<int, SuiviAlarme> &suivis()
{
    static QHash<int, SuiviAlarme> table;
    return table;
}

// Who is told of the user's actions, on the event loop.
struct SuiviActions
{
    QPointer<QObject> gardien;
    std::function<void()> suite;
};

QList<SuiviActions> &suivis_actions()
{
    static QList<SuiviActions> liste;
    return liste;
}

void signaler_action()
{
    // The action runs on the database thread; its followers live on the
    // event loop.
    fil_bdd_detail::rendre([] {
        QList<SuiviActions> &liste = suivis_actions();
        liste.removeIf([](const SuiviActions &suivi) { return suivi.gardien.isNull(); });
        const QList<SuiviActions> actuels = liste;
        for (const SuiviActions &suivi : actuels) {
            if (suivi.gardien)
                suivi.suite();
        }
    });
}

// The alarm events as the model reads them: leaves "notifications.tidewell.<key>".
struct AlarmeLue
{
    int cle = 0;
    QJsonObject valeur;
};

Resultat<QList<AlarmeLue>, QHttpServerResponse> lire_alarmes()
{
    assurer_connexion_bdd();
    const Resultat<QList<FeuilleSk>> feuilles = relever_branche(BrancheSk::Alarmes);
    if (!feuilles)
        return Echec{reponse_echec_requete(feuilles.echec())};
    QList<AlarmeLue> alarmes;
    for (const FeuilleSk &feuille : *feuilles)
        alarmes.append({feuille.chemin.mid(PREFIXE_NOTIFICATION.size()).toInt(), feuille.valeur.toObject()});
    return alarmes;
}

bool est_uuid(const QString &texte)
{
    static const QRegularExpression forme(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    return forme.match(texte).hasMatch();
}

const QString MESSAGE_ID_INVALIDE = QStringLiteral("identifiant de notification invalide (UUID attendu)");
const QString MESSAGE_INTROUVABLE = QStringLiteral("notification inconnue");

// The alarm `id` names among those read, or the refusal.
Resultat<AlarmeLue, QHttpServerResponse> chercher_alarme(const QString &id)
{
    if (!est_uuid(id))
        return Echec{reponse_etat_signalk(StatusCode::BadRequest, MESSAGE_ID_INVALIDE)};
    Resultat<QList<AlarmeLue>, QHttpServerResponse> alarmes = lire_alarmes();
    if (!alarmes)
        return Echec{std::move(alarmes.echec())};
    for (const AlarmeLue &alarme : *alarmes) {
        if (alarme.valeur.value(QStringLiteral("id")).toString().compare(id, Qt::CaseInsensitive) == 0)
            return alarme;
    }
    return Echec{reponse_etat_signalk(StatusCode::NotFound, MESSAGE_INTROUVABLE)};
}

QJsonObject notification(const AlarmeLue &alarme)
{
    return {{QStringLiteral("context"), contexte_signalk()},
            {QStringLiteral("path"), PREFIXE_NOTIFICATION + QString::number(alarme.cle)},
            {QStringLiteral("value"), alarme.valeur}};
}

bool est_levee(const AlarmeLue &alarme)
{
    return alarme.valeur.value(QStringLiteral("state")).toString() != QLatin1StringView("normal");
}

// Why the user's action cannot be taken on `suivi`, or empty.
using Action = QString (*)(SuiviAlarme &suivi);

QString acquitter(SuiviAlarme &suivi)
{
    if (suivi.acquitteeLe.isValid())
        return QStringLiteral("alarme déjà acquittée");
    suivi.acquitteeLe = QDateTime::currentDateTimeUtc();
    return {};
}

QString faire_taire(SuiviAlarme &suivi)
{
    if (suivi.silencieuse || suivi.acquitteeLe.isValid())
        return QStringLiteral("alarme déjà mise en silence ou acquittée");
    suivi.silencieuse = true;
    return {};
}

QHttpServerResponse agir(const QString &id, Action action)
{
    Resultat<AlarmeLue, QHttpServerResponse> alarme = chercher_alarme(id);
    if (!alarme)
        return std::move(alarme.echec());
    if (!est_levee(*alarme))
        return reponse_etat_signalk(StatusCode::BadRequest, QStringLiteral("alarme non levée"));
    const Resultat<QString> occurrence = derniere_occurrence(alarme->cle);
    if (!occurrence)
        return reponse_echec_requete(occurrence.echec());
    const QMutexLocker verrou(&verrou_suivi());
    SuiviAlarme &suivi = suivis()[alarme->cle];
    const QString refus = action(suivi);
    if (!refus.isEmpty())
        return reponse_etat_signalk(StatusCode::BadRequest, refus);
    suivi.occurrence = *occurrence;
    signaler_action();
    return reponse_etat_signalk(StatusCode::Ok, QStringLiteral("OK"));
}

QHttpServerResponse agir_sur_toutes(Action action)
{
    Resultat<QList<AlarmeLue>, QHttpServerResponse> alarmes = lire_alarmes();
    if (!alarmes)
        return std::move(alarmes.echec());
    for (const AlarmeLue &alarme : std::as_const(*alarmes)) {
        if (!est_levee(alarme))
            continue;
        const Resultat<QString> occurrence = derniere_occurrence(alarme.cle);
        if (!occurrence)
            return reponse_echec_requete(occurrence.echec());
        const QMutexLocker verrou(&verrou_suivi());
        SuiviAlarme &suivi = suivis()[alarme.cle];
        if (action(suivi).isEmpty()) // one already done stays as it is
            suivi.occurrence = *occurrence;
    }
    signaler_action();
    return reponse_etat_signalk(StatusCode::Ok, QStringLiteral("OK"));
}

} // namespace

QString id_notification(int cle)
{
    // Derived, not drawn: the same event keeps its id across reads and
    // restarts, and two vessels do not share one.
    QByteArray octets = QCryptographicHash::hash(QStringLiteral("tidewell_api notification %1 %2")
                                                     .arg(reglages_signalk().uuid)
                                                     .arg(cle)
                                                     .toUtf8(),
                                                 QCryptographicHash::Sha256)
                            .left(16);
    octets[6] = char((octets[6] & 0x0f) | 0x40);
    octets[8] = char((octets[8] & 0x3f) | 0x80);
    return QUuid::fromRfc4122(octets).toString(QUuid::WithoutBraces);
}

QJsonObject valeur_notification(int cle, const QString &nom, bool levee)
{
    SuiviAlarme suivi;
    {
        const QMutexLocker verrou(&verrou_suivi());
        if (levee)
            suivi = suivis().value(cle);
        else
            suivis().remove(cle);
    }
    // Still raised, but raised again since the user acted while no read saw
    // it clear: a new occurrence in the installation's history. Only an
    // alarm acted upon costs this statement; when it fails, what the user
    // did stands.
    if (levee && (suivi.silencieuse || suivi.acquitteeLe.isValid())) {
        Resultat<QSqlQuery> nouvelle = executer_requete(
            QStringLiteral("SELECT 1 FROM TB_Historique WHERE Type_source=:type AND Date>:occurrence "
                           "AND ID_Source=:cle LIMIT 1"),
            {{QStringLiteral(":type"), TYPE_SOURCE_OCCURRENCE_EVENEMENT},
             {QStringLiteral(":occurrence"),
              suivi.occurrence.isEmpty() ? QStringLiteral("1000-01-01 00:00:00") : suivi.occurrence},
             {QStringLiteral(":cle"), cle}});
        if (nouvelle && nouvelle->next()) {
            suivi = SuiviAlarme();
            const QMutexLocker verrou(&verrou_suivi());
            suivis().remove(cle);
        }
    }
    const bool acquittee = suivi.acquitteeLe.isValid();
    QJsonArray methodes;
    if (levee && !acquittee) {
        methodes.append(QStringLiteral("visual"));
        if (!suivi.silencieuse)
            methodes.append(QStringLiteral("sound"));
    }
    QJsonObject statut{{QStringLiteral("silenced"), suivi.silencieuse},
                       {QStringLiteral("acknowledged"), acquittee},
                       {QStringLiteral("canSilence"), true},
                       {QStringLiteral("canAcknowledge"), true},
                       {QStringLiteral("canClear"), false}};
    if (acquittee)
        statut.insert(QStringLiteral("acknowledgedAt"), horodatage_signalk(suivi.acquitteeLe));
    return {{QStringLiteral("state"), levee ? QStringLiteral("alarm") : QStringLiteral("normal")},
            {QStringLiteral("method"), methodes},
            {QStringLiteral("message"), nom},
            {QStringLiteral("id"), id_notification(cle)},
            {QStringLiteral("status"), statut}};
}

QHttpServerResponse reponse_etat_signalk(QHttpServerResponse::StatusCode code, const QString &message)
{
    return reponse_json_signalk(QJsonDocument(
                                    QJsonObject{{QStringLiteral("state"), code == StatusCode::Ok
                                                                              ? QStringLiteral("COMPLETED")
                                                                              : QStringLiteral("FAILED")},
                                                {QStringLiteral("statusCode"), int(code)},
                                                {QStringLiteral("message"), message}}),
                                code);
}

QHttpServerResponse reponse_json_signalk(const QJsonDocument &document, QHttpServerResponse::StatusCode code)
{
    return reponse_octets(TYPE_JSON, document.toJson(QJsonDocument::Compact), code);
}

QHttpServerResponse fonctions_signalk(const QHttpServerRequest &requete)
{
    // As the reference server reads it: "1"/"true" and absent list what is
    // served, "0"/"false" nothing.
    const QString active = requete.query().queryItemValue(QStringLiteral("enabled"));
    const bool aucune = active == QLatin1StringView("0") || active == QLatin1StringView("false");
    QJsonArray apis;
    if (!aucune)
        apis = {QStringLiteral("notifications"), QStringLiteral("history")};
    return reponse_json_signalk(
        QJsonDocument(QJsonObject{{QStringLiteral("apis"), apis}, {QStringLiteral("plugins"), QJsonArray()}}));
}

QHttpServerResponse lister_notifications(const QHttpServerRequest &)
{
    Resultat<QList<AlarmeLue>, QHttpServerResponse> alarmes = lire_alarmes();
    if (!alarmes)
        return std::move(alarmes.echec());
    QJsonObject liste;
    for (const AlarmeLue &alarme : std::as_const(*alarmes))
        liste.insert(alarme.valeur.value(QStringLiteral("id")).toString(), notification(alarme));
    return reponse_json_signalk(QJsonDocument(liste));
}

QHttpServerResponse lire_notification(const QString &id, const QHttpServerRequest &)
{
    Resultat<AlarmeLue, QHttpServerResponse> alarme = chercher_alarme(id);
    if (!alarme)
        return std::move(alarme.echec());
    return reponse_json_signalk(QJsonDocument(notification(*alarme)));
}

QHttpServerResponse acquitter_notification(const QString &id, const QHttpServerRequest &)
{
    return agir(id, acquitter);
}

QHttpServerResponse faire_taire_notification(const QString &id, const QHttpServerRequest &)
{
    return agir(id, faire_taire);
}

QHttpServerResponse acquitter_notifications(const QHttpServerRequest &)
{
    return agir_sur_toutes(acquitter);
}

QHttpServerResponse faire_taire_notifications(const QHttpServerRequest &)
{
    return agir_sur_toutes(faire_taire);
}

void suivre_actions_alarmes(QObject *gardien, std::function<void()> suite)
{
    suivis_actions().append({gardien, std::move(suite)});
}
