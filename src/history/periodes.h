#pragma once

#include <QtGlobal>
#include <array>

// Period codes of the history routes ("/mesures", "/energie"):
// 0 = 1 hour, 1 = 24 hours, 2 = 7 days, 3 = 30 days.
inline constexpr std::array<qint64, 4> DUREES_PERIODE{3600, 86400, 604800, 2592000};

// Buckets a measurement window is cut into.
inline constexpr int POINTS_CIBLE = 200;

// Seconds per bucket of a period's window: the same for every route that
// cuts the period into POINTS_CIBLE buckets.
inline constexpr int regroupement_periode(int periode)
{
    return int(DUREES_PERIODE[periode] / POINTS_CIBLE) > 1 ? int(DUREES_PERIODE[periode] / POINTS_CIBLE) : 1;
}
