#pragma once

// The build's stamp, logged at start.
inline constexpr const char *VERSION_TIDEWELL = "261015_080418";
// The project's version as semver ("2.0.0"), from CMake: what the Signal K
// discovery names, since its clients compare it as such.
inline constexpr const char *VERSION_SEMVER = TIDEWELL_VERSION_SEMVER;
