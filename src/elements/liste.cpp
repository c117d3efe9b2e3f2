#include "elements/liste.h"

#include "db/connexion.h"
#include "db/installation.h"
#include "db/requete.h"
#include "elements/affichage_capteur.h"
#include "elements/age_nmea.h"
#include "elements/codes.h"
#include "web/parametres.h"
#include "web/reponse.h"

#include <QUrlQuery>
#include <algorithm>

namespace {

inline constexpr int ETAT_RESERVOIR_NORMAL = 0;
inline constexpr int ETAT_RESERVOIR_ATTENTION = 1;
inline constexpr int ETAT_RESERVOIR_DEFAUT = 2;

Resultat<> lister_circuits(int idFamille, QList<ObjetJson> &elements)
{
    Resultat<QSqlQuery> requete = executer_requete(
            QStringLiteral(
                "SELECT Cle_primaire, Etat_systeme, Nom, Etat_commande_carte, Mode_commande, Etat, Consigne, Old_consigne, "
                "Mode_test, Tension, Intensite, Frequence, "
                "(SELECT Type FROM TB_Modules_config WHERE Adresse_k_bus=TB_Circuits.Adresse_module) AS type_circuit, "
                "No_circuit, "
                "(SELECT COUNT(*) FROM TB_Events WHERE Validite=1 AND Visibilite=1 AND "
                "(Action_circuits LIKE CONCAT(TB_Circuits.Cle_primaire,'/%') OR "
                "Action_circuits LIKE CONCAT('%;', TB_Circuits.Cle_primaire,'/%'))) AS nb_events, "
                "Validation_cdes_events, "
                "(SELECT COUNT(*) FROM TB_Events WHERE Validite=1 AND Type_source=:type AND Alarme_source>0 AND "
                "Etat_test=1 AND ID_Source=TB_Circuits.Cle_primaire) AS Nb_alarmes "
                "FROM TB_Circuits WHERE Priorite_affichage_accueil>0 AND ID_Famille=:famille "
                "ORDER BY Priorite_affichage_accueil, Cle_primaire"),
            {{QStringLiteral(":type"), TYPE_SOURCE_CIRCUIT}, {QStringLiteral(":famille"), idFamille}});
    if (!requete)
        return Echec{requete.echec()};

    while (requete->next()) {
        // No event acting on the circuit: there is no command validation to show.
        const int nbEvents = requete->value(14).toInt();
        const int id = requete->value(0).toInt();
        EcrivainJson json;
        json.membre("consigne", requete->value(6).toInt())
            .membre("etat", requete->value(5).toInt())
            .membre("etat_commande_carte", requete->value(3).toInt())
            .membre("etat_events", requete->value(16).toInt())
            .membre("etat_systeme", requete->value(1).toInt())
            .membre("frequence", requete->value(11).toDouble())
            .membre("id", id)
            .membre("intensite", requete->value(10).toDouble())
            .membre("mode_commande", requete->value(4).toInt())
            .membre("mode_test", requete->value(8).toInt())
            .membre("no_circuit", requete->value(13).toInt())
            .membre("nom", requete->value(2).toString())
            .membre("old_consigne", requete->value(7).toInt())
            .membre("tension", requete->value(9).toDouble())
            .membre("type_circuit", requete->value(12).toInt())
            .membre("validation_cdes_events", nbEvents != 0 ? requete->value(15).toInt() : -1);
        elements.append({id, json.terminer()});
    }
    return {};
}

Resultat<> lister_batteries(int idFamille, QList<ObjetJson> &elements)
{
    Resultat<QSqlQuery> requete = executer_requete(
            QStringLiteral(
                "SELECT Cle_primaire, Etat_systeme, Nom, Type, Soc, Tension, Tension_nominale, "
                "(SELECT COUNT(*) FROM TB_Events WHERE Validite=1 AND Type_source=:type AND Alarme_source>0 AND "
                "Etat_test=1 AND ID_Source=TB_Batteries.Cle_primaire) AS Nb_alarmes "
                "FROM TB_Batteries WHERE ID_Famille=:famille ORDER BY Priorite_affichage_accueil"),
            {{QStringLiteral(":type"), TYPE_SOURCE_BATTERIE}, {QStringLiteral(":famille"), idFamille}});
    if (!requete)
        return Echec{requete.echec()};

    while (requete->next()) {
        const int id = requete->value(0).toInt();
        EcrivainJson json;
        // A battery's "etat" is the count of its active alarms.
        json.membre("etat", requete->value(7).toInt())
            .membre("etat_systeme", requete->value(1).toInt())
            .membre("id", id)
            .membre("niveau", requete->value(4).toDouble())
            .membre("nom", requete->value(2).toString())
            .membre("tension", requete->value(5).toDouble())
            .membre("tension_nominale", requete->value(6).toDouble())
            .membre("type_batterie", requete->value(3).toInt());
        elements.append({id, json.terminer()});
    }
    return {};
}

// Settings that shape every sensor value of one answer.
struct ReglagesCapteurs
{
    UnitesAffichage unites;
    int periodeObsolescenceNmea = 0;
};

Resultat<ReglagesCapteurs> lire_reglages_capteurs()
{
    const Resultat<UnitesAffichage> unites = lire_unites_affichage();
    if (!unites)
        return Echec{unites.echec()};
    const Resultat<QVariant> periode = lire_configuration(CONFIG_PERIODE_OBSOLESCENCE_NMEA);
    if (!periode)
        return Echec{periode.echec()};
    return ReglagesCapteurs{*unites, periode->toInt()};
}

struct LigneCapteur
{
    int id = 0;
    int etatSysteme = 0;
    QString nom;
    int idVariable = 0;
    int etatCapteur = 0;
    int nbAlarmes = 0;
    MesureCapteur mesure;
    QVariant dateNmea;
    qint64 maintenant = 0; // the database's clock
};

Resultat<> lister_capteurs(int idFamille, QList<ObjetJson> &elements, QList<Bascule> *bascules)
{
    const Resultat<ReglagesCapteurs> reglages = lire_reglages_capteurs();
    if (!reglages)
        return Echec{reglages.echec()};

    Resultat<QSqlQuery> requete = executer_requete(
            QStringLiteral(
                "SELECT Cle_primaire, Etat_systeme, Nom, Type_entrees, Entrees, ID_Variable, Etat, "
                "(SELECT COUNT(*) FROM TB_Events WHERE Validite=1 AND Type_source=:typeSource AND Alarme_source>0 AND "
                "Etat_test=1 AND ID_Source=TB_Capteurs.Cle_primaire) AS Nb_alarmes, "
                "Valeur, Precision_affichage_accueil, Liste_valeurs_textes, %1 "
                "FROM TB_Capteurs WHERE ID_Famille=:famille AND Priorite_affichage_accueil>0 "
                "ORDER BY Priorite_affichage_accueil, Nom")
                .arg(QLatin1StringView(SQL_DATE_NMEA)),
            {{QStringLiteral(":typeSource"), TYPE_SOURCE_CAPTEUR},
             {QStringLiteral(":typeNmea"), TYPE_ENTREES_NMEA},
             {QStringLiteral(":famille"), idFamille}});
    if (!requete)
        return Echec{requete.echec()};

    // The rows are read out before the unit lookups run on the connection.
    QList<LigneCapteur> capteurs;
    while (requete->next()) {
        LigneCapteur capteur;
        capteur.id = requete->value(0).toInt();
        capteur.etatSysteme = requete->value(1).toInt();
        capteur.nom = requete->value(2).toString();
        capteur.mesure.typeEntrees = requete->value(3).toInt();
        capteur.idVariable = requete->value(5).toInt();
        capteur.etatCapteur = requete->value(6).toInt();
        capteur.nbAlarmes = requete->value(7).toInt();
        capteur.mesure.valeurBrute = requete->value(8).toDouble();
        capteur.mesure.precision = requete->value(9).toInt();
        capteur.mesure.listeValeursTextes = requete->value(10).toString();
        capteur.dateNmea = requete->value(11);
        capteur.maintenant = requete->value(12).toLongLong();
        capteurs.append(capteur);
    }

    for (const LigneCapteur &capteur : std::as_const(capteurs)) {
        const Resultat<UniteVariable> uniteVariable = lire_unite_variable(capteur.idVariable);
        if (!uniteVariable)
            return Echec{uniteVariable.echec()};
        const ValeurAffichee affichee = valeur_affichee(capteur.mesure, *uniteVariable, reglages->unites);
        const auto objet = [&](bool obsolete) {
            EcrivainJson json;
            json.membre("etat", capteur.etatCapteur)
                .membre("etat_events", capteur.nbAlarmes)
                .membre("etat_systeme", capteur.etatSysteme)
                .membre("id", capteur.id)
                .membre("nom", capteur.nom)
                .membre("obsolete", obsolete)
                .membre("unite", affichee.unite)
                .membre("valeur", affichee.valeur)
                .membre("valeur_texte", affichee.valeurTexte);
            return json.terminer();
        };
        const bool nmea = capteur.mesure.typeEntrees == TYPE_ENTREES_NMEA;
        const qint64 maintenant = capteur.maintenant;
        const bool obsolete = nmea && age_nmea(capteur.dateNmea, maintenant) > reglages->periodeObsolescenceNmea;
        // A bus value not stale yet will be, time alone passing.
        const std::optional<qint64> obsolescence =
            instant_obsolescence(capteur.dateNmea, reglages->periodeObsolescenceNmea);
        if (bascules && nmea && !obsolete && obsolescence && *obsolescence > maintenant)
            bascules->append({elements.size(), *obsolescence, objet(true)});
        elements.append({capteur.id, objet(obsolete)});
    }
    return {};
}

int etat_reservoir(int etatSysteme, int nbAlarmes, int etatEntrees)
{
    if (etatSysteme < 0 || etatEntrees > 0)
        return ETAT_RESERVOIR_DEFAUT;
    if (nbAlarmes > 0)
        return ETAT_RESERVOIR_ATTENTION;
    return ETAT_RESERVOIR_NORMAL;
}

Resultat<> lister_reservoirs(int idFamille, QList<ObjetJson> &elements)
{
    Resultat<QSqlQuery> requete = executer_requete(
            QStringLiteral(
                "SELECT Cle_primaire, Nom, Etat_systeme, Niveau, Capacite, Logique, "
                "(SELECT COUNT(*) FROM TB_Events WHERE Validite=1 AND Type_source=:type AND Alarme_source>0 AND "
                "Etat_test=1 AND ID_Source=TB_Reservoirs.Cle_primaire) AS Nb_alarmes, "
                "Etat_entrees FROM TB_Reservoirs WHERE ID_Famille=:famille ORDER BY Priorite_affichage_accueil"),
            {{QStringLiteral(":type"), TYPE_SOURCE_RESERVOIR}, {QStringLiteral(":famille"), idFamille}});
    if (!requete)
        return Echec{requete.echec()};

    while (requete->next()) {
        const int etatSysteme = requete->value(2).toInt();
        const int nbAlarmes = requete->value(6).toInt();
        const int etatEntrees = requete->value(7).toInt();
        const int id = requete->value(0).toInt();
        EcrivainJson json;
        json.membre("capacite", requete->value(4).toDouble())
            .membre("etat", etat_reservoir(etatSysteme, nbAlarmes, etatEntrees))
            .membre("etat_entrees", etatEntrees)
            .membre("etat_events", nbAlarmes)
            .membre("etat_systeme", etatSysteme)
            .membre("id", id)
            .membre("logique", requete->value(5).toInt())
            .membre("niveau", requete->value(3).toDouble())
            .membre("nom", requete->value(1).toString());
        elements.append({id, json.terminer()});
    }
    return {};
}

} // namespace

Resultat<QList<ObjetJson>> lire_elements(int typeSource, int idFamille, QList<Bascule> *bascules)
{
    QList<ObjetJson> elements;
    Resultat<> liste;
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        liste = lister_circuits(idFamille, elements);
        break;
    case TYPE_SOURCE_BATTERIE:
        liste = lister_batteries(idFamille, elements);
        break;
    case TYPE_SOURCE_CAPTEUR:
        liste = lister_capteurs(idFamille, elements, bascules);
        break;
    default:
        liste = lister_reservoirs(idFamille, elements);
        break;
    }
    if (!liste)
        return Echec{liste.echec()};
    return elements;
}

QHttpServerResponse reponse_elements(const Resultat<QList<ObjetJson>> &elements)
{
    return reponse_liste(CLE_ELEMENTS, elements);
}

QHttpServerResponse liste_elements(const QHttpServerRequest &requete)
{
    assurer_connexion_bdd();

    const QUrlQuery parametres = requete.query();
    const std::optional<int> typeSource = type_source_du_mot(parametres.queryItemValue(QStringLiteral("type")));
    if (!typeSource)
        return reponse_erreur(StatusCode::NotImplemented, MOT_ERREUR, MESSAGE_TYPE_NON_SUPPORTE);

    const std::optional<int> idFamille = lire_id_famille(parametres);
    if (!idFamille)
        return reponse_erreur(StatusCode::BadRequest, MOT_ERREUR, QStringLiteral("paramètre 'famille' manquant ou invalide"));

    return reponse_elements(lire_elements(*typeSource, *idFamille));
}
