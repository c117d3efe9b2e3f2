#pragma once

// The build's version: logged at start and named by the Signal K discovery.
inline constexpr const char *VERSION_TIDEWELL = "261015_080418";
