// zelta-mqtt's command line.
//
//   --broker HOST[:PORT]   the broker (default localhost:1883); an IPv6
//                          address goes in brackets: [::1]:1883
//   --prefix TOPIC         topics go below TOPIC/NAME/ (default zelta/<host>)
//   --target NAME=KEY:PORT a zeltad to follow, repeatable (default zelta=1098:1050)
//   --qos 0|1              of every message, the will included (default 0)
//   --max-rate HZ          scans published per second per target, at most
//                          (default 10; every scan when zeltad scans slower)
//   --password-file PATH   user name and password for the broker (password_file.h)
//   --cafile PATH          TLS, the broker's certificate checked against PATH
//   --no-discovery         no Home Assistant discovery messages (discovery.h)
//   --discovery-prefix P   their topics go below P (default homeassistant)
//   --on-change            a channel goes out only when it moved by more than
//                          its deadband, or after --heartbeat S without (60)
//   --deadband [N=]V       the least change published, in the channel's
//                          unit: of channel N, or of every channel (default 0)
//   -h, --help; -V, --version
//
// parse_options fills out and returns parse_ok, parse_exit after --help or
// --version (their text is in message, for standard output), or parse_error
// with the reason in message. It reads no file: the password file and the CA
// file are named here and read at start-up. Nothing here prints.
#pragma once

#include <string>
#include <vector>

#include "client/target.h"
#include "zelta/shared_block.h"

constexpr int default_broker_port = 1883;
constexpr double default_max_rate_hz = 10.0;
constexpr double max_max_rate_hz = 1000.0;
constexpr double default_heartbeat_s = 60.0;
constexpr double max_heartbeat_s = 86400.0;

struct bridge_options {
    std::string broker_host = "localhost";
    int broker_port = default_broker_port;
    std::string prefix; // filled with default_prefix() when not given
    std::vector<daemon_target> targets;
    int qos = 0;
    double max_rate_hz = default_max_rate_hz;
    std::string password_file;
    std::string cafile;
    bool discovery = true;
    std::string discovery_prefix = "homeassistant";
    bool on_change = false;
    double deadband[ZELTA_CHANNELS] = {}; // in each channel's unit
    double heartbeat_s = default_heartbeat_s;
};

enum class parse_result { ok, exit, error };

parse_result parse_options(int argc, char **argv, bridge_options &out, std::string &message);
// HOST[:PORT], [IPv6]:PORT; false for an empty host or a port outside 1..65535.
bool parse_broker(const std::string &text, std::string &host, int &port);
// The shortest time between two published scans of one target, in ms.
int64_t publish_period_ms(double max_rate_hz);
