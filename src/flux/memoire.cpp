#include "flux/memoire.h"

#include "db/changements.h"
#include "db/connexion.h"
#include "db/fil_bdd.h"
#include "elements/codes.h"
#include "flux/moteur.h"
#include "signalk/api.h"
#include "web/parametres.h"
#include "web/reponse.h"

#include <QHash>
#include <QHttpServer>
#include <QPointer>
#include <QUrlQuery>

namespace {

using Methode = QHttpServerRequest::Method;

// The engine of each server whose routes answer from memory. Servers come
// and go in the tests: an entry whose engine is gone answers nothing.
QHash<const QHttpServer *, QPointer<Moteur>> &moteurs()
{
    static QHash<const QHttpServer *, QPointer<Moteur>> table;
    return table;
}

const QString CHEMIN_MODELE = QStringLiteral("/signalk/v1/api");

// The full Signal K model written once while its subjects' reads stay
// exact: equal fingerprints, equal leaves. Written at a read time no value
// of the database can carry, which each answer replaces with its own.
struct ModeleEcrit
{
    QPointer<Moteur> moteur; // a server gone and another at its address: not its model
    QList<quint64> empreintes;
    QString uuid;
    QByteArray octets;
};
const QDateTime LECTURE_REPERE = QDateTime::fromMSecsSinceEpoch(1, Qt::UTC);

QHash<const QHttpServer *, ModeleEcrit> &modeles()
{
    static QHash<const QHttpServer *, ModeleEcrit> table;
    return table;
}

// The subjects a GET's answer is written from, by the engine's names, and
// for the Signal K model the path below it.
struct Demande
{
    QList<std::pair<QString, Sujet>> sujets;
    std::optional<QString> cheminSignalK;
};

// What the route would read for `requete`; nothing for a request that is no
// such GET, or that the route refuses (its refusal is its own to write).
std::optional<Demande> demande_de(const QHttpServerRequest &requete)
{
    if (requete.method() != Methode::Get && requete.method() != Methode::Head)
        return std::nullopt;
    const QString chemin = requete.url().path();
    if (chemin == QLatin1StringView("/elements/bord"))
        return Demande{{{QStringLiteral("bord"), Sujet{GenreSujet::Bord, 0, 0}}}, std::nullopt};
    if (chemin == QLatin1StringView("/elements/familles") || chemin == QLatin1StringView("/elements")) {
        const QUrlQuery parametres = requete.query();
        const std::optional<int> type = type_source_du_mot(parametres.queryItemValue(QStringLiteral("type")));
        if (!type)
            return std::nullopt;
        const QString mot = mot_du_type_source(*type);
        if (chemin == QLatin1StringView("/elements/familles"))
            return Demande{{{QStringLiteral("familles/") + mot, Sujet{GenreSujet::Familles, *type, 0}}}, std::nullopt};
        const std::optional<int> idFamille = lire_id_famille(parametres);
        if (!idFamille)
            return std::nullopt;
        return Demande{{{QStringLiteral("elements/%1/%2").arg(mot).arg(*idFamille),
                         Sujet{GenreSujet::Elements, *type, *idFamille}}},
                       std::nullopt};
    }
    // The route's own rules: "/signalk/v1/api" and "/signalk/v1/api/<rest>".
    if (chemin != CHEMIN_MODELE && !chemin.startsWith(CHEMIN_MODELE + QLatin1Char('/')))
        return std::nullopt;
    Demande demande{{}, chemin.mid(qMin(chemin.size(), CHEMIN_MODELE.size() + 1))};
    for (const BrancheSk branche : BRANCHES_SK) {
        Sujet sujet;
        sujet.genre = GenreSujet::SignalK;
        sujet.branche = branche;
        demande.sujets.append({nom_sujet_signalk(branche), sujet});
    }
    return demande;
}

// The route's answer from the reads of the demand's subjects, in its order.
QHttpServerResponse reponse_de(const Demande &demande, const QList<Releve> &releves, const QDateTime &lecture)
{
    if (!demande.cheminSignalK)
        return reponse_du_sujet(demande.sujets.constFirst().second, releves.constFirst());
    QList<FeuilleSk> feuilles;
    for (const Releve &releve : releves) {
        if (!releve.objets)
            return reponse_echec_requete(releve.objets.echec());
        feuilles.append(releve.feuilles);
    }
    return reponse_api_signalk(*demande.cheminSignalK, feuilles, lecture);
}

} // namespace

void brancher_changements(QHttpServer &serveur, Moteur &moteur, Changements &changements)
{
    moteur.brancher(changements);
    moteurs().insert(&serveur, &moteur);
}

ReponseMemoire servir_de_memoire(const QHttpServer &serveur, const QHttpServerRequest &requete)
{
    const QPointer<Moteur> moteur = moteurs().value(&serveur);
    if (!moteur || !moteur->pilote())
        return {};
    const std::optional<Demande> demande = demande_de(requete);
    if (!demande)
        return {};
    // The Signal K model stamps the values the database does not date with
    // the time of the read: now.
    const QDateTime maintenant = QDateTime::currentDateTimeUtc();
    QList<Releve> releves;
    for (const auto &[nom, sujet] : demande->sujets) {
        std::optional<Releve> releve = moteur->releve_exact(nom, sujet);
        if (!releve)
            break;
        releves.append(std::move(*releve));
    }
    if (releves.size() == demande->sujets.size()) {
        if (!demande->cheminSignalK || !demande->cheminSignalK->split(QLatin1Char('/'), Qt::SkipEmptyParts).isEmpty())
            return {reponse_de(*demande, releves, maintenant), {}};
        QList<quint64> empreintes;
        for (const auto &[nom, sujet] : demande->sujets)
            empreintes.append(moteur->empreinte(sujet));
        ModeleEcrit &modele = modeles()[&serveur];
        if (modele.moteur != moteur || modele.empreintes != empreintes || modele.uuid != reglages_signalk().uuid) {
            QList<FeuilleSk> feuilles;
            for (const Releve &releve : std::as_const(releves))
                feuilles.append(releve.feuilles);
            modele = {moteur, empreintes, reglages_signalk().uuid, octets_modele_signalk(feuilles, LECTURE_REPERE)};
        }
        QByteArray octets = modele.octets;
        octets.replace(horodatage_signalk(LECTURE_REPERE).toUtf8(), horodatage_signalk(maintenant).toUtf8());
        return {reponse_modele_signalk(std::move(octets)), {}};
    }

    // Read as the route would, on the database thread, and kept: what
    // changes after the read starts is told after it, and undoes it.
    QList<quint64> empreintes;
    for (const auto &[nom, sujet] : demande->sujets)
        empreintes.append(moteur->empreinte(sujet));
    return {std::nullopt, [moteur, demande = *demande, empreintes](const QHttpServerRequest &) {
                assurer_connexion_bdd();
                const QDateTime lecture = QDateTime::currentDateTimeUtc();
                QList<Releve> lus;
                for (const auto &[nom, sujet] : demande.sujets) {
                    lus.append(relever(sujet));
                    if (!lus.constLast().objets)
                        break;
                }
                QHttpServerResponse reponse = reponse_de(demande, lus, lecture);
                fil_bdd_detail::rendre([moteur, demande, empreintes, lus] {
                    if (!moteur)
                        return;
                    for (qsizetype i = 0; i < lus.size(); ++i)
                        moteur->garder(demande.sujets[i].first, demande.sujets[i].second, lus[i], empreintes[i]);
                });
                return reponse;
            }};
}
