#include "history/serie_mesures.h"

#include "db/requete.h"
#include "elements/codes.h"
#include "elements/unites.h"
#include "history/periodes.h"
#include "history/source_mesure.h"
#include "web/reponse.h"

#include <algorithm>

namespace {

void ecrire_point(EcrivainJson &json, qint64 t, double v)
{
    json.ouvrir_objet();
    json.membre("t", t).membre("v", v);
    json.fermer_objet();
}

} // namespace

QHttpServerResponse construire_serie_mesures(const SourceMesure &source)
{
    const auto convertir = [&source](double brut) {
        return valeur_affichee_unite(brut, source.typeUnite, source.unites);
    };

    const qint64 dureeSecondes = DUREES_PERIODE[source.periode];
    const int regroupement = regroupement_periode(source.periode);
    const QDateTime dateDebut = source.dateFin.addSecs(-dureeSecondes);
    const QString debut = dateDebut.toString(FORMAT_DATE_SQL);
    const QString fin = source.dateFin.toString(FORMAT_DATE_SQL);

    // Table and column come from the fixed lists of the resolution.
    Resultat<QSqlQuery> actuelle =
        executer_requete(QStringLiteral("SELECT %1 FROM %2 WHERE Cle_primaire=:id")
                             .arg(source.colonneActuelle, source.tableElement),
                         {{QStringLiteral(":id"), source.id}});
    if (!actuelle)
        return reponse_echec_requete(actuelle.echec());
    // No element row: 0, not converted.
    const double valeurActuelle = actuelle->next() ? convertir(actuelle->value(0).toDouble()) : 0.0;

    EcrivainJson json;
    json.cle("points").ouvrir_tableau();
    double minVal = 0;
    double maxVal = 0;
    qint64 minT = 0;
    qint64 maxT = 0;
    double sommeVal = 0;
    int nb = 0;
    double derniereValeurConnue = 0;
    const auto compter = [&](qint64 t, double v) {
        ecrire_point(json, t, v);
        // Strict comparisons: among equal values the earliest point keeps it.
        if (nb == 0 || v < minVal) {
            minVal = v;
            minT = t;
        }
        if (nb == 0 || v > maxVal) {
            maxVal = v;
            maxT = t;
        }
        sommeVal += v;
        ++nb;
        derniereValeurConnue = v;
    };

    // The value in force at the window start, however old.
    Resultat<QSqlQuery> depart = executer_requete(
            QStringLiteral("SELECT Valeur FROM %1 WHERE ID=:id AND ID_Variable=:idVariable AND Date<=:debut "
                           "AND Valeur IS NOT NULL ORDER BY Date DESC LIMIT 1")
                .arg(source.nomTable),
            {{QStringLiteral(":id"), source.id},
             {QStringLiteral(":idVariable"), source.idVariable},
             {QStringLiteral(":debut"), debut}});
    if (!depart)
        return reponse_echec_requete(depart.echec());
    if (depart->next())
        compter(dateDebut.toMSecsSinceEpoch(), convertir(depart->value(0).toDouble()));

    // Buckets are aligned on multiples of `regroupement` from the epoch (the
    // session runs in UTC); a bucket without rows gives no point.
    Resultat<QSqlQuery> seaux = executer_requete(
            QStringLiteral("SELECT Date, AVG(Valeur) FROM %1 WHERE ID=:id AND ID_Variable=:idVariable "
                           "AND Date>:debut AND Date<=:fin AND Valeur IS NOT NULL "
                           "GROUP BY (UNIX_TIMESTAMP(Date) DIV :regroupement) ORDER BY Date")
                .arg(source.nomTable),
            {{QStringLiteral(":id"), source.id},
             {QStringLiteral(":idVariable"), source.idVariable},
             {QStringLiteral(":debut"), debut},
             {QStringLiteral(":fin"), fin},
             {QStringLiteral(":regroupement"), regroupement}});
    if (!seaux)
        return reponse_echec_requete(seaux.echec());
    while (seaux->next())
        compter(date_utc(seaux->value(0)).toMSecsSinceEpoch(), convertir(seaux->value(1).toDouble()));

    // The closing point repeats the last value at the request instant; it is
    // not part of the statistics.
    if (nb > 0)
        ecrire_point(json, source.dateFin.toMSecsSinceEpoch(), derniereValeurConnue);
    json.fermer_tableau();

    json.membre("unite", source.symboleUnite)
        .membre("precision", source.precision)
        .membre("valeur_actuelle", valeurActuelle);
    if (nb > 0) {
        ecrire_point(json.cle("min"), minT, minVal);
        ecrire_point(json.cle("max"), maxT, maxVal);
        json.membre("moyenne", sommeVal / nb);
    }
    return reponse_ok(std::move(json));
}

QHttpServerResponse repondre_mesures(const QHttpServerRequest &requete)
{
    Resultat<SourceMesure, QHttpServerResponse> source = resoudre_source_mesure(requete);
    if (!source)
        return std::move(source.echec());
    return construire_serie_mesures(*source);
}
