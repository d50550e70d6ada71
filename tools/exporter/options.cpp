#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <getopt.h>

const char exporter_usage[] =
    "usage: zelta-exporter [--listen [ADDR]:PORT] [--target NAME=KEY:PORT]... [--unit NAME]...\n"
    "                      [--timeout MS] [--stale-ms MS]\n"
    "\n"
    "Serves the values and health of the zeltad daemons on this host over HTTP:\n"
    "  /metrics           Prometheus text format\n"
    "  /api/v1/snapshot   every target as JSON\n"
    "  /                  a live page\n"
    "\n"
    "options:\n"
    "  --listen [ADDR]:PORT     where to listen (default :9110, every address);\n"
    "                           ADDR is an IPv4 address, [IPv6] or a host name\n"
    "  --target NAME=KEY:PORT   a zeltad: a name for the labels, the key of its\n"
    "                           block and its UDP port; repeat for more (default\n"
    "                           zelta=1098:1050)\n"
    "  --unit NAME              a zeltad by its unit's settings file\n"
    "                           ($ZELTA_CONFIG_DIR/NAME.conf, default /etc/zeltad):\n"
    "                           the unit's name, key, port and channels; repeatable\n"
    "  --timeout MS             how long a status request may wait (default 2000)\n"
    "  --stale-ms MS            a channel is stale when its last good reading is\n"
    "                           older (default three mean scan periods, at least 1000)\n"
    "  -h, --help               this text;  -V, --version  the version\n"
    "\n"
    "See zelta-exporter(1).\n";

namespace {

enum long_only { opt_listen = 256, opt_target, opt_unit, opt_timeout, opt_stale };

constexpr struct option long_options[] = {
    {"listen", required_argument, nullptr, opt_listen},
    {"target", required_argument, nullptr, opt_target},
    {"unit", required_argument, nullptr, opt_unit},
    {"timeout", required_argument, nullptr, opt_timeout},
    {"stale-ms", required_argument, nullptr, opt_stale},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

bool parse_ms(const char *text, long low, long high, long &value) {
    errno = 0;
    char *end = nullptr;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == 0 && value >= low && value <= high;
}

} // namespace

parse_outcome parse_exporter_options(int argc, char **argv, exporter_options &out,
                                     std::string &error) {
    exporter_options parsed;
    opterr = 0;
    optind = 0; // GNU getopt starts afresh, also after an earlier call that stopped early
    int code = 0;
    long value = 0;
    while ((code = getopt_long(argc, argv, ":hV", long_options, nullptr)) != -1) {
        switch (code) {
        case 'h':
            return parse_outcome::help;
        case 'V':
            return parse_outcome::version;
        case opt_listen:
            parsed.listen = optarg;
            break;
        case opt_target:
        case opt_unit:
            if (parsed.targets.size() == max_targets) {
                error = "at most " + std::to_string(max_targets) + " targets";
                return parse_outcome::refused;
            }
            if (!(code == opt_unit ? add_unit_target(parsed.targets, optarg, error)
                                   : add_target(parsed.targets, optarg, error))) {
                return parse_outcome::refused;
            }
            break;
        case opt_timeout:
            if (!parse_ms(optarg, 1, max_status_timeout_ms, value)) {
                error = std::string("--timeout must be 1 to ") +
                        std::to_string(max_status_timeout_ms) + " ms: " + optarg;
                return parse_outcome::refused;
            }
            parsed.timeout_ms = static_cast<int>(value);
            break;
        case opt_stale:
            if (!parse_ms(optarg, 1, 86400000, value)) {
                error = std::string("--stale-ms must be 1 to 86400000 ms: ") + optarg;
                return parse_outcome::refused;
            }
            parsed.stale_ms = static_cast<uint64_t>(value);
            break;
        case ':':
            error = std::string("missing argument: ") + argv[optind - 1];
            return parse_outcome::refused;
        default:
            error = std::string("unknown option: ") + argv[optind - 1];
            return parse_outcome::refused;
        }
    }
    if (optind < argc) {
        error = std::string("unexpected argument: ") + argv[optind];
        return parse_outcome::refused;
    }
    if (parsed.targets.empty()) {
        add_target(parsed.targets, default_target_text, error);
    }
    out = parsed;
    return parse_outcome::run;
}
