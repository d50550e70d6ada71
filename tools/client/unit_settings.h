// A unit's settings file: what every client and the unit's service need to
// know about one zeltad, found by the unit's name.
//
// The file is CONFIG_DIR/NAME.conf, CONFIG_DIR being $ZELTA_CONFIG_DIR when
// set and non-empty, else /etc/zeltad. NAME follows the rule of a target name
// (target.h: 1 to 64 letters, digits, '_', '-', '.'). The file is a systemd
// environment file, so the unit's service reads the same file:
//
//   # pressure rig, bench 3
//   KEY=1101                 System V key of the block, decimal (default 1098)
//   PORT=1051                UDP port of the queries, 1025..65535 (default 1050)
//   HOST=localhost           where clients send queries (default localhost)
//   DEVICE=/dev/ttyUSB0      the service: the serial line
//   LISTEN=127.0.0.1         the service: the address the queries are bound to
//   ZELTAD_OPTS="-r 12 -f 4" the service: further options of zeltad
//   NAME_3="tank pressure"   channel 3's name (default "channel 3")
//   UNIT_3=bar               its unit (default V)
//   SCALE_3=2.5              engineering value = OFFSET_N + SCALE_N x volts
//   OFFSET_3=-1.25           (defaults 1 and 0)
//
// Channels are numbered 1 to 8. Lines are NAME=VALUE, blank, or comments
// starting with '#' or ';'. Space around the name and an unquoted value is
// dropped; a value wholly in double quotes may hold \" and \\, one in single
// quotes is taken as written. An empty value leaves the default. Refused,
// with "FILE:LINE: ENTRY: why": a line without '=', an unknown variable, a
// variable given twice, a bad number, a channel outside 1..8, a name or unit
// with a control character or longer than max_label_length, an unclosed
// quote, a line continued with '\'.
//
// The exporter and the MQTT bridge keep their own instance files (their
// ZELTA_EXPORTER_OPTS and MQTT_OPTS); they name units with --unit NAME and
// take key, port and the channels from here. No other variable belongs here.
//
// Nothing here prints or keeps state; load_unit and list_units read files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "client/query.h"
#include "zelta/shared_block.h"

constexpr const char default_config_dir[] = "/etc/zeltad";
constexpr const char config_dir_variable[] = "ZELTA_CONFIG_DIR";
constexpr const char unit_variable[] = "ZELTA_UNIT"; // a client's unit when none is named
constexpr const char settings_suffix[] = ".conf";
constexpr size_t max_label_length = 64; // a channel's name or unit, in bytes
constexpr size_t max_settings_bytes = 65536;

struct channel_settings {
    std::string name; // "channel N" unless set
    std::string unit = "V";
    double scale = 1.0;  // per volt
    double offset = 0.0; // in the unit
};

struct unit_settings {
    std::string name; // the unit's name ("" for settings not read from a unit's file)
    std::string path; // the file read
    key_t key = ZELTA_DEFAULT_KEY;
    int port = ZELTA_DEFAULT_PORT;
    std::string host = "localhost";
    std::string device;
    std::string listen;
    std::string zeltad_opts;
    std::array<channel_settings, ZELTA_CHANNELS> channels; // 0..7 for channels 1..8
};

// Settings with every default: channel N named "channel N".
unit_settings default_unit_settings();

// Parses text as the contents of the file path. False with the first fault
// in error ("PATH:LINE: ENTRY: why").
bool parse_unit_settings(const std::string &text, const std::string &path, unit_settings &out,
                         std::string &error);

std::string config_dir();
bool valid_unit_name(const std::string &name);
std::string unit_settings_path(const std::string &name);
// Reads and parses the file of the unit name; false with the reason (an
// invalid name, a missing or unreadable file, a wrong entry).
bool load_unit(const std::string &name, unit_settings &out, std::string &error);
// The names of the units configured in config_dir(), sorted; files whose
// name is no unit name are passed over. Empty when the directory is missing.
std::vector<std::string> list_units();

// True when channel index (0..7) has a meaning of its own: a name, unit,
// scale or offset other than default_unit_settings gives it.
bool channel_configured(const channel_settings &channel, int index);
// OFFSET + SCALE x volts.
double engineering_value(const channel_settings &channel, double mv);
// The engineering value for people: six significant digits ("0.61", "-7.5").
std::string value_text(const channel_settings &channel, double mv);
query_target unit_query_target(const unit_settings &unit, int timeout_ms);
