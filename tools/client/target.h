// The zeltad instances a client follows on its own host, each named on the
// command line as --target NAME=KEY:PORT: a name for labels and topics, the
// System V key of its block and the UDP port of its queries.
//
// NAME is 1 to max_target_name_length letters, digits, '_', '-' or '.', so it
// can stand as it is in a Prometheus label, a JSON string, an MQTT topic level
// or a file name. KEY and PORT are read by parse_key and parse_port
// (client/key_port.h): a key from 1 to INT_MAX, decimal or 0x-hex, and a
// decimal port from 1 to 65535.
//
// parse_target returns false with the reason in error (naming the text) for
// any other text. add_target parses text and appends it to list; it also
// refuses a target whose name, key or port is already in the list: two
// targets on one key or one port would report one daemon's values under two
// names, or one daemon's values with another's health. target_query gives the
// query target of a target: 127.0.0.1 and its port, for the UDP requests.
//
// add_unit_target is --unit NAME: the target of a unit's settings file
// (client/unit_settings.h), named after the unit, with its key, its port and
// its channels' names, units and calibration. It is refused as add_target
// refuses, when the file cannot be read or is wrong, and for a unit whose
// HOST is not this host (its block cannot be read from here). A target of
// --target has the default channels ("channel N" in volts). Nothing here
// prints or keeps state; add_unit_target reads the unit's file.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "client/query.h"
#include "client/unit_settings.h"

constexpr size_t max_target_name_length = 64;
constexpr const char default_target_text[] = "zelta=1098:1050";
constexpr const char target_host[] = "127.0.0.1"; // the block is local, so is the daemon

struct daemon_target {
    std::string name;
    key_t key = 0;
    int port = 0;
    std::array<channel_settings, ZELTA_CHANNELS> channels = default_unit_settings().channels;
};

bool parse_target(const std::string &text, daemon_target &out, std::string &error);
bool add_target(std::vector<daemon_target> &list, const std::string &text, std::string &error);
bool add_unit_target(std::vector<daemon_target> &list, const std::string &name,
                     std::string &error);
// "zelta=1098:1050", the key in decimal.
std::string target_text(const daemon_target &target);
query_target target_query(const daemon_target &target, int timeout_ms);
