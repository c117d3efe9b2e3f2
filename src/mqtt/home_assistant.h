#pragma once

#include "mqtt/decouverte.h"
#include "resultat.h"

class SalleMqtt;

// Home Assistant on the MQTT room: the discovery configs published retained
// from the room's own reads, and, when turned on, the circuit commands.

// What the environment says beside the link's settings:
// TIDEWELL_MQTT_DISCOVERY_PREFIX (default "homeassistant": topic levels, none
// empty, no wildcard, not starting with "$") and TIDEWELL_MQTT_COMMANDS ("1":
// on; unset, empty or "0": off). The boat's id is the Signal K vessel's
// (configurer_signalk first); the prefix is the link's, set by brancher. The
// reason, naming the variable, when a value is refused.
Resultat<ReglagesDecouverte> lire_reglages_home_assistant();

// Publishes the discovery configs as the room reads families, elements and
// alarm events, and clears those of what leaves; with commands on,
// subscribes to "<prefix>/circuit/+/set". Logs once whether commands are on.
// To call before the room starts, so that no read goes by unseen.
void brancher_home_assistant(SalleMqtt &salle, ReglagesDecouverte reglages);
