/*
 * Turns the raw texts of a request's query or path into checked values, each reader giving
 * std::optional so that the caller decides how to refuse. Every integer goes through
 * entier_decimal, so the NUL check and the base-10 reading apply the same way to famille, id,
 * periode and circuit keys. lire_depuis relies on depuis_est_valide for both the shape and the
 * calendar.
 */
#include "web/parametres.h"

#include "elements/codes.h"
#include "history/periodes.h"
#include "history/variables.h"

#include <QRegularExpression>
#include <chrono>

std::optional<int> entier_decimal(const QString &texte)
{
    if (texte.contains(QChar::Null))
        return std::nullopt;
    bool ok = false;
    // An empty text fails toInt and so gives nothing. queryItemValue returns an empty text for a
    // missing key, so a missing parameter is refused the same way.
    const int valeur = texte.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return valeur;
}

std::optional<int> lire_id_famille(const QUrlQuery &parametres)
{
    return entier_decimal(parametres.queryItemValue(QStringLiteral("famille")));
}

std::optional<IdPeriode> lire_id_periode(const QUrlQuery &parametres)
{
    const std::optional<int> id = entier_decimal(parametres.queryItemValue(QStringLiteral("id")));
    const std::optional<int> periode = entier_decimal(parametres.queryItemValue(QStringLiteral("periode")));
    // periode is checked against the size of DUREES_PERIODE so that it can later index it. id gets
    // no range check beyond fitting in an int.
    if (!id || !periode || *periode < 0 || *periode >= int(DUREES_PERIODE.size()))
        return std::nullopt;
    return IdPeriode{*id, *periode};
}

std::optional<QString> lire_variable_mesure(int typeSource, const QString &variable)
{
    switch (typeSource) {
    case TYPE_SOURCE_CIRCUIT:
        if (!variable_circuit(variable))
            return std::nullopt;
        return variable;
    case TYPE_SOURCE_BATTERIE: {
        // An absent or empty variable falls back to the first battery word. That word is then
        // checked exactly like one the client sent.
        const QString mot = variable.isEmpty() ? QString(VARIABLES_BATTERIE.front().mot) : variable;
        if (!variable_batterie(mot))
            return std::nullopt;
        return mot;
    }
    default:
        // Kinds other than circuit and battery ignore any variable that was sent rather than
        // refusing it.
        return QString();
    }
}

bool depuis_est_valide(const QString &depuis)
{
    // Anchored at the very end: "$" alone also matches before a final line
    // feed, and "<date>\n" would reach the database.
    static const QRegularExpression format_date(
        QRegularExpression::anchoredPattern(QStringLiteral("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}")));
    if (!format_date.match(depuis).hasMatch())
        return false;
    // Fields are read by fixed offset, which holds only because the pattern already matched. For
    // "2024-02-30 10:00:00", champ(8, 2) gives 30 and jour.ok() is false.
    auto champ = [&depuis](qsizetype debut, qsizetype longueur) { return depuis.mid(debut, longueur).toInt(); };
    // The database would compare an impossible date without complaint and
    // give a meaningless selection.
    const std::chrono::year_month_day jour{std::chrono::year(champ(0, 4)),
                                           std::chrono::month(static_cast<unsigned>(champ(5, 2))),
                                           std::chrono::day(static_cast<unsigned>(champ(8, 2)))};
    // year_month_day checks only the date, so hour, minute and second are bounded here. Two
    // matched digits cannot be negative, so only the upper bounds are tested.
    return jour.ok() && champ(11, 2) < 24 && champ(14, 2) < 60 && champ(17, 2) < 60;
}

std::optional<QString> lire_depuis(const QUrlQuery &parametres)
{
    QString depuis = parametres.queryItemValue(QStringLiteral("depuis"), QUrl::FullyDecoded);
    if (!depuis_est_valide(depuis))
        return std::nullopt;
    return depuis;
}

std::optional<int> lire_cle_circuit(const QString &cleCircuit)
{
    return entier_decimal(cleCircuit);
}
