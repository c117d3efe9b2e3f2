#include "history/serie_mesures.h"

#include "db/requete.h"
#include "elements/codes.h"
#include "elements/unites.h"
#include "history/cache_historique.h"
#include "history/periodes.h"
#include "history/source_mesure.h"
#include "web/reponse.h"

#include <algorithm>
#include <optional>

namespace {

void ecrire_point(EcrivainJson &json, qint64 t, double v)
{
    json.ouvrir_objet();
    json.membre("t", t).membre("v", v);
    json.fermer_objet();
}

// Rows dated after `debut` and up to `fin` (texts in FORMAT_DATE_SQL).
struct Intervalle
{
    QString debut;
    QString fin;
};

// What one statement reads of a series: the element's live value (absent
// without its row), the value in force at the window start (absent without
// a row before it), and the averaged buckets of some ranges of the window.
struct LectureSerie
{
    std::optional<double> actuelle;
    std::optional<double> depart;
    QList<PointSeau> points;
};

// The averaged buckets of the rows of `source` dated in each of `intervalles`
// (in order, apart from each other), oldest first, with the element's live
// value and the value in force at `debut`, however old, all in one
// statement. Buckets are aligned on multiples of `regroupement` from the
// epoch (the session runs in UTC); a bucket without rows gives no point. Its
// date is that of a row of the bucket, the first one the index gives, so
// that a bucket read alone or within a whole window gives the same point.
Resultat<LectureSerie> lire_serie(const SourceMesure &source, const QString &debut,
                                  const QList<Intervalle> &intervalles, int regroupement)
{
    constexpr int PARTIE_ACTUELLE = 0;
    constexpr int PARTIE_DEPART = 1;
    constexpr int PARTIE_SEAUX = 2;
    // Table and column names come from the fixed lists of the resolution.
    QString sql = QStringLiteral("(SELECT %1 AS Partie, Date, Valeur FROM %2 WHERE ID=:idDepart "
                                 "AND ID_Variable=:idVariableDepart AND Date<=:debutDepart AND Valeur IS NOT NULL "
                                 "ORDER BY Date DESC LIMIT 1)")
                      .arg(PARTIE_DEPART)
                      .arg(source.nomTable);
    QList<Liaison> liaisons{{QStringLiteral(":idDepart"), source.id},
                            {QStringLiteral(":idVariableDepart"), source.idVariable},
                            {QStringLiteral(":debutDepart"), debut}};
    for (qsizetype i = 0; i < intervalles.size(); ++i) {
        // Placeholders of their own: a name is bound once.
        const QString n = QString::number(i);
        sql += QStringLiteral(" UNION ALL (SELECT %1, Date, AVG(Valeur) FROM %2 WHERE ID=:id%3 "
                              "AND ID_Variable=:idVariable%3 AND Date>:debut%3 AND Date<=:fin%3 "
                              "AND Valeur IS NOT NULL GROUP BY (UNIX_TIMESTAMP(Date) DIV :regroupement%3))")
                   .arg(PARTIE_SEAUX + i)
                   .arg(source.nomTable, n);
        liaisons += QList<Liaison>{{QStringLiteral(":id") + n, source.id},
                                   {QStringLiteral(":idVariable") + n, source.idVariable},
                                   {QStringLiteral(":debut") + n, intervalles[i].debut},
                                   {QStringLiteral(":fin") + n, intervalles[i].fin},
                                   {QStringLiteral(":regroupement") + n, regroupement}};
    }
    sql += QStringLiteral(" UNION ALL (SELECT %1, NULL, %2 FROM %3 WHERE Cle_primaire=:idElement) "
                          "ORDER BY Partie, Date")
               .arg(PARTIE_ACTUELLE)
               .arg(source.colonneActuelle, source.tableElement);
    liaisons.append({QStringLiteral(":idElement"), source.id});

    Resultat<QSqlQuery> requete = executer_requete(sql, liaisons);
    if (!requete)
        return Echec{requete.echec()};
    LectureSerie lue;
    while (requete->next()) {
        const int partie = requete->value(0).toInt();
        if (partie == PARTIE_ACTUELLE) {
            lue.actuelle = requete->value(2).toDouble();
        } else if (partie == PARTIE_DEPART) {
            lue.depart = requete->value(2).toDouble();
        } else {
            const qint64 t = date_utc(requete->value(1)).toMSecsSinceEpoch();
            lue.points.append({t / (qint64(regroupement) * 1000), t, requete->value(2).toDouble()});
        }
    }
    return lue;
}

QString texte_date_sql(qint64 secondes)
{
    return QDateTime::fromSecsSinceEpoch(secondes, Qt::UTC).toString(FORMAT_DATE_SQL);
}

// The series over the window that ends at `source.dateFin`. Its buckets that
// lie wholly inside it and wholly before the current second are kept between
// requests (history/cache_historique.h): asked again, the window reads only
// the bucket cut by its start and the ones after the kept ones (the bucket of
// the current second at least), with the two values of its ends. Short
// windows, whose whole read costs less than that, are always read whole.
Resultat<LectureSerie> lire_fenetre(const SourceMesure &source, const QDateTime &dateDebut, int regroupement)
{
    const QString debut = dateDebut.toString(FORMAT_DATE_SQL);
    const QString fin = source.dateFin.toString(FORMAT_DATE_SQL);
    if (source.periode < PERIODE_MIN_CACHE_HISTORIQUE || !cache_historique_actif())
        return lire_serie(source, debut, {{debut, fin}}, regroupement);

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

    LectureSerie lue;
    qint64 lu = jeton.instant;
    if (debutGardes > finGardes) {
        Resultat<LectureSerie> fenetre = lire_serie(source, debut, {{debut, fin}}, regroupement);
        if (!fenetre)
            return fenetre;
        lue = std::move(*fenetre);
    } else {
        // Before the kept buckets, then after them.
        Resultat<LectureSerie> bouts =
            lire_serie(source, debut,
                       {{debut, texte_date_sql(debutGardes * regroupement - 1)},
                        {texte_date_sql((finGardes + 1) * regroupement - 1), fin}},
                       regroupement);
        if (!bouts)
            return bouts;
        lue.actuelle = bouts->actuelle;
        lue.depart = bouts->depart;
        const auto apres = std::find_if(bouts->points.cbegin(), bouts->points.cend(),
                                        [debutGardes](const PointSeau &point) { return point.seau >= debutGardes; });
        lue.points = QList<PointSeau>(bouts->points.cbegin(), apres);
        for (const PointSeau &point : gardes->points) {
            if (point.seau >= debutGardes && point.seau <= finGardes)
                lue.points.append(point);
        }
        lue.points.append(QList<PointSeau>(apres, bouts->points.cend()));
        lu = std::min(lu, gardes->lu);
    }

    SeauxSerie aGarder{premierComplet, dernierComplet, regroupement, {}, lu};
    for (const PointSeau &point : std::as_const(lue.points)) {
        if (point.seau >= premierComplet && point.seau <= dernierComplet)
            aGarder.points.append(point);
    }
    ranger_seaux(cle, source.nomTable, jeton, std::move(aGarder));
    return lue;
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

    const Resultat<LectureSerie> lue = lire_fenetre(source, dateDebut, regroupement);
    if (!lue)
        return reponse_echec_requete(lue.echec());
    // No element row: 0, not converted.
    const double valeurActuelle = lue->actuelle ? convertir(*lue->actuelle) : 0.0;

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
    if (lue->depart)
        compter(dateDebut.toMSecsSinceEpoch(), convertir(*lue->depart));
    for (const PointSeau &point : lue->points)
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
