/*
 * Turns a "/mesures" request into a SourceMesure: it checks type, id and period, then fills in the
 * measurement table, element table, live column, variable key and precision for the element's
 * kind, and finally the unit and display units. Each step returns an Etape that is either empty or
 * the finished error answer, so the first refusal or failed statement ends the chain and is
 * returned as is. For long periods with the history cache active, a resolved source is kept under
 * its type, id and variable word and reused until one of its tables changes.
 */
#include "history/source_mesure.h"

#include "db/connexion.h"
#include "db/installation.h"
#include "db/requete.h"
#include "elements/codes.h"
#include "elements/unites.h"
#include "history/cache_historique.h"
#include "history/periodes.h"
#include "history/variables.h"
#include "web/parametres.h"
#include "web/reponse.h"

#include <QHttpServerRequest>
#include <QUrlQuery>

namespace {

// Every step of the resolution either fills in the source or gives the answer.
using Etape = Resultat<Rien, QHttpServerResponse>;

// Wraps the error answer built with MOT_ERREUR in an Echec, so the same value can be returned from
// an Etape or from any Resultat whose failure is an answer.
Echec<QHttpServerResponse> refus(StatusCode code, const QString &message)
{
    return Echec{reponse_erreur(code, MOT_ERREUR, message)};
}

// A failed statement becomes the answer reponse_echec_requete builds from the SQL module's text.
Echec<QHttpServerResponse> echec_requete(const QString &texteSql)
{
    return Echec{reponse_echec_requete(texteSql)};
}

// A missing TB_Variables row is a fault of the installation, not of the request, hence 500 rather
// than 404.
Echec<QHttpServerResponse> variable_introuvable(const QString &code)
{
    return refus(StatusCode::InternalServerError, message_variable_introuvable(code));
}

// Key of the TB_Variables row of `code`; 500 when the installation lacks it.
Resultat<int, QHttpServerResponse> chercher_variable(const QString &code)
{
    Resultat<QSqlQuery> requete = executer_requete(
        QStringLiteral("SELECT Cle_primaire FROM TB_Variables WHERE Code=:code"), {{QStringLiteral(":code"), code}});
    if (!requete)
        return echec_requete(requete.echec());
    // No row for the code gives the 500 of variable_introuvable; a failed statement gives the
    // statement's own answer.
    if (!requete->next())
        return variable_introuvable(code);
    return requete->value(0).toInt();
}

// The quantity's variable key from its code.
Etape fixer_variable(SourceMesure &source, const QString &code)
{
    Resultat<int, QHttpServerResponse> idVariable = chercher_variable(code);
    if (!idVariable)
        return Echec{std::move(idVariable.echec())};
    source.idVariable = *idVariable;
    return {};
}

// The sensor row gives both the variable key and the precision, so no TB_Variables lookup is
// needed; an unknown id gives 404.
Etape resoudre_capteur(SourceMesure &source)
{
    source.nomTable = QStringLiteral("TB_Mesures_capteurs");
    source.tableElement = QStringLiteral("TB_Capteurs");
    source.colonneActuelle = QStringLiteral("Valeur");
    Resultat<QSqlQuery> requete = executer_requete(
        QStringLiteral("SELECT ID_Variable, Precision_affichage_mesures FROM TB_Capteurs WHERE Cle_primaire=:id"),
        {{QStringLiteral(":id"), source.id}});
    if (!requete)
        return echec_requete(requete.echec());
    if (!requete->next())
        return refus(StatusCode::NotFound, QStringLiteral("capteur introuvable"));
    source.idVariable = requete->value(0).toInt();
    source.precision = requete->value(1).toInt();
    return {};
}

// The reservoir row is read only to check it exists, so an unknown reservoir gives 404 before the
// level variable is looked up.
Etape resoudre_reservoir(SourceMesure &source)
{
    source.nomTable = QStringLiteral("TB_Mesures_reservoirs");
    source.tableElement = QStringLiteral("TB_Reservoirs");
    source.colonneActuelle = QStringLiteral("Niveau");
    Resultat<QSqlQuery> reservoir =
        executer_requete(QStringLiteral("SELECT Cle_primaire FROM TB_Reservoirs WHERE Cle_primaire=:id"),
                         {{QStringLiteral(":id"), source.id}});
    if (!reservoir)
        return echec_requete(reservoir.echec());
    if (!reservoir->next())
        return refus(StatusCode::NotFound, QStringLiteral("réservoir introuvable"));

    // The level's code is a fixed text: the statement runs unprepared.
    Resultat<QSqlQuery> variable =
        executer_requete(QStringLiteral("SELECT Cle_primaire FROM TB_Variables WHERE Code='Res_niveau'"));
    if (!variable)
        return echec_requete(variable.echec());
    if (!variable->next())
        return variable_introuvable(QStringLiteral("Res_niveau"));
    source.idVariable = variable->value(0).toInt();
    // Reservoir levels always show one decimal, whatever the variable.
    source.precision = 1;
    return {};
}

// The variable word is checked before any statement, so a missing or unknown word gives 400
// listing the accepted words without touching the database.
Etape resoudre_circuit(SourceMesure &source, const QString &mot)
{
    source.nomTable = QStringLiteral("TB_Mesures_circuits");
    source.tableElement = QStringLiteral("TB_Circuits");
    const VariableCircuit *variable = variable_circuit(mot);
    if (!variable)
        return refus(StatusCode::BadRequest, QStringLiteral("paramètre 'variable' manquant ou invalide (")
                                                 + mots_variables_circuit() + QLatin1Char(')'));
    source.colonneActuelle = variable->colonne;

    // The subquery gives the module type through Adresse_module; an unknown circuit gives no row
    // at all, while a circuit without a module row still gives one row.
    Resultat<QSqlQuery> circuit = executer_requete(
        QStringLiteral("SELECT (SELECT Type FROM TB_Modules_config WHERE Adresse_k_bus=TB_Circuits.Adresse_module) "
                       "FROM TB_Circuits WHERE Cle_primaire=:id"),
        {{QStringLiteral(":id"), source.id}});
    if (!circuit)
        return echec_requete(circuit.echec());
    if (!circuit->next())
        return refus(StatusCode::NotFound, QStringLiteral("circuit introuvable"));
    // No module row reads NULL, hence 0: not an ORVEL module.
    const bool estOrvel = circuit->value(0).toInt() == TYPE_MODULE_ORVEL;
    // For example "tension" on an ORVEL module takes code Circ_tension_secteur with 0 decimals,
    // and on any other module Circ_tension with 2.
    source.precision = estOrvel ? variable->precisionOrvel : variable->precision;
    return fixer_variable(source, estOrvel ? variable->codeOrvel : variable->code);
}

Etape resoudre_batterie(SourceMesure &source, const QString &mot)
{
    source.nomTable = QStringLiteral("TB_Mesures_batteries");
    source.tableElement = QStringLiteral("TB_Batteries");
    // An invalid word gives 400 with the list of battery words.
    const std::optional<QString> lu = lire_variable_mesure(TYPE_SOURCE_BATTERIE, mot);
    if (!lu)
        return refus(StatusCode::BadRequest,
                     QStringLiteral("paramètre 'variable' invalide (") + mots_variables_batterie() + QLatin1Char(')'));
    const VariableBatterie *variable = variable_batterie(*lu);
    source.colonneActuelle = variable->colonne;
    source.precision = variable->precision;
    // The battery row itself is not required: the series answers whatever
    // measurements carry its key.
    return fixer_variable(source, variable->code);
}

// Unit text and conversion codes of the resolved variable; the display units
// are read whatever the variable's kind.
Etape resoudre_unite(SourceMesure &source)
{
    // Runs last because it needs source.idVariable, which every element step sets.
    const Resultat<UniteVariable> unite = lire_unite_variable(source.idVariable);
    if (!unite)
        return echec_requete(unite.echec());
    const Resultat<UnitesAffichage> unites = lire_unites_affichage();
    if (!unites)
        return echec_requete(unites.echec());
    source.typeUnite = unite->typeUnite;
    source.uniteStockee = unite->unite;
    source.unites = *unites;
    // The symbol sent back depends on the unit type, the stored unit and the installation's
    // display units together.
    source.symboleUnite = symbole_affiche_unite(unite->typeUnite, unite->unite, *unites);
    return {};
}

} // namespace

Resultat<SourceMesure, QHttpServerResponse> resoudre_source_mesure(const QHttpServerRequest &requete)
{
    // The connection is made sure of before the first statement of the resolution or of the
    // series.
    assurer_connexion_bdd();
    const QUrlQuery query = requete.query();

    SourceMesure source;
    source.type = query.queryItemValue(QStringLiteral("type"));
    const std::optional<int> typeSource = type_source_du_mot(source.type);
    // An unknown type is refused with 501, before id and period are even read.
    if (!typeSource)
        return refus(StatusCode::NotImplemented,
                     QStringLiteral("type non supporté pour l'instant (capteurs, reservoirs, circuits, batteries)"));

    const std::optional<IdPeriode> idPeriode = lire_id_periode(query);
    // A bad id or period gives 400 before any statement runs.
    if (!idPeriode)
        return refus(StatusCode::BadRequest, MESSAGE_ID_PERIODE_INVALIDES);
    source.id = idPeriode->id;
    source.periode = idPeriode->periode;
    // Dates in the database are UTC: the window is taken on the UTC clock.
    source.dateFin = QDateTime::currentDateTimeUtc();

    const QString variable = query.queryItemValue(QStringLiteral("variable"));
    // A long window keeps its resolution with its buckets, until a table it
    // was read from changes; only circuits and batteries have a variable word.
    const bool garder = source.periode >= PERIODE_MIN_CACHE_HISTORIQUE && cache_historique_actif();
    // Only circuits and batteries put the variable word into the key, so a stray variable
    // parameter on a sensor or reservoir does not split its cache entry.
    const bool avecMot = *typeSource == TYPE_SOURCE_CIRCUIT || *typeSource == TYPE_SOURCE_BATTERIE;
    const QString cle = cle_source(*typeSource, source.id, avecMot ? variable : QString());
    const QSet<QString> tables = tables_source(*typeSource);
    // The token is taken before any resolution statement runs and is handed to ranger_source with
    // the result.
    const JetonLecture jeton = jeton_cache_historique(tables);
    if (garder) {
        // The period is not part of the key, so a source kept for 7 days also serves 30 days;
        // type, period and end instant belong to the request and replace the kept ones.
        if (std::optional<SourceMesure> gardee = source_en_cache(cle)) {
            gardee->type = source.type;
            gardee->periode = source.periode;
            gardee->dateFin = source.dateFin;
            return std::move(*gardee);
        }
    }

    // Refusals and failed statements are returned as they are and are never kept.
    Resultat<Rien, QHttpServerResponse> etape = resoudre_element_mesure(source, *typeSource, variable);
    if (!etape)
        return Echec{std::move(etape.echec())};
    // Only a fully resolved source is stored, with the tables it was read from.
    if (garder)
        ranger_source(cle, tables, jeton, source);
    return source;
}

// Dispatches on the element kind; the default branch takes batteries and any other code, which
// resoudre_source_mesure has already limited to known types.
Resultat<Rien, QHttpServerResponse> resoudre_element_mesure(SourceMesure &source, int typeSource,
                                                           const QString &variable)
{
    Etape etape;
    switch (typeSource) {
    case TYPE_SOURCE_CAPTEUR:
        etape = resoudre_capteur(source);
        break;
    case TYPE_SOURCE_RESERVOIR:
        etape = resoudre_reservoir(source);
        break;
    case TYPE_SOURCE_CIRCUIT:
        etape = resoudre_circuit(source, variable);
        break;
    default:
        etape = resoudre_batterie(source, variable);
        break;
    }
    // The unit is resolved only after the element step succeeded, since it needs the variable key
    // that step sets.
    if (etape)
        etape = resoudre_unite(source);
    return etape;
}
