#include "elements/commande.h"

#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "db/requete.h"
#include "web/parametres.h"
#include "web/reponse.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QString CLE_CONSIGNE = QStringLiteral("consigne");
const QString CLE_OLD_CONSIGNE = QStringLiteral("old_consigne");
const QString CLE_VALIDATION = QStringLiteral("validation_cdes_events");

const QString MESSAGE_CORPS_INVALIDE = QStringLiteral("corps de requête JSON invalide");
const QString MESSAGE_AUCUN_CHAMP =
    QStringLiteral("aucun champ reconnu (attendu : consigne, validation_cdes_events)");
const QString MESSAGE_INTROUVABLE = QStringLiteral("circuit introuvable");

// A whole JSON number within the signed 32-bit range, else nothing: a text
// "42" or a 42.5 must not turn into a write of 0.
std::optional<int> entier_json(const QJsonValue &valeur)
{
    if (!valeur.isDouble())
        return std::nullopt;
    const double nombre = valeur.toDouble();
    if (!std::isfinite(nombre) || std::trunc(nombre) != nombre
        || nombre < std::numeric_limits<int>::min() || nombre > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(nombre);
}

struct Suivi
{
    QPointer<QObject> gardien;
    std::function<void(int)> suite;
};

QList<Suivi> &suivis()
{
    static QList<Suivi> liste;
    return liste;
}

void signaler_commande(int idCircuit)
{
    // The command runs on the database thread; its followers live on the
    // event loop.
    fil_bdd_detail::rendre([idCircuit] {
        QList<Suivi> &liste = suivis();
        liste.removeIf([](const Suivi &suivi) { return suivi.gardien.isNull(); });
        // A copy: a follower may register another while it runs.
        const QList<Suivi> actuels = liste;
        for (const Suivi &suivi : actuels) {
            if (suivi.gardien)
                suivi.suite(idCircuit);
        }
    });
}

QString message_valeur_invalide(const QString &cle)
{
    return QStringLiteral("valeur invalide pour '%1' (nombre entier attendu)").arg(cle);
}

} // namespace

Resultat<CommandeCircuit> lire_commande_circuit(const QByteArray &corps)
{
    QJsonParseError analyse;
    const QJsonDocument document = QJsonDocument::fromJson(corps, &analyse);
    if (analyse.error != QJsonParseError::NoError || !document.isObject())
        return Echec{MESSAGE_CORPS_INVALIDE};
    const QJsonObject objet = document.object();
    const bool aConsigne = objet.contains(CLE_CONSIGNE);
    const bool aValidation = objet.contains(CLE_VALIDATION);
    if (!aConsigne && !aValidation)
        return Echec{MESSAGE_AUCUN_CHAMP};

    CommandeCircuit commande;
    if (aConsigne) {
        const std::optional<int> consigne = entier_json(objet.value(CLE_CONSIGNE));
        if (!consigne)
            return Echec{message_valeur_invalide(CLE_CONSIGNE)};
        commande.consigne = std::clamp(*consigne, 0, 100);
        if (objet.contains(CLE_OLD_CONSIGNE)) {
            commande.ancienneConsigne = entier_json(objet.value(CLE_OLD_CONSIGNE));
            if (!commande.ancienneConsigne)
                return Echec{message_valeur_invalide(CLE_OLD_CONSIGNE)};
        }
    }
    if (aValidation) {
        const std::optional<int> validation = entier_json(objet.value(CLE_VALIDATION));
        if (!validation)
            return Echec{message_valeur_invalide(CLE_VALIDATION)};
        commande.mode = *validation != 0 ? 1 : 0;
    }
    return commande;
}

IssueCommande executer_commande_circuit(const QString &cleCircuit, const CommandeCircuit &commande)
{
    const std::optional<int> cle = lire_cle_circuit(cleCircuit);
    if (!cle)
        return {StatusCode::NotFound, MESSAGE_INTROUVABLE};
    const int idCircuit = *cle;
    {
        Resultat<QSqlQuery> existence = executer_requete(QStringLiteral("SELECT 1 FROM TB_Circuits WHERE Cle_primaire=:id"),
                                                         {{QStringLiteral(":id"), idCircuit}});
        if (!existence)
            return {StatusCode::InternalServerError, existence.echec()};
        if (!existence->next())
            return {StatusCode::NotFound, MESSAGE_INTROUVABLE};
    }

    // Set-point, validation and synchronisation request stand or fall
    // together: the acquisition software must never sync a half-written order.
    QSqlDatabase db = QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false);
    if (!db.transaction())
        return {StatusCode::InternalServerError, db.lastError().text()};

    QStringList textes;
    if (commande.consigne) {
        QString req = QStringLiteral("UPDATE TB_Circuits SET New_consigne=%1 ").arg(*commande.consigne);
        if (commande.ancienneConsigne)
            req += QStringLiteral(", Old_consigne=%1 ").arg(*commande.ancienneConsigne);
        req += QStringLiteral("WHERE Cle_primaire='%1'").arg(idCircuit);
        textes << req;
    }
    if (commande.mode)
        textes << QStringLiteral("UPDATE TB_Circuits SET Validation_cdes_events=%1 WHERE Cle_primaire='%2'")
                      .arg(*commande.mode)
                      .arg(idCircuit);
    textes << QStringLiteral("UPDATE TB_Systeme SET Valeur=1 WHERE Nom=\"Synchro\"");

    for (const QString &texte : std::as_const(textes)) {
        if (const Resultat<QSqlQuery> ecriture = executer_requete(texte); !ecriture) {
            db.rollback();
            return {StatusCode::InternalServerError, ecriture.echec()};
        }
    }
    if (!db.commit()) {
        const QString texte = db.lastError().text();
        db.rollback();
        return {StatusCode::InternalServerError, texte};
    }
    signaler_commande(idCircuit);
    return {};
}

QHttpServerResponse commander_circuit(const QString &cleCircuit, const QHttpServerRequest &requete)
{
    assurer_connexion_bdd();

    const Resultat<CommandeCircuit> commande = lire_commande_circuit(requete.body());
    if (!commande)
        return reponse_erreur(StatusCode::BadRequest, MOT_ERREUR, commande.echec());
    const IssueCommande issue = executer_commande_circuit(cleCircuit, *commande);
    if (issue.code == StatusCode::Ok)
        return reponse_ok();
    if (issue.code == StatusCode::InternalServerError)
        return reponse_echec_requete(issue.message);
    return reponse_erreur(issue.code, MOT_ERREUR, issue.message);
}

void suivre_commandes(QObject *gardien, std::function<void(int idCircuit)> suite)
{
    suivis().append({gardien, std::move(suite)});
}
