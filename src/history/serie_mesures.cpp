#include "history/serie_mesures.h"

#include "db/requete.h"
#include "elements/codes.h"
#include "elements/unites.h"
#include "history/cache_historique.h"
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

// The averaged buckets of the rows of `source` dated after `debut` and up to
// `fin` (texts in FORMAT_DATE_SQL), oldest first. Buckets are aligned on
// multiples of `regroupement` from the epoch (the session runs in UTC); a
// bucket without rows gives no point. Its date is that of a row of the
// bucket, the first one the index gives, so that a bucket read alone or
// within a whole window gives the same point.
Resultat<QList<PointSeau>> lire_seaux_entre(const SourceMesure &source, const QString &debut, const QString &fin,
                                            int regroupement)
{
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
        return Echec{seaux.echec()};
    QList<PointSeau> points;
    while (seaux->next()) {
        const qint64 t = date_utc(seaux->value(0)).toMSecsSinceEpoch();
        points.append({t / (qint64(regroupement) * 1000), t, seaux->value(1).toDouble()});
    }
    return points;
}

QString texte_date_sql(qint64 secondes)
{
    return QDateTime::fromSecsSinceEpoch(secondes, Qt::UTC).toString(FORMAT_DATE_SQL);
}

// The buckets of the window that ends at `source.dateFin`. Those that lie
// wholly inside it and wholly before the current second are kept between
// requests (history/cache_historique.h): asked again, the window reads only
// its two ends, the bucket cut by its start and the ones after the kept
// ones (the bucket of the current second at least). Short windows, whose
// whole read costs less than that, are always read whole.
Resultat<QList<PointSeau>> lire_seaux(const SourceMesure &source, const QDateTime &dateDebut, int regroupement)
{
    const QString debut = dateDebut.toString(FORMAT_DATE_SQL);
    const QString fin = source.dateFin.toString(FORMAT_DATE_SQL);
    if (source.periode < PERIODE_MIN_CACHE_HISTORIQUE || !cache_historique_actif())
        return lire_seaux_entre(source, debut, fin, regroupement);

    // Whole seconds, as the texts the statements are given; bucket numbers
    // as the statement's DIV gives them (dates after 1970).
    const qint64 finS = source.dateFin.toSecsSinceEpoch();
    const qint64 debutS = finS - DUREES_PERIODE[source.periode];
    // Buckets wholly inside the window and closed: after the start's own,
    // before the current second's.
    const qint64 premierComplet = debutS / regroupement + 1;
    const qint64 dernierComplet = finS / regroupement - 1;

    const QString cle = cle_serie(source.nomTable, source.id, source.idVariable, regroupement);
    const JetonLecture jeton = jeton_cache_historique({source.nomTable});
    const std::optional<SeauxSerie> gardes = seaux_en_cache(cle);
    const qint64 debutGardes = gardes ? std::max(gardes->premier, premierComplet) : 0;
    const qint64 finGardes = gardes ? std::min(gardes->dernier, dernierComplet) : -1;

    QList<PointSeau> points;
    qint64 lu = jeton.instant;
    if (debutGardes > finGardes) {
        Resultat<QList<PointSeau>> fenetre = lire_seaux_entre(source, debut, fin, regroupement);
        if (!fenetre)
            return fenetre;
        points = std::move(*fenetre);
    } else {
        // Before the kept buckets, then after them.
        Resultat<QList<PointSeau>> avant =
            lire_seaux_entre(source, debut, texte_date_sql(debutGardes * regroupement - 1), regroupement);
        if (!avant)
            return avant;
        Resultat<QList<PointSeau>> apres =
            lire_seaux_entre(source, texte_date_sql((finGardes + 1) * regroupement - 1), fin, regroupement);
        if (!apres)
            return apres;
        points = std::move(*avant);
        for (const PointSeau &point : gardes->points) {
            if (point.seau >= debutGardes && point.seau <= finGardes)
                points.append(point);
        }
        points.append(*apres);
        lu = std::min(lu, gardes->lu);
    }

    SeauxSerie aGarder{premierComplet, dernierComplet, {}, lu};
    for (const PointSeau &point : std::as_const(points)) {
        if (point.seau >= premierComplet && point.seau <= dernierComplet)
            aGarder.points.append(point);
    }
    ranger_seaux(cle, source.nomTable, jeton, std::move(aGarder));
    return points;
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

    const Resultat<QList<PointSeau>> seaux = lire_seaux(source, dateDebut, regroupement);
    if (!seaux)
        return reponse_echec_requete(seaux.echec());
    for (const PointSeau &point : *seaux)
        compter(point.t, convertir(point.moyenne));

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
