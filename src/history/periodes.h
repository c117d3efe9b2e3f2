#pragma once

#include "web/entier.h"

#include <QString>
#include <QUrlQuery>
#include <QtGlobal>
#include <array>
#include <optional>

// Period codes of the history routes ("/mesures", "/energie"):
// 0 = 1 hour, 1 = 24 hours, 2 = 7 days, 3 = 30 days.
inline constexpr std::array<qint64, 4> DUREES_PERIODE{3600, 86400, 604800, 2592000};

// Buckets a measurement window is cut into.
inline constexpr int POINTS_CIBLE = 200;

inline const QString MESSAGE_ID_PERIODE_INVALIDES =
    QStringLiteral("paramètres 'id'/'periode' manquants ou invalides (periode: 0=1h, 1=24h, 2=7j, 3=30j)");

struct IdPeriode
{
    int id = 0;
    int periode = 0;
};

// `id` (any base-10 32-bit integer) and `periode` (0 to 3) of a history
// request, first occurrence of each; nothing when either is missing or invalid.
inline std::optional<IdPeriode> lire_id_periode(const QUrlQuery &requete)
{
    const std::optional<int> id = entier_decimal(requete.queryItemValue(QStringLiteral("id")));
    const std::optional<int> periode = entier_decimal(requete.queryItemValue(QStringLiteral("periode")));
    if (!id || !periode || *periode < 0 || *periode >= int(DUREES_PERIODE.size()))
        return std::nullopt;
    return IdPeriode{*id, *periode};
}
