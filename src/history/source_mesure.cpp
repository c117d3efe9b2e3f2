#include "history/source_mesure.h"

#include "db/connexion.h"
#include "db/installation.h"
#include "db/requete.h"
#include "elements/codes.h"
#include "elements/unites.h"
#include "history/periodes.h"
#include "web/reponse.h"

#include <QHttpServerRequest>
#include <QUrlQuery>
#include <optional>

const QHash<QString, QString> CODES_BATTERIE{
    {QStringLiteral("soc"), QStringLiteral("Batt_soc")},
    {QStringLiteral("tension"), QStringLiteral("Batt_tension")},
    {QStringLiteral("temperature"), QStringLiteral("Batt_temperature")},
    {QStringLiteral("courant_differentiel"), QStringLiteral("Batt_courant_differentiel")},
    {QStringLiteral("courant_charge"), QStringLiteral("Batt_courant_charge")},
    {QStringLiteral("courant_decharge"), QStringLiteral("Batt_courant_decharge")},
    {QStringLiteral("soh"), QStringLiteral("Batt_soh")},
    {QStringLiteral("autonomie"), QStringLiteral("Batt_autonomie")},
};

const QHash<QString, int> PRECISIONS_BATTERIE{
    {QStringLiteral("soc"), 1},
    {QStringLiteral("tension"), 2},
    {QStringLiteral("temperature"), 1},
    {QStringLiteral("courant_differentiel"), 2},
    {QStringLiteral("courant_charge"), 2},
    {QStringLiteral("courant_decharge"), 2},
    {QStringLiteral("soh"), 1},
    {QStringLiteral("autonomie"), 1},
};

namespace {

using Refus = std::optional<QHttpServerResponse>;

QHttpServerResponse refus(StatusCode code, const QString &message)
{
    return reponse_erreur(code, MOT_ERREUR, message);
}

QHttpServerResponse variable_introuvable(const QString &code)
{
    return refus(StatusCode::InternalServerError,
                 QStringLiteral("configuration serveur incomplète (variable '") + code
                     + QStringLiteral("' introuvable)"));
}

// Key of the TB_Variables row of `code`; 500 when the installation lacks it.
Refus chercher_variable(const QString &code, int &idVariable)
{
    QSqlQuery requete;
    if (std::optional<QString> erreur =
            executer_requete(requete, QStringLiteral("SELECT Cle_primaire FROM TB_Variables WHERE Code=:code"),
                             {{QStringLiteral(":code"), code}}))
        return reponse_echec_requete(*erreur);
    if (!requete.next())
        return variable_introuvable(code);
    idVariable = requete.value(0).toInt();
    return std::nullopt;
}

Refus resoudre_capteur(SourceMesure &source)
{
    source.nomTable = QStringLiteral("TB_Mesures_capteurs");
    QSqlQuery requete;
    if (std::optional<QString> erreur = executer_requete(
            requete,
            QStringLiteral("SELECT ID_Variable, Precision_affichage_mesures FROM TB_Capteurs WHERE Cle_primaire=:id"),
            {{QStringLiteral(":id"), source.id}}))
        return reponse_echec_requete(*erreur);
    if (!requete.next())
        return refus(StatusCode::NotFound, QStringLiteral("capteur introuvable"));
    source.idVariable = requete.value(0).toInt();
    source.precision = requete.value(1).toInt();
    return std::nullopt;
}

Refus resoudre_reservoir(SourceMesure &source)
{
    source.nomTable = QStringLiteral("TB_Mesures_reservoirs");
    QSqlQuery reservoir;
    if (std::optional<QString> erreur =
            executer_requete(reservoir, QStringLiteral("SELECT Cle_primaire FROM TB_Reservoirs WHERE Cle_primaire=:id"),
                             {{QStringLiteral(":id"), source.id}}))
        return reponse_echec_requete(*erreur);
    if (!reservoir.next())
        return refus(StatusCode::NotFound, QStringLiteral("réservoir introuvable"));

    QSqlQuery variable;
    if (std::optional<QString> erreur = executer_requete(
            variable, QStringLiteral("SELECT Cle_primaire FROM TB_Variables WHERE Code='Res_niveau'")))
        return reponse_echec_requete(*erreur);
    if (!variable.next())
        return variable_introuvable(QStringLiteral("Res_niveau"));
    source.idVariable = variable.value(0).toInt();
    source.precision = 1;
    return std::nullopt;
}

Refus resoudre_circuit(SourceMesure &source, const QString &texteVariable)
{
    source.nomTable = QStringLiteral("TB_Mesures_circuits");
    source.variableCircuit = texteVariable;
    const std::optional<QString> lue = lire_variable_mesure(TYPE_SOURCE_CIRCUIT, texteVariable);
    if (!lue)
        return refus(StatusCode::BadRequest, QStringLiteral("paramètre 'variable' manquant ou invalide "
                                                             "(consigne, tension, intensite, frequence)"));

    QSqlQuery circuit;
    if (std::optional<QString> erreur = executer_requete(
            circuit,
            QStringLiteral("SELECT (SELECT Type FROM TB_Modules_config WHERE Adresse_k_bus=TB_Circuits.Adresse_module) "
                           "FROM TB_Circuits WHERE Cle_primaire=:id"),
            {{QStringLiteral(":id"), source.id}}))
        return reponse_echec_requete(*erreur);
    if (!circuit.next())
        return refus(StatusCode::NotFound, QStringLiteral("circuit introuvable"));
    const QString &variable = *lue;
    // No module row reads NULL, hence 0: not an ORVEL module.
    const bool estORVEL = circuit.value(0).toInt() == TYPE_MODULE_ORVEL;

    QString codeVariable;
    if (variable == QLatin1StringView("consigne")) {
        codeVariable = QStringLiteral("Circ_consigne");
        source.precision = 0;
    } else if (variable == QLatin1StringView("intensite")) {
        codeVariable = QStringLiteral("Circ_courant");
        source.precision = estORVEL ? 1 : 2;
    } else if (variable == QLatin1StringView("frequence")) {
        codeVariable = QStringLiteral("Circ_frequence");
        source.precision = 1;
    } else {
        codeVariable = estORVEL ? QStringLiteral("Circ_tension_secteur") : QStringLiteral("Circ_tension");
        source.precision = estORVEL ? 0 : 2;
    }
    return chercher_variable(codeVariable, source.idVariable);
}

Refus resoudre_batterie(SourceMesure &source, const QString &texteVariable)
{
    source.nomTable = QStringLiteral("TB_Mesures_batteries");
    const std::optional<QString> lue = lire_variable_mesure(TYPE_SOURCE_BATTERIE, texteVariable);
    if (!lue)
        return refus(StatusCode::BadRequest,
                     QStringLiteral("paramètre 'variable' invalide (soc, tension, temperature, courant_differentiel, "
                                    "courant_charge, courant_decharge, soh, autonomie)"));
    source.variableCircuit = *lue;
    source.precision = PRECISIONS_BATTERIE.value(*lue);
    // The battery row itself is not required: the series answers whatever
    // measurements carry its key.
    return chercher_variable(CODES_BATTERIE.value(*lue), source.idVariable);
}

// Unit text and conversion codes of the resolved variable; the display units
// are read whatever the variable's kind.
Refus resoudre_unite(SourceMesure &source)
{
    UniteVariable unite;
    if (std::optional<QString> erreur = lire_unite_variable(source.idVariable, unite))
        return reponse_echec_requete(*erreur);
    QVariant uniteVolume;
    if (std::optional<QString> erreur = lire_configuration(CONFIG_UNITE_VOLUME, uniteVolume))
        return reponse_echec_requete(*erreur);
    QVariant uniteTemperature;
    if (std::optional<QString> erreur = lire_configuration(CONFIG_UNITE_TEMPERATURE, uniteTemperature))
        return reponse_echec_requete(*erreur);

    source.typeUnite = unite.typeUnite;
    source.uniteVolume = uniteVolume.toInt();
    source.uniteTemperature = uniteTemperature.toInt();
    if (source.typeUnite == TYPE_UNITE_VOLUME)
        source.symboleUnite = symbole_unite_volume(source.uniteVolume);
    else if (source.typeUnite == TYPE_UNITE_TEMPERATURE)
        source.symboleUnite = symbole_unite_temperature(source.uniteTemperature);
    else
        source.symboleUnite = unite.unite;
    return std::nullopt;
}

} // namespace

std::optional<QString> lire_variable_mesure(int typeSource, const QString &variable)
{
    static const QStringList variablesCircuit{QStringLiteral("consigne"), QStringLiteral("tension"),
                                              QStringLiteral("intensite"), QStringLiteral("frequence")};
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        if (!variablesCircuit.contains(variable))
            return std::nullopt;
        return variable;
    case TYPE_SOURCE_BATTERIE: {
        const QString cle = variable.isEmpty() ? QStringLiteral("soc") : variable;
        if (!CODES_BATTERIE.contains(cle))
            return std::nullopt;
        return cle;
    }
    default:
        return QString();
    }
}

std::variant<SourceMesure, QHttpServerResponse> resoudre_source_mesure(const QHttpServerRequest &requete)
{
    assurer_connexion_bdd();
    const QUrlQuery query = requete.query();

    SourceMesure source;
    source.type = query.queryItemValue(QStringLiteral("type"));
    const std::optional<int> typeSource = type_source_du_mot(source.type);
    if (!typeSource)
        return refus(StatusCode::NotImplemented,
                     QStringLiteral("type non supporté pour l'instant (capteurs, reservoirs, circuits, batteries)"));

    const std::optional<IdPeriode> idPeriode = lire_id_periode(query);
    if (!idPeriode)
        return refus(StatusCode::BadRequest, MESSAGE_ID_PERIODE_INVALIDES);
    source.id = idPeriode->id;
    source.periode = idPeriode->periode;
    // Dates in the database are UTC: the window is taken on the UTC clock.
    source.dateFin = QDateTime::currentDateTimeUtc();

    const QString variable = query.queryItemValue(QStringLiteral("variable"));
    Refus refusSource;
    switch (*typeSource) {
    case TYPE_SOURCE_CAPTEUR:
        refusSource = resoudre_capteur(source);
        break;
    case TYPE_SOURCE_RESERVOIR:
        refusSource = resoudre_reservoir(source);
        break;
    case TYPE_SOURCE_CIRCUIT:
        refusSource = resoudre_circuit(source, variable);
        break;
    default:
        refusSource = resoudre_batterie(source, variable);
        break;
    }
    if (!refusSource)
        refusSource = resoudre_unite(source);
    if (refusSource)
        return std::move(*refusSource);
    return source;
}
