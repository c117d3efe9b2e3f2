#include "elements/familles.h"

#include "db/connexion.h"
#include "db/installation.h"
#include "db/requete.h"
#include "elements/age_nmea.h"
#include "elements/codes.h"
#include "web/reponse.h"

#include <QUrlQuery>
#include <algorithm>

namespace {

inline constexpr int ETAT_FAMILLE_NORMAL = 0;
inline constexpr int ETAT_FAMILLE_ATTENTION = 1;
inline constexpr int ETAT_FAMILLE_DEFAUT = 2;

// Element table of each kind; only these names reach the SQL text.
QLatin1StringView table_du_type(int typeSource)
{
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        return QLatin1StringView("TB_Circuits");
    case TYPE_SOURCE_BATTERIE:
        return QLatin1StringView("TB_Batteries");
    case TYPE_SOURCE_CAPTEUR:
        return QLatin1StringView("TB_Capteurs");
    default:
        return QLatin1StringView("TB_Reservoirs");
    }
}

bool est_defaut_circuit(int etatCircuit)
{
    switch (etatCircuit) {
    case ETAT_CIRCUIT_LIMITATION:
    case ETAT_CIRCUIT_PROTECTION:
    case ETAT_CIRCUIT_DISJONCTE:
    case ETAT_CIRCUIT_ABSENCE_TERRE:
    case ETAT_CIRCUIT_ABSENCE_MASSE:
        return true;
    default:
        return false;
    }
}

// Active alarms of any element of the family, shown on the home screen or not.
std::optional<QString> regle_alarmes(int typeSource, int idFamille, int &etat)
{
    QSqlQuery requete;
    const QString sql = QStringLiteral(
        "SELECT COUNT(*) FROM TB_Events WHERE Type_source=:type AND Validite=1 AND Alarme_source>0 AND Etat_test=1 "
        "AND ID_Source IN (SELECT Cle_primaire FROM %1 WHERE ID_Famille=:famille)").arg(table_du_type(typeSource));
    if (std::optional<QString> erreur = executer_requete(
            requete, sql, {{QStringLiteral(":type"), typeSource}, {QStringLiteral(":famille"), idFamille}}))
        return erreur;
    if (requete.next() && requete.value(0).toInt() > 0)
        etat = std::max(etat, int(ETAT_FAMILLE_ATTENTION));
    return std::nullopt;
}

// Level that each element shown on the home screen gives the family; the
// family keeps the highest.
std::optional<QString> regle_elements(int typeSource, int idFamille, int periodeObsolescenceNmea, int &etat)
{
    QSqlQuery requete;
    QList<Liaison> liaisons{{QStringLiteral(":famille"), idFamille}};
    QString sql;
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        sql = QStringLiteral("SELECT Etat, Etat_commande_carte, Etat_systeme FROM TB_Circuits "
                             "WHERE ID_Famille=:famille AND Priorite_affichage_accueil>0");
        break;
    case TYPE_SOURCE_BATTERIE:
        sql = QStringLiteral("SELECT Etat_systeme FROM TB_Batteries WHERE ID_Famille=:famille AND Priorite_affichage_accueil>0");
        break;
    case TYPE_SOURCE_CAPTEUR:
        sql = QStringLiteral("SELECT Etat, Etat_systeme, %1 FROM TB_Capteurs "
                             "WHERE ID_Famille=:famille AND Priorite_affichage_accueil>0")
                  .arg(QLatin1StringView(SQL_AGE_NMEA));
        liaisons.append({QStringLiteral(":typeNmea"), TYPE_ENTREES_NMEA});
        break;
    default:
        sql = QStringLiteral("SELECT Etat_entrees, Etat_systeme FROM TB_Reservoirs "
                             "WHERE ID_Famille=:famille AND Priorite_affichage_accueil>0");
        break;
    }
    if (std::optional<QString> erreur = executer_requete(requete, sql, liaisons))
        return erreur;

    while (requete.next()) {
        int niveau = ETAT_FAMILLE_NORMAL;
        switch (typeSource) {
        case TYPE_SOURCE_CIRCUIT: {
            const int etatCircuit = requete.value(0).toInt();
            const int etatCommandeCarte = requete.value(1).toInt();
            const int etatSysteme = requete.value(2).toInt();
            if (etatSysteme != 0 || est_defaut_circuit(etatCircuit))
                niveau = ETAT_FAMILLE_DEFAUT;
            else if (etatCommandeCarte != ETAT_COMMANDE_CARTE_OK || etatCircuit != ETAT_CIRCUIT_OK)
                niveau = ETAT_FAMILLE_ATTENTION;
            break;
        }
        case TYPE_SOURCE_BATTERIE:
            if (requete.value(0).toInt() != 0)
                niveau = ETAT_FAMILLE_DEFAUT;
            break;
        case TYPE_SOURCE_CAPTEUR: {
            // A negative sensor state is not a fault.
            const int etatCapteur = requete.value(0).toInt();
            const int etatSysteme = requete.value(1).toInt();
            const int age = requete.value(2).toInt();
            if (etatCapteur > 0 || etatSysteme != 0)
                niveau = ETAT_FAMILLE_DEFAUT;
            else if (age > periodeObsolescenceNmea)
                niveau = ETAT_FAMILLE_ATTENTION;
            break;
        }
        default: {
            const int etatEntrees = requete.value(0).toInt();
            const int etatSysteme = requete.value(1).toInt();
            if (etatEntrees > 0 || etatSysteme != 0)
                niveau = ETAT_FAMILLE_DEFAUT;
            break;
        }
        }
        etat = std::max(etat, niveau);
    }
    return std::nullopt;
}

// State of one family: the alarm rule, then the element rule of its kind.
std::optional<QString> etat_famille(int typeSource, int idFamille, int &etat)
{
    etat = ETAT_FAMILLE_NORMAL;
    int periodeObsolescenceNmea = 0;
    if (typeSource == TYPE_SOURCE_CAPTEUR) {
        QVariant periode;
        if (std::optional<QString> erreur = lire_configuration(CONFIG_PERIODE_OBSOLESCENCE_NMEA, periode))
            return erreur;
        periodeObsolescenceNmea = periode.toInt();
    }
    if (std::optional<QString> erreur = regle_alarmes(typeSource, idFamille, etat))
        return erreur;
    return regle_elements(typeSource, idFamille, periodeObsolescenceNmea, etat);
}

} // namespace

QHttpServerResponse familles(const QHttpServerRequest &requete)
{
    assurer_connexion_bdd();

    const std::optional<int> typeSource =
        type_source_du_mot(requete.query().queryItemValue(QStringLiteral("type")));
    if (!typeSource)
        return reponse_erreur(StatusCode::NotImplemented, MOT_ERREUR, MESSAGE_TYPE_NON_SUPPORTE);

    // Only one of the four source codes reaches the text.
    QSqlQuery requeteFamilles;
    const QString sql = QStringLiteral("SELECT Cle_primaire, Nom FROM TB_Familles WHERE Type_source=%1 ORDER BY Priorite_affichage")
                            .arg(*typeSource);
    if (std::optional<QString> erreur = executer_requete(requeteFamilles, sql))
        return reponse_echec_requete(*erreur);

    // The family rows are read out before the per-family statements run.
    QList<std::pair<int, QString>> lignesFamilles;
    while (requeteFamilles.next())
        lignesFamilles.append({requeteFamilles.value(0).toInt(), requeteFamilles.value(1).toString()});

    EcrivainJson json;
    json.cle("familles").ouvrir_tableau();
    for (const auto &[idFamille, nom] : std::as_const(lignesFamilles)) {
        int etat = ETAT_FAMILLE_NORMAL;
        if (std::optional<QString> erreur = etat_famille(*typeSource, idFamille, etat))
            return reponse_echec_requete(*erreur);
        json.ouvrir_objet();
        json.membre("etat", etat).membre("id", idFamille).membre("nom", nom);
        json.fermer_objet();
    }
    json.fermer_tableau();
    return reponse_ok(std::move(json));
}
