/*
 * Turns the command line into checked bridge_options. parse_options first lets check_long_names go
 * over the raw words, then takes them one by one from getopt_long into a local copy. Defaults that
 * depend on what was given, and the check of the topics, wait until the loop is over, because the
 * prefix and the targets may come in any order. The caller's options are written only on success;
 * otherwise message holds the reason, or the text to print for help and version.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <getopt.h>

#include "client/key_port.h"
#include "topics.h"

#ifndef ZELTA_VERSION
// A build that passes no version still compiles, and -V then answers "zelta-mqtt unknown".
#define ZELTA_VERSION "unknown"
#endif

namespace {

// The defaults are spelled out here, and the limits in the refusals of parse_options; neither text
// follows the constants, so a changed constant needs its text changed by hand.
constexpr const char usage_text[] =
    "usage: zelta-mqtt [OPTIONS]\n"
    "\n"
    "Publishes every scan of one or more local zeltad instances to an MQTT broker.\n"
    "\n"
    "  --broker HOST[:PORT]    the broker (default localhost:1883)\n"
    "  --prefix TOPIC          topics go below TOPIC/NAME/ (default zelta/<host name>)\n"
    "  --target NAME=KEY:PORT  a zeltad to follow: its block's key and its UDP port;\n"
    "                          repeat for more (default zelta=1098:1050)\n"
    "  --unit NAME             a zeltad by its unit's settings file\n"
    "                          ($ZELTA_CONFIG_DIR/NAME.conf, default /etc/zeltad): the\n"
    "                          unit's name, key, port and channels; repeatable\n"
    "  --qos 0|1               quality of service of every message (default 0)\n"
    "  --max-rate HZ           at most HZ scans a second for each target (default 10)\n"
    "  --password-file PATH    user name (first line) and password (second line)\n"
    "  --cafile PATH           connect with TLS; the broker's certificate must be\n"
    "                          signed by a certificate in PATH\n"
    "  --no-discovery          no Home Assistant discovery messages\n"
    "  --discovery-prefix P    discovery topics below P (default homeassistant)\n"
    "  --on-change             publish a channel only when it changed by more than its\n"
    "                          deadband, and at least every --heartbeat S (default 60)\n"
    "  --deadband [N=]V        the least change published, in the channel's unit, of\n"
    "                          channel N or of every channel (default 0)\n"
    "  --heartbeat S           with --on-change, each channel at least every S seconds\n"
    "  -h, --help              this text;  -V, --version  the version\n"
    "\n"
    "Topics below PREFIX/NAME/: scan (JSON of each published scan), channel/N (the\n"
    "reading as JSON, retained), channel/N/value (its value alone, retained), state\n"
    "(ok, silent, unplugged or down, retained), availability (online or offline:\n"
    "the bridge, retained; offline is also the last will). Exit status: 0 after\n"
    "SIGTERM, SIGINT or SIGHUP, 1 when it cannot start, 2 for a wrong command line.\n"
    "See zelta-mqtt(1).\n";

constexpr const char version_text[] = "zelta-mqtt " ZELTA_VERSION "\n";

// The codes start above every character value, so that none can equal 'h' or 'V', which
// getopt_long returns through the same int.
enum option_code {
    opt_broker = 256,
    opt_prefix,
    opt_target,
    opt_unit,
    opt_qos,
    opt_max_rate,
    opt_password_file,
    opt_cafile,
    opt_no_discovery,
    opt_discovery_prefix,
    opt_on_change,
    opt_deadband,
    opt_heartbeat,
};

// Read by both getopt_long and long_option. The row of nulls at the end is the end mark
// getopt_long needs; long_option has to step over it, since it has no name to compare.
constexpr struct option long_options[] = {
    {"broker", required_argument, nullptr, opt_broker},
    {"prefix", required_argument, nullptr, opt_prefix},
    {"target", required_argument, nullptr, opt_target},
    {"unit", required_argument, nullptr, opt_unit},
    {"qos", required_argument, nullptr, opt_qos},
    {"max-rate", required_argument, nullptr, opt_max_rate},
    {"password-file", required_argument, nullptr, opt_password_file},
    {"cafile", required_argument, nullptr, opt_cafile},
    {"no-discovery", no_argument, nullptr, opt_no_discovery},
    {"discovery-prefix", required_argument, nullptr, opt_discovery_prefix},
    {"on-change", no_argument, nullptr, opt_on_change},
    {"deadband", required_argument, nullptr, opt_deadband},
    {"heartbeat", required_argument, nullptr, opt_heartbeat},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The whole text must be one number: end == text means that nothing was read, and a character left
// at end refuses "10Hz". errno is cleared first because strtod sets it when the value is out of
// range but does not reset it. hz is written even when the result is false.
bool parse_rate(const char *text, double &hz) {
    errno = 0;
    char *end = nullptr;
    hz = std::strtod(text, &end);
    return errno == 0 && end != text && *end == 0 && std::isfinite(hz) && hz > 0 &&
           hz <= max_max_rate_hz;
}

// Reads like parse_rate but leaves the range to the caller. isfinite is needed here because strtod
// accepts "inf" and "nan", and a NaN would pass a test such as value < 0.
bool parse_number(const char *text, double &value) {
    errno = 0;
    char *end = nullptr;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == 0 && std::isfinite(value);
}

// "V" for every channel, "N=V" for channel N (1..8); V at least 0.
bool parse_deadband(const std::string &text, double (&deadband)[ZELTA_CHANNELS]) {
    const size_t equals = text.find('=');
    int first = 0;
    int last = ZELTA_CHANNELS - 1;
    if (equals != std::string::npos) {
        const std::string channel = text.substr(0, equals);
        // Exactly one digit may stand before the '=', so both "=1" and "12=1" are refused.
        if (channel.size() != 1 || channel[0] < '1' || channel[0] > '8') {
            return false;
        }
        // "3=0.5" gives first = last = 2, so the loop below sets that one channel.
        first = last = channel[0] - '1';
    }
    double value = 0;
    const std::string number = equals == std::string::npos ? text : text.substr(equals + 1);
    if (!parse_number(number.c_str(), value) || value < 0) {
        return false;
    }
    // Nothing is stored before the whole text has been accepted. A later option overwrites an
    // earlier one: "0.5" and then "3=0.1" leaves channel 3 at 0.1 and the others at 0.5, while the
    // other order puts every channel at 0.5.
    for (int i = first; i <= last; ++i) {
        deadband[i] = value;
    }
    return true;
}

parse_result refuse(std::string &message, const std::string &why) {
    message = why;
    return parse_result::error;
}

// Every target's topics, once all options are in.
parse_result check_topics(const bridge_options &options, std::string &message) {
    if (!check_topic_part(options.prefix, "the prefix", message)) {
        return parse_result::error;
    }
    // With --no-discovery the discovery prefix is not checked.
    if (options.discovery &&
        !check_topic_part(options.discovery_prefix, "the discovery prefix", message)) {
        return parse_result::error;
    }
    for (const daemon_target &target : options.targets) {
        // topics_fit gets the complete topics, made of prefix and name together, so this cannot be
        // done while the options are still being read.
        if (!check_topic_part(target.name, "the target name", message) ||
            !topics_fit(make_topics(options.prefix, target.name), message)) {
            return parse_result::error;
        }
    }
    return parse_result::ok;
}

// Compares the full name, where getopt_long would also take an unambiguous beginning of it. The
// result points into the table above; null means there is no such option.
const struct option *long_option(const std::string &name) {
    for (const struct option &o : long_options) {
        if (o.name != nullptr && name == o.name) {
            return &o;
        }
    }
    return nullptr;
}

// getopt_long would take "--password SECRET" for --password-file and then
// name SECRET in its error: only options written out in full are taken.
bool check_long_names(int argc, char **argv, std::string &message) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            return true;
        }
        // Short options and stray words are left for getopt_long to judge.
        if (word.rfind("--", 0) != 0) {
            continue;
        }
        const size_t equals = word.find('=');
        // The name ends before the '=': in "--qos=1" it stands at 5, and substr(2, 3) gives "qos".
        // Without one, npos takes all the rest.
        const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
        const struct option *o = long_option(name);
        if (o == nullptr) {
            message = "unknown option --" + name;
            // The message repeats only the name, so what follows the '=' in "--password=X" is not
            // printed.
            if (name.find("pass") != std::string::npos || name.find("user") != std::string::npos) {
                message += ": the user name and password come from --password-file PATH, "
                           "never from the command line";
            }
            return false;
        }
        if (o->has_arg == required_argument && equals == std::string::npos) {
            ++i; // its value, whatever it looks like
        }
    }
    return true;
}

} // namespace

// Takes HOST, HOST:PORT, [ADDRESS] and [ADDRESS]:PORT: "[::1]:8883" gives "::1" and 8883, and
// "[::1]" gives the default port. host and port are written only when the whole text is accepted,
// so a false leaves the caller's values as they were.
bool parse_broker(const std::string &text, std::string &host, int &port) {
    std::string host_part = text;
    std::string port_part;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host_part = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        // Only a colon may follow the bracket, and a colon must bring a port: "[::1]8883" and
        // "[::1]:" are both refused.
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        port_part = rest.empty() ? "" : rest.substr(1);
        if (!rest.empty() && port_part.empty()) {
            return false;
        }
    } else {
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            if (text.find(':', colon + 1) != std::string::npos) {
                return false; // an IPv6 address without brackets
            }
            host_part = text.substr(0, colon);
            port_part = text.substr(colon + 1);
            if (port_part.empty()) {
                return false;
            }
        }
    }
    int parsed_port = default_broker_port;
    // An empty host is caught here for both forms, as in ":1883" or "[]". An empty port_part can
    // only mean that no colon was given, since a colon with nothing behind it was refused above;
    // parsed_port then keeps the default.
    if (host_part.empty() || (!port_part.empty() && !parse_port(port_part, parsed_port))) {
        return false;
    }
    host = host_part;
    port = parsed_port;
    return true;
}

int64_t publish_period_ms(double max_rate_hz) {
    // Rounds to the nearest millisecond: 10 Hz gives 100, 15 Hz gives 67. The rate must be above
    // 0, which parse_rate sees to for the command line.
    const double period_ms = std::round(1000.0 / max_rate_hz);
    // A rate above 2000 would round to a period of 0; 1 ms is the least returned.
    return period_ms < 1.0 ? 1 : static_cast<int64_t>(period_ms);
}

parse_result parse_options(int argc, char **argv, bridge_options &out, std::string &message) {
    bridge_options parsed;
    // Kept apart from the text itself, so that an empty --prefix goes to check_topics as it was
    // given instead of being replaced by the default.
    bool prefix_given = false;
    if (!check_long_names(argc, argv, message)) {
        return parse_result::error;
    }
    // Keeps getopt_long from printing errors of its own; the caller prints message instead.
    opterr = 0;
    optind = 0; // 0, not 1: glibc then also forgets a half-read cluster of letters
    int code = 0;
    // The '+' makes getopt_long stop at the first word that is no option, instead of moving such
    // words to the end; the optind test after the loop then finds it.
    while ((code = getopt_long(argc, argv, "+hV", long_options, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (code) {
        // Answered as soon as it is reached, so a wrong value further on does not matter, but one
        // before it is reported first. An unknown long name has already been refused by then, even
        // when it follows --help.
        case 'h':
            message = usage_text;
            return parse_result::exit;
        case 'V':
            message = version_text;
            return parse_result::exit;
        case opt_broker:
            if (!parse_broker(value, parsed.broker_host, parsed.broker_port)) {
                return refuse(message, "--broker must be HOST or HOST:PORT with a port from 1 "
                                       "to 65535 ([ADDRESS]:PORT for IPv6): " +
                                           value);
            }
            break;
        case opt_prefix:
            parsed.prefix = value;
            prefix_given = true;
            break;
        case opt_target:
            // Each --target or --unit is another call on the same list, while for single values
            // such as --qos the last one given counts.
            if (!add_target(parsed.targets, value, message)) {
                return parse_result::error;
            }
            break;
        case opt_unit:
            if (!add_unit_target(parsed.targets, value, message)) {
                return parse_result::error;
            }
            break;
        case opt_qos:
            if (value != "0" && value != "1") {
                return refuse(message, "--qos must be 0 or 1: " + value);
            }
            parsed.qos = value == "1" ? 1 : 0;
            break;
        case opt_max_rate:
            if (!parse_rate(optarg, parsed.max_rate_hz)) {
                return refuse(message, "--max-rate must be a number of scans a second above 0 "
                                       "and at most 1000: " +
                                           value);
            }
            break;
        case opt_password_file:
        case opt_cafile:
            // Empty is how the settings say "not given": let through, an empty --cafile would mean
            // a connection without TLS, and an empty --password-file one without a login.
            if (value.empty()) {
                return refuse(message,
                              std::string(code == opt_cafile ? "--cafile" : "--password-file") +
                                  " needs a path");
            }
            (code == opt_cafile ? parsed.cafile : parsed.password_file) = value;
            break;
        case opt_no_discovery:
            parsed.discovery = false;
            break;
        case opt_discovery_prefix:
            parsed.discovery_prefix = value;
            break;
        case opt_on_change:
            parsed.on_change = true;
            break;
        case opt_deadband:
            if (!parse_deadband(value, parsed.deadband)) {
                return refuse(message, "--deadband must be V or N=V, with N a channel from 1 to "
                                       "8 and V a number of at least 0: " +
                                           value);
            }
            break;
        case opt_heartbeat:
            // optarg cannot be null here, because the table marks this option as
            // required_argument.
            if (!parse_number(optarg, parsed.heartbeat_s) || parsed.heartbeat_s <= 0 ||
                parsed.heartbeat_s > max_heartbeat_s) {
                return refuse(message, "--heartbeat must be a number of seconds above 0 and at "
                                       "most 86400: " +
                                           value);
            }
            break;
        // What ends here is an unknown letter, a missing value, or a value given to an option that
        // takes none, as in "--on-change=1".
        default:
            return refuse(message,
                          std::string("unknown option or missing argument: ") + argv[optind - 1]);
        }
    }
    if (optind < argc) {
        return refuse(message,
                      std::string("no arguments are taken, only options: ") + argv[optind]);
    }
    // The default target is added only when neither --target nor --unit has put one in the list.
    if (parsed.targets.empty()) {
        add_target(parsed.targets, default_target_text, message);
    }
    if (!prefix_given) {
        parsed.prefix = default_prefix();
    }
    // Runs after the defaults are filled in, so that a prefix made by default_prefix has to pass
    // the same checks as one typed by the user.
    if (check_topics(parsed, message) != parse_result::ok) {
        return parse_result::error;
    }
    out = parsed;
    return parse_result::ok;
}
