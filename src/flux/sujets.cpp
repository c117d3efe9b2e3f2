#include "flux/sujets.h"

#include "alerts/alertes.h"
#include "db/requete.h"
#include "elements/bord.h"
#include "elements/codes.h"
#include "elements/familles.h"
#include "elements/liste.h"
#include "web/parametres.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The alert subject's window, as the clients' own "last 24 hours" query.
constexpr qint64 FENETRE_ALERTES_S = 24 * 3600;

QString date_occurrence(const ObjetJson &occurrence)
{
    return QJsonDocument::fromJson(occurrence.octets).object().value(QStringLiteral("date")).toString();
}

Ecart comparer_listes(const QList<ObjetJson> &ancien, const QList<ObjetJson> &nouveau)
{
    if (ancien.size() != nouveau.size())
        return {true, {}};
    for (qsizetype i = 0; i < ancien.size(); ++i) {
        if (ancien[i].id != nouveau[i].id)
            return {true, {}};
    }
    Ecart ecart;
    for (qsizetype i = 0; i < ancien.size(); ++i) {
        if (ancien[i].octets != nouveau[i].octets)
            ecart.changes.append(i);
    }
    return ecart;
}

Ecart comparer_alertes(const QList<ObjetJson> &ancien, const QList<ObjetJson> &nouveau, const QString &depuis)
{
    // The old list's first `sorties` occurrences left the window; the rest
    // must start the new list. Dates are "yyyy-MM-dd HH:mm:ss", which sort
    // as texts.
    for (qsizetype sorties = 0; sorties <= ancien.size(); ++sorties) {
        if (sorties > 0 && !(date_occurrence(ancien[sorties - 1]) < depuis))
            break;
        const qsizetype restees = ancien.size() - sorties;
        if (restees > nouveau.size())
            continue;
        bool suite = true;
        for (qsizetype i = 0; i < restees && suite; ++i)
            suite = ancien[sorties + i].octets == nouveau[i].octets;
        if (!suite)
            continue;
        Ecart ecart;
        for (qsizetype i = restees; i < nouveau.size(); ++i)
            ecart.changes.append(i);
        return ecart;
    }
    return {true, {}};
}

Releve relever_signalk(BrancheSk branche)
{
    const Resultat<QList<FeuilleSk>> feuilles = relever_branche(branche);
    if (!feuilles)
        return {Echec{feuilles.echec()}, {}, {}, {}};
    const QString lecture = horodatage_signalk(QDateTime::currentDateTimeUtc());
    Releve releve{QList<ObjetJson>(), {}, {}, {}};
    for (const FeuilleSk &feuille : *feuilles) {
        const QJsonObject entree{{QStringLiteral("path"), feuille.chemin}, {QStringLiteral("value"), feuille.valeur}};
        releve.objets->append({releve.objets->size(), QJsonDocument(entree).toJson(QJsonDocument::Compact)});
        releve.chemins.append(feuille.chemin);
        releve.horodatages.append(feuille.date.isValid() ? horodatage_signalk(feuille.date) : lecture);
        releve.metas.append(feuille.meta.isEmpty()
                                ? QByteArray()
                                : QJsonDocument(QJsonObject{{QStringLiteral("path"), feuille.chemin},
                                                            {QStringLiteral("value"), feuille.meta}})
                                      .toJson(QJsonDocument::Compact));
    }
    return releve;
}

} // namespace

QString nom_sujet_signalk(BrancheSk branche)
{
    return QStringLiteral("signalk/") + QString::number(int(branche));
}

std::optional<Sujet> lire_sujet(const QString &texte)
{
    if (texte == QLatin1StringView("alertes"))
        return Sujet{GenreSujet::Alertes, 0, 0};
    if (texte == QLatin1StringView("bord"))
        return Sujet{GenreSujet::Bord, 0, 0};
    const QStringList parties = texte.split(QLatin1Char('/'));
    if (parties.size() < 2)
        return std::nullopt;
    const std::optional<int> typeSource = type_source_du_mot(parties[1]);
    if (!typeSource)
        return std::nullopt;
    if (parties.size() == 2 && parties[0] == QLatin1StringView("familles"))
        return Sujet{GenreSujet::Familles, *typeSource, 0};
    if (parties.size() == 3 && parties[0] == QLatin1StringView("elements")) {
        const std::optional<int> idFamille = entier_decimal(parties[2]);
        if (!idFamille || QString::number(*idFamille) != parties[2])
            return std::nullopt;
        return Sujet{GenreSujet::Elements, *typeSource, *idFamille};
    }
    return std::nullopt;
}

Releve relever(const Sujet &sujet)
{
    switch (sujet.genre) {
    case GenreSujet::Familles:
        return {lire_familles(sujet.typeSource), {}, {}, {}};
    case GenreSujet::Elements:
        return {lire_elements(sujet.typeSource, sujet.idFamille), {}, {}, {}};
    case GenreSujet::SignalK:
        return relever_signalk(sujet.branche);
    case GenreSujet::Bord:
        return {lire_bord(), {}, {}, {}};
    case GenreSujet::Alertes:
        break;
    }
    const QString depuis =
        QDateTime::currentDateTimeUtc().addSecs(-FENETRE_ALERTES_S).toString(FORMAT_DATE_SQL);
    return {lire_alertes(depuis), depuis, {}, {}};
}

QByteArray corps_reponse(const Sujet &sujet, const Releve &releve)
{
    switch (sujet.genre) {
    case GenreSujet::Familles:
        return reponse_familles(releve.objets).data();
    case GenreSujet::Elements:
        return reponse_elements(releve.objets).data();
    case GenreSujet::SignalK:
        return {};
    case GenreSujet::Bord:
        return reponse_bord(releve.objets).data();
    case GenreSujet::Alertes:
        break;
    }
    return reponse_alertes(releve.objets).data();
}

std::string_view cle_tableau(const Sujet &sujet)
{
    switch (sujet.genre) {
    case GenreSujet::Familles:
        return CLE_FAMILLES;
    case GenreSujet::Elements:
        return CLE_ELEMENTS;
    case GenreSujet::SignalK:
    case GenreSujet::Bord:
        return {};
    case GenreSujet::Alertes:
        break;
    }
    return CLE_EVENEMENTS;
}

Ecart comparer(const Sujet &sujet, const Releve &ancien, const Releve &nouveau)
{
    if (!nouveau.objets)
        return {ancien.objets || ancien.objets.echec() != nouveau.objets.echec(), {}};
    if (!ancien.objets)
        return {true, {}};
    if (sujet.genre == GenreSujet::Alertes)
        return comparer_alertes(*ancien.objets, *nouveau.objets, nouveau.depuis);
    // One composite object: a part of it alone would have no array to go
    // in, so any change goes out as a whole snapshot.
    if (sujet.genre == GenreSujet::Bord) {
        const Ecart ecart = comparer_listes(*ancien.objets, *nouveau.objets);
        return {ecart.instantane || !ecart.changes.isEmpty(), {}};
    }
    return comparer_listes(*ancien.objets, *nouveau.objets);
}
