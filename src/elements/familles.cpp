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

// Active alarms of any element of the family, shown on the home screen or
// not: the family needs attention.
Resultat<int> niveau_alarmes(int typeSource, int idFamille)
{
    const QString sql = QStringLiteral(
        "SELECT COUNT(*) FROM TB_Events WHERE Type_source=:type AND Validite=1 AND Alarme_source>0 AND Etat_test=1 "
        "AND ID_Source IN (SELECT Cle_primaire FROM %1 WHERE ID_Famille=:famille)").arg(table_du_type(typeSource));
    Resultat<QSqlQuery> requete =
        executer_requete(sql, {{QStringLiteral(":type"), typeSource}, {QStringLiteral(":famille"), idFamille}});
    if (!requete)
        return Echec{requete.echec()};
    return requete->next() && requete->value(0).toInt() > 0 ? ETAT_FAMILLE_ATTENTION : ETAT_FAMILLE_NORMAL;
}

// Level of one element shown on the home screen, from its row of
// niveau_elements's statement.
int niveau_element(int typeSource, const QSqlQuery &ligne, int periodeObsolescenceNmea)
{
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT: {
        const int etatCircuit = ligne.value(0).toInt();
        const int etatCommandeCarte = ligne.value(1).toInt();
        const int etatSysteme = ligne.value(2).toInt();
        if (etatSysteme != 0 || est_defaut_circuit(etatCircuit))
            return ETAT_FAMILLE_DEFAUT;
        if (etatCommandeCarte != ETAT_COMMANDE_CARTE_OK || etatCircuit != ETAT_CIRCUIT_OK)
            return ETAT_FAMILLE_ATTENTION;
        return ETAT_FAMILLE_NORMAL;
    }
    case TYPE_SOURCE_BATTERIE:
        return niveau_batterie(ligne.value(0).toInt());
    case TYPE_SOURCE_CAPTEUR: {
        // A negative sensor state is not a fault.
        const int etatCapteur = ligne.value(0).toInt();
        const int etatSysteme = ligne.value(1).toInt();
        const qint64 age = age_nmea(ligne.value(2), ligne.value(3).toLongLong());
        if (etatCapteur > 0 || etatSysteme != 0)
            return ETAT_FAMILLE_DEFAUT;
        if (age > periodeObsolescenceNmea)
            return ETAT_FAMILLE_ATTENTION;
        return ETAT_FAMILLE_NORMAL;
    }
    default:
        return niveau_reservoir(ligne.value(0).toInt(), ligne.value(1).toInt());
    }
}

// A family's level when read, and the first second after it at which
// time alone raises it (a bus value passing the staleness period).
struct NiveauFamille
{
    int niveau = ETAT_FAMILLE_NORMAL;
    std::optional<qint64> hausse;
};

// The highest level that an element shown on the home screen gives the family.
Resultat<NiveauFamille> niveau_elements(int typeSource, int idFamille, int periodeObsolescenceNmea)
{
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
                  .arg(QLatin1StringView(SQL_DATE_NMEA));
        liaisons.append({QStringLiteral(":typeNmea"), TYPE_ENTREES_NMEA});
        break;
    default:
        sql = QStringLiteral("SELECT Etat_entrees, Etat_systeme FROM TB_Reservoirs "
                             "WHERE ID_Famille=:famille AND Priorite_affichage_accueil>0");
        break;
    }
    Resultat<QSqlQuery> requete = executer_requete(sql, liaisons);
    if (!requete)
        return Echec{requete.echec()};
    NiveauFamille famille;
    while (requete->next()) {
        const int niveau = niveau_element(typeSource, *requete, periodeObsolescenceNmea);
        famille.niveau = std::max(famille.niveau, niveau);
        // A sensor in order whose bus value is not stale yet will be.
        if (typeSource != TYPE_SOURCE_CAPTEUR || niveau != ETAT_FAMILLE_NORMAL)
            continue;
        const std::optional<qint64> obsolescence = instant_obsolescence(requete->value(2), periodeObsolescenceNmea);
        if (obsolescence && *obsolescence > requete->value(3).toLongLong())
            famille.hausse = std::min(famille.hausse.value_or(*obsolescence), *obsolescence);
    }
    return famille;
}

// State of one family: the higher of the alarm rule and the element rule of
// its kind, with the second at which time alone makes it "needs attention".
// For sensors the staleness period is read for each family, before the alarm
// rule.
Resultat<NiveauFamille> etat_famille(int typeSource, int idFamille)
{
    int periodeObsolescenceNmea = 0;
    if (typeSource == TYPE_SOURCE_CAPTEUR) {
        const Resultat<QVariant> periode = lire_configuration(CONFIG_PERIODE_OBSOLESCENCE_NMEA);
        if (!periode)
            return Echec{periode.echec()};
        periodeObsolescenceNmea = periode->toInt();
    }
    const Resultat<int> alarmes = niveau_alarmes(typeSource, idFamille);
    if (!alarmes)
        return Echec{alarmes.echec()};
    const Resultat<NiveauFamille> elements =
        niveau_elements(typeSource, idFamille, periodeObsolescenceNmea);
    if (!elements)
        return elements;
    const int niveau = std::max(*alarmes, elements->niveau);
    return NiveauFamille{niveau, niveau == ETAT_FAMILLE_NORMAL ? elements->hausse : std::nullopt};
}

QByteArray objet_famille(int etat, int idFamille, const QString &nom)
{
    EcrivainJson json;
    json.membre("etat", etat).membre("id", idFamille).membre("nom", nom);
    return json.terminer();
}

} // namespace

int niveau_batterie(int etatSysteme)
{
    return etatSysteme != 0 ? ETAT_FAMILLE_DEFAUT : ETAT_FAMILLE_NORMAL;
}

int niveau_reservoir(int etatEntrees, int etatSysteme)
{
    return etatEntrees > 0 || etatSysteme != 0 ? ETAT_FAMILLE_DEFAUT : ETAT_FAMILLE_NORMAL;
}

Resultat<QList<ObjetJson>> lire_familles(int typeSource, QList<Bascule> *bascules)
{
    // Only one of the four source codes reaches the text.
    Resultat<QSqlQuery> requeteFamilles = executer_requete(
        QStringLiteral("SELECT Cle_primaire, Nom FROM TB_Familles WHERE Type_source=%1 ORDER BY Priorite_affichage")
            .arg(typeSource));
    if (!requeteFamilles)
        return Echec{requeteFamilles.echec()};

    // The family rows are read out before the per-family statements run.
    QList<std::pair<int, QString>> lignesFamilles;
    while (requeteFamilles->next())
        lignesFamilles.append({requeteFamilles->value(0).toInt(), requeteFamilles->value(1).toString()});

    QList<ObjetJson> familles;
    familles.reserve(lignesFamilles.size());
    for (const auto &[idFamille, nom] : std::as_const(lignesFamilles)) {
        const Resultat<NiveauFamille> etat = etat_famille(typeSource, idFamille);
        if (!etat)
            return Echec{etat.echec()};
        if (bascules && etat->hausse)
            bascules->append({familles.size(), *etat->hausse, objet_famille(ETAT_FAMILLE_ATTENTION, idFamille, nom)});
        familles.append({idFamille, objet_famille(etat->niveau, idFamille, nom)});
    }
    return familles;
}

QHttpServerResponse reponse_familles(const Resultat<QList<ObjetJson>> &familles)
{
    return reponse_liste(CLE_FAMILLES, familles);
}

QHttpServerResponse familles(const QHttpServerRequest &requete)
{
    assurer_connexion_bdd();

    const std::optional<int> typeSource =
        type_source_du_mot(requete.query().queryItemValue(QStringLiteral("type")));
    if (!typeSource)
        return reponse_erreur(StatusCode::NotImplemented, MOT_ERREUR, MESSAGE_TYPE_NON_SUPPORTE);
    return reponse_familles(lire_familles(*typeSource));
}
