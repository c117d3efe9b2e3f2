#include "history/serie_mesures.h"

#include "db/requete.h"
#include "elements/codes.h"
#include "elements/unites.h"
#include "history/periodes.h"
#include "history/source_mesure.h"
#include "web/reponse.h"

#include <algorithm>

const QHash<QString, QString> COLONNES_BATTERIE{
    {QStringLiteral("soc"), QStringLiteral("Soc")},
    {QStringLiteral("tension"), QStringLiteral("Tension")},
    {QStringLiteral("temperature"), QStringLiteral("Temperature")},
    {QStringLiteral("courant_differentiel"), QStringLiteral("Courant_differentiel")},
    {QStringLiteral("courant_charge"), QStringLiteral("Courant_charge")},
    {QStringLiteral("courant_decharge"), QStringLiteral("Courant_decharge")},
    {QStringLiteral("soh"), QStringLiteral("Soh")},
    {QStringLiteral("autonomie"), QStringLiteral("Autonomie")},
};

namespace {

const QString FORMAT_DATE_SQL = QStringLiteral("yyyy-MM-dd HH:mm:ss");

void ecrire_point(EcrivainJson &json, qint64 t, double v)
{
    json.ouvrir_objet();
    json.membre("t", t).membre("v", v);
    json.fermer_objet();
}

// Live column of the element, for the current value.
QString requete_valeur_actuelle(const SourceMesure &source)
{
    if (source.type == QLatin1StringView("capteurs"))
        return QStringLiteral("SELECT Valeur FROM TB_Capteurs WHERE Cle_primaire=:id");
    if (source.type == QLatin1StringView("reservoirs"))
        return QStringLiteral("SELECT Niveau FROM TB_Reservoirs WHERE Cle_primaire=:id");
    if (source.type == QLatin1StringView("circuits")) {
        // The same column whatever the circuit's module.
        QString colonne = QStringLiteral("Tension");
        if (source.variableCircuit == QLatin1StringView("consigne"))
            colonne = QStringLiteral("Consigne");
        else if (source.variableCircuit == QLatin1StringView("intensite"))
            colonne = QStringLiteral("Intensite");
        else if (source.variableCircuit == QLatin1StringView("frequence"))
            colonne = QStringLiteral("Frequence");
        return QStringLiteral("SELECT %1 FROM TB_Circuits WHERE Cle_primaire=:id").arg(colonne);
    }
    return QStringLiteral("SELECT %1 FROM TB_Batteries WHERE Cle_primaire=:id")
        .arg(COLONNES_BATTERIE.value(source.variableCircuit));
}

} // namespace

QHttpServerResponse construire_serie_mesures(const SourceMesure &source)
{
    const auto convertir = [&source](double brut) {
        if (source.typeUnite == TYPE_UNITE_VOLUME)
            return conversion_volume(brut, source.uniteVolume);
        if (source.typeUnite == TYPE_UNITE_TEMPERATURE)
            return conversion_temperature(brut, source.uniteTemperature);
        return brut;
    };

    const qint64 dureeSecondes = DUREES_PERIODE[source.periode];
    const int regroupement = std::max<int>(1, int(dureeSecondes / POINTS_CIBLE));
    const QDateTime dateDebut = source.dateFin.addSecs(-dureeSecondes);
    const QString debut = dateDebut.toString(FORMAT_DATE_SQL);
    const QString fin = source.dateFin.toString(FORMAT_DATE_SQL);

    QSqlQuery actuelle;
    if (std::optional<QString> erreur =
            executer_requete(actuelle, requete_valeur_actuelle(source), {{QStringLiteral(":id"), source.id}}))
        return reponse_echec_requete(*erreur);
    // No element row: 0, not converted.
    const double valeurActuelle = actuelle.next() ? convertir(actuelle.value(0).toDouble()) : 0.0;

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
    QSqlQuery depart;
    if (std::optional<QString> erreur = executer_requete(
            depart,
            QStringLiteral("SELECT Valeur FROM %1 WHERE ID=:id AND ID_Variable=:idVariable AND Date<=:debut "
                           "AND Valeur IS NOT NULL ORDER BY Date DESC LIMIT 1")
                .arg(source.nomTable),
            {{QStringLiteral(":id"), source.id},
             {QStringLiteral(":idVariable"), source.idVariable},
             {QStringLiteral(":debut"), debut}}))
        return reponse_echec_requete(*erreur);
    if (depart.next())
        compter(dateDebut.toMSecsSinceEpoch(), convertir(depart.value(0).toDouble()));

    // Buckets are aligned on multiples of `regroupement` from the epoch (the
    // session runs in UTC); a bucket without rows gives no point.
    QSqlQuery seaux;
    if (std::optional<QString> erreur = executer_requete(
            seaux,
            QStringLiteral("SELECT Date, AVG(Valeur) FROM %1 WHERE ID=:id AND ID_Variable=:idVariable "
                           "AND Date>:debut AND Date<=:fin AND Valeur IS NOT NULL "
                           "GROUP BY (UNIX_TIMESTAMP(Date) DIV :regroupement) ORDER BY Date")
                .arg(source.nomTable),
            {{QStringLiteral(":id"), source.id},
             {QStringLiteral(":idVariable"), source.idVariable},
             {QStringLiteral(":debut"), debut},
             {QStringLiteral(":fin"), fin},
             {QStringLiteral(":regroupement"), regroupement}}))
        return reponse_echec_requete(*erreur);
    while (seaux.next())
        compter(date_utc(seaux.value(0)).toMSecsSinceEpoch(), convertir(seaux.value(1).toDouble()));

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
    std::variant<SourceMesure, QHttpServerResponse> resolue = resoudre_source_mesure(requete);
    if (QHttpServerResponse *refus = std::get_if<QHttpServerResponse>(&resolue))
        return std::move(*refus);
    return construire_serie_mesures(std::get<SourceMesure>(resolue));
}
