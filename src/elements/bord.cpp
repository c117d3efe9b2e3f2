#include "elements/bord.h"

#include "db/connexion.h"
#include "db/requete.h"
#include "elements/codes.h"
#include "elements/familles.h"
#include "signalk/modele.h"
#include "web/json.h"
#include "web/reponse.h"

#include <optional>
#include <string_view>

namespace {

// How many of the largest consumers the summary names.
constexpr int NB_CONSOMMATEURS = 5;

// A value computed here, rounded as the Signal K model rounds its own, and
// never -0.
double arrondi(double valeur)
{
    return arrondi_nano(valeur) + 0.0;
}

// a × b / diviseur, rounded; nothing when either column is NULL.
std::optional<double> produit(const QVariant &a, const QVariant &b, double diviseur = 1)
{
    if (a.isNull() || b.isNull())
        return std::nullopt;
    return arrondi(a.toDouble() * b.toDouble() / diviseur);
}

void nombre(EcrivainJson &json, std::string_view cle, const std::optional<double> &valeur)
{
    json.cle(cle);
    if (valeur)
        json.valeur(*valeur);
    else
        json.valeur(nullptr);
}

void nombre(EcrivainJson &json, std::string_view cle, const QVariant &colonne)
{
    nombre(json, cle, colonne.isNull() ? std::nullopt : std::optional<double>(colonne.toDouble()));
}

void entier(EcrivainJson &json, std::string_view cle, const QVariant &colonne)
{
    json.cle(cle);
    if (colonne.isNull())
        json.valeur(nullptr);
    else
        json.valeur(colonne.toInt());
}

void texte(EcrivainJson &json, std::string_view cle, const QVariant &colonne)
{
    json.cle(cle);
    if (colonne.isNull())
        json.valeur(nullptr);
    else
        json.valeur(colonne.toString());
}

// The alarms active now, each with the element its event names (one LEFT
// JOIN per kind, of which the event's Type_source lets one match) and the
// date it last appeared, read from the newest end of the history key.
Resultat<> ecrire_alarmes(EcrivainJson &json)
{
    Resultat<QSqlQuery> requete = executer_requete(
        QStringLiteral(
            "SELECT E.Cle_primaire, E.Nom, "
            "(SELECT DATE_FORMAT(H.Date, '%Y-%m-%d %H:%i:%s') FROM TB_Historique H WHERE H.Type_source=:occurrence "
            "AND H.Type=:apparition AND H.ID_Source=E.Cle_primaire ORDER BY H.Date DESC LIMIT 1) AS Depuis, "
            "E.Type_source, "
            "COALESCE(C.Cle_primaire, S.Cle_primaire, R.Cle_primaire, B.Cle_primaire), "
            "COALESCE(C.ID_Famille, S.ID_Famille, R.ID_Famille, B.ID_Famille), "
            "COALESCE(C.Nom, S.Nom, R.Nom, B.Nom) "
            "FROM TB_Events E "
            "LEFT JOIN TB_Circuits C ON E.Type_source=:circuit AND C.Cle_primaire=E.ID_Source "
            "LEFT JOIN TB_Capteurs S ON E.Type_source=:capteur AND S.Cle_primaire=E.ID_Source "
            "LEFT JOIN TB_Reservoirs R ON E.Type_source=:reservoir AND R.Cle_primaire=E.ID_Source "
            "LEFT JOIN TB_Batteries B ON E.Type_source=:batterie AND B.Cle_primaire=E.ID_Source "
            "WHERE E.Validite=1 AND E.Alarme_source>0 AND E.Etat_test=1 "
            "ORDER BY Depuis DESC, E.Cle_primaire"),
        {{QStringLiteral(":occurrence"), TYPE_SOURCE_OCCURRENCE_EVENEMENT},
         {QStringLiteral(":apparition"), TYPE_HISTORIQUE_APPARITION},
         {QStringLiteral(":circuit"), TYPE_SOURCE_CIRCUIT},
         {QStringLiteral(":capteur"), TYPE_SOURCE_CAPTEUR},
         {QStringLiteral(":reservoir"), TYPE_SOURCE_RESERVOIR},
         {QStringLiteral(":batterie"), TYPE_SOURCE_BATTERIE}});
    if (!requete)
        return Echec{requete.echec()};

    json.cle("alarmes").ouvrir_tableau();
    while (requete->next()) {
        // An event whose source is no element (or a key that is gone) names
        // nothing to link to.
        const bool avecSource = !requete->value(4).isNull();
        json.ouvrir_objet();
        texte(json, "depuis", requete->value(2));
        entier(json, "famille", avecSource ? requete->value(5) : QVariant());
        json.membre("id", requete->value(0).toInt());
        texte(json, "nom", requete->value(1));
        texte(json, "nom_source", avecSource ? requete->value(6) : QVariant());
        entier(json, "source", avecSource ? requete->value(4) : QVariant());
        texte(json, "type", avecSource ? QVariant(QString(mot_du_type_source(requete->value(3).toInt()))) : QVariant());
        json.fermer_objet();
    }
    json.fermer_tableau();
    return {};
}

Resultat<> ecrire_batteries(EcrivainJson &json)
{
    Resultat<QSqlQuery> requete = executer_requete(
        QStringLiteral(
            "SELECT B.Cle_primaire, B.Nom, B.ID_Famille, B.Soc, B.Tension, B.Courant_differentiel, B.Autonomie, "
            "B.Temperature, B.Etat_systeme, "
            "EXISTS(SELECT 1 FROM TB_Events E WHERE E.Validite=1 AND E.Type_source=:type AND E.Alarme_source>0 "
            "AND E.Etat_test=1 AND E.ID_Source=B.Cle_primaire) "
            "FROM TB_Batteries B LEFT JOIN TB_Familles F ON F.Cle_primaire=B.ID_Famille "
            "ORDER BY F.Priorite_affichage IS NULL, F.Priorite_affichage, B.ID_Famille, "
            "B.Priorite_affichage_accueil, B.Cle_primaire"),
        {{QStringLiteral(":type"), TYPE_SOURCE_BATTERIE}});
    if (!requete)
        return Echec{requete.echec()};

    json.cle("batteries").ouvrir_tableau();
    while (requete->next()) {
        const int etat = std::max(niveau_batterie(requete->value(8).toInt()),
                                  requete->value(9).toInt() != 0 ? ETAT_FAMILLE_ATTENTION : ETAT_FAMILLE_NORMAL);
        json.ouvrir_objet();
        nombre(json, "autonomie", requete->value(6));
        nombre(json, "courant", requete->value(5));
        json.membre("etat", etat);
        entier(json, "famille", requete->value(2));
        json.membre("id", requete->value(0).toInt());
        texte(json, "nom", requete->value(1));
        nombre(json, "puissance", produit(requete->value(4), requete->value(5)));
        nombre(json, "soc", requete->value(3));
        nombre(json, "temperature", requete->value(7));
        nombre(json, "tension", requete->value(4));
        json.fermer_objet();
    }
    json.fermer_tableau();
    return {};
}

// The sum over every circuit comes with the largest ones, in one statement.
Resultat<> ecrire_consommation(EcrivainJson &json)
{
    Resultat<QSqlQuery> requete = executer_requete(
        QStringLiteral("SELECT Cle_primaire, Nom, ID_Famille, Tension*Intensite AS Puissance, "
                       "SUM(Tension*Intensite) OVER () FROM TB_Circuits "
                       "ORDER BY Puissance DESC, Cle_primaire LIMIT %1")
            .arg(NB_CONSOMMATEURS));
    if (!requete)
        return Echec{requete.echec()};

    double total = 0;
    json.cle("consommation").ouvrir_objet();
    json.cle("circuits").ouvrir_tableau();
    while (requete->next()) {
        total = requete->value(4).toDouble();
        // A circuit that draws nothing is no consumer; those after it
        // draw nothing either.
        const double puissance = arrondi(requete->value(3).toDouble());
        if (requete->value(3).isNull() || puissance <= 0)
            continue;
        json.ouvrir_objet();
        entier(json, "famille", requete->value(2));
        json.membre("id", requete->value(0).toInt());
        texte(json, "nom", requete->value(1));
        json.membre("puissance", puissance);
        json.fermer_objet();
    }
    json.fermer_tableau();
    json.membre("puissance", arrondi(total));
    json.fermer_objet();
    return {};
}

Resultat<> ecrire_reservoirs(EcrivainJson &json)
{
    Resultat<QSqlQuery> requete = executer_requete(
        QStringLiteral(
            "SELECT R.Cle_primaire, R.Nom, R.ID_Famille, R.Niveau, R.Capacite, R.Etat_entrees, R.Etat_systeme, "
            "EXISTS(SELECT 1 FROM TB_Events E WHERE E.Validite=1 AND E.Type_source=:type AND E.Alarme_source>0 "
            "AND E.Etat_test=1 AND E.ID_Source=R.Cle_primaire) "
            "FROM TB_Reservoirs R LEFT JOIN TB_Familles F ON F.Cle_primaire=R.ID_Famille "
            "ORDER BY F.Priorite_affichage IS NULL, F.Priorite_affichage, R.ID_Famille, "
            "R.Priorite_affichage_accueil, R.Cle_primaire"),
        {{QStringLiteral(":type"), TYPE_SOURCE_RESERVOIR}});
    if (!requete)
        return Echec{requete.echec()};

    // No table column says what a tank holds: the Signal K map does.
    const QHash<int, QString> &fluides = reglages_signalk().carte.fluides;
    json.cle("reservoirs").ouvrir_tableau();
    while (requete->next()) {
        const int id = requete->value(0).toInt();
        const int etat = std::max(niveau_reservoir(requete->value(5).toInt(), requete->value(6).toInt()),
                                  requete->value(7).toInt() != 0 ? ETAT_FAMILLE_ATTENTION : ETAT_FAMILLE_NORMAL);
        const auto fluide = fluides.constFind(id);
        json.ouvrir_objet();
        nombre(json, "capacite", requete->value(4));
        json.membre("etat", etat);
        entier(json, "famille", requete->value(2));
        texte(json, "fluide", fluide != fluides.cend() ? QVariant(*fluide) : QVariant());
        json.membre("id", id);
        nombre(json, "litres", produit(requete->value(4), requete->value(3), 100));
        nombre(json, "niveau", requete->value(3));
        texte(json, "nom", requete->value(1));
        json.fermer_objet();
    }
    json.fermer_tableau();
    return {};
}

} // namespace

Resultat<QList<ObjetJson>> lire_bord()
{
    EcrivainJson json;
    for (const auto ecrire : {ecrire_alarmes, ecrire_batteries, ecrire_consommation, ecrire_reservoirs}) {
        if (const Resultat<> partie = ecrire(json); !partie)
            return Echec{partie.echec()};
    }
    json.membre("status", QLatin1StringView("ok"));
    return QList<ObjetJson>{{0, json.terminer()}};
}

QHttpServerResponse reponse_bord(const Resultat<QList<ObjetJson>> &bord)
{
    if (!bord)
        return reponse_echec_requete(bord.echec());
    // The type reponse_json names for every JSON answer.
    return reponse_octets(QByteArrayLiteral("text/plain"), QByteArray(bord->constFirst().octets));
}

QHttpServerResponse bord(const QHttpServerRequest &)
{
    assurer_connexion_bdd();
    return reponse_bord(lire_bord());
}
