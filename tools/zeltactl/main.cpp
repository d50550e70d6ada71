// zeltactl: command-line client of zeltad. It reads and stops the daemon
// through the shared block and asks it questions over UDP.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

#include "client/key_port.h"
#include "commands.h"

namespace {

constexpr const char version_text[] = "zeltactl " ZELTA_VERSION "\n";

// The defaults in this text (key 1098, port 1050, 2000 ms, 10 s) are plain words, not taken from
// the constants, so a changed default has to be changed here too.
constexpr const char usage_text[] =
    "usage: zeltactl COMMAND [OPTIONS]\n"
    "\n"
    "Reads and stops a running zeltad through its shared block, or asks it over UDP.\n"
    "\n"
    "A unit is named by NAME, --unit NAME or $ZELTA_UNIT: its settings file\n"
    "$ZELTA_CONFIG_DIR/NAME.conf (default /etc/zeltad/NAME.conf) gives the key, the\n"
    "port, the host and the channels' names, units and calibration; -k, -H and -p\n"
    "win over it.\n"
    "\n"
    "commands:\n"
    "  show [NAME] [-k KEY] [-H HOST] [-p PORT] [--timeout MS] [--stale-ms MS] [--json]\n"
    "                              one snapshot of the block: attach state, running,\n"
    "                              scan_count, filtered and raw mV, and from zeltad's\n"
    "                              status its state and each channel's age (stale ones\n"
    "                              marked, inactive ones shown as -)\n"
    "  status [NAME] [-H HOST] [-p PORT] [--timeout MS] [--stale-ms MS] [--json]\n"
    "                              zeltad's health: state, counters, each channel's age\n"
    "  watch [NAME] [-k KEY] [-H HOST] [-p PORT] [--timeout MS] [--stale-ms MS]\n"
    "                              live view redrawn on every scan; q or Ctrl-C quits, and\n"
    "                              so does the end of zeltad; one line per scan when\n"
    "                              stdout is not a terminal (scan_count, 8 filtered mV,\n"
    "                              then N=VALUE UNIT for each channel the unit configures)\n"
    "  record [NAME] [-k KEY] [-H HOST] [-p PORT] [--timeout MS] [--count N] [--seconds S]\n"
    "         [-o FILE [--rotate hourly|daily|PERIOD|SIZE]] [--raw]\n"
    "                              one CSV row per new scan after a comment block (unit,\n"
    "                              key, channels, resolution, filter) and a header row:\n"
    "                              UTC time, monotonic seconds, per channel mV and\n"
    "                              engineering value (--raw: of the raw readings), state,\n"
    "                              ages; -o writes a new file (never truncates one),\n"
    "                              --rotate starts the next at each boundary or size;\n"
    "                              status 1 when zeltad stops or is not running\n"
    "  stop [NAME] [-k KEY] [-p PORT] [--wait] [--timeout S]\n"
    "                              write 0 into running; with --wait, return once zeltad\n"
    "                              itself has ended (default time-out 10 s)\n"
    "  remove [NAME] [-k KEY] [--force]   remove the shared block (it outlives zeltad); refused\n"
    "                              while a zeltad runs on it, unless --force\n"
    "  query [NAME] [-H HOST] [-p PORT] [--timeout MS] REQUEST\n"
    "                              send REQUEST over UDP and print the reply; REQUEST is\n"
    "                              version, params, param N, current, or all (the\n"
    "                              channel table with the current values)\n"
    "  units [--timeout MS] [--json]\n"
    "                              the configured units, each with its key, port and\n"
    "                              state; --json: one array of {unit, key, port, host,\n"
    "                              device, state}\n"
    "  adapter DEVICE [NAME]       what is known of the serial port DEVICE: driver, USB\n"
    "                              vendor, product and serial number, latency timer,\n"
    "                              low latency, who holds it; with NAME, the udev rule\n"
    "                              that names it /dev/zelta/NAME\n"
    "\n"
    "options:\n"
    "  --unit NAME         the unit, as NAME (default $ZELTA_UNIT)\n"
    "  -k, --key KEY       System V key of the block, decimal or 0x-hex (default 1098)\n"
    "  -H, --host HOST     host of zeltad's UDP port (default localhost)\n"
    "  -p, --port PORT     UDP port of zeltad (default 1050)\n"
    "  --timeout MS        how long to wait for each reply (default 2000 ms);\n"
    "                      for stop --wait: how long to wait for the end, in seconds\n"
    "  --stale-ms MS       a channel is stale when its last good reading is older\n"
    "                      (default: three mean scan periods, at least 1000 ms)\n"
    "  -h, --help          this text;  -V, --version  the version\n"
    "\n"
    "Exit status: 0 on success, 1 when the block or the daemon cannot be reached, a\n"
    "wait times out, remove is refused or a record ends because zeltad stopped, 2\n"
    "for a wrong command line. See zeltactl(1).\n";

// The values start at 256, above every option letter, so a code from getopt_long tells by its size
// alone whether the option has a letter.
enum long_only {
    opt_json = 256,
    opt_count,
    opt_seconds,
    opt_wait,
    opt_timeout,
    opt_stale,
    opt_force,
    opt_rotate,
    opt_raw,
};

// The last field is what getopt_long returns. An option that also has a letter returns that
// letter, so -p and --port reach the same case in parse_options. The all-zero entry ends the table
// for getopt_long, which is given no length.
constexpr struct option long_options[] = {
    {"unit", required_argument, nullptr, 'u'},
    {"key", required_argument, nullptr, 'k'},
    {"host", required_argument, nullptr, 'H'},
    {"port", required_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"json", no_argument, nullptr, opt_json},
    {"count", required_argument, nullptr, opt_count},
    {"seconds", required_argument, nullptr, opt_seconds},
    {"wait", no_argument, nullptr, opt_wait},
    {"timeout", required_argument, nullptr, opt_timeout},
    {"stale-ms", required_argument, nullptr, opt_stale},
    {"force", no_argument, nullptr, opt_force},
    {"output", required_argument, nullptr, 'o'},
    {"rotate", required_argument, nullptr, opt_rotate},
    {"raw", no_argument, nullptr, opt_raw},
    {nullptr, 0, nullptr, 0},
};

// run is also the command's identity: the parsing functions compare it with run_stop, run_query
// and others to pick special rules. options is a list of words separated by single spaces, which
// takes_option relies on.
struct command_entry {
    const char *name;
    int (*run)(const command_line &);
    const char *options; // the option letters it takes, long-only ones by name
};

// Long-only options are listed by their name, letters as themselves.
constexpr command_entry commands[] = {
    {"show", run_show, "u k H p timeout stale-ms json"},
    {"status", run_status, "u H p timeout stale-ms json"},
    {"watch", run_watch, "u k H p timeout stale-ms"},
    {"record", run_record, "u k H p timeout count seconds o rotate raw"},
    {"stop", run_stop, "u k p wait timeout"},
    {"remove", run_remove, "u k force"},
    {"query", run_query, "u H p timeout"},
    {"units", run_units, "timeout json"},
    {"adapter", run_adapter, ""},
};

// format goes to fprintf with one string argument, so it must hold exactly one %s. A message
// without a detail is passed as the detail of a bare "%s". The return value is the exit status, so
// callers can return the call itself.
int usage_error(const char *format, const char *detail) {
    std::fprintf(stderr, "zeltactl: ");
    std::fprintf(stderr, format, detail);
    std::fprintf(stderr, "\nTry 'zeltactl --help'.\n");
    return status_usage;
}

// errno is cleared first because strtol reports overflow through it and leaves it alone on
// success. Empty text fails on end == text, and "12x" fails because parsing stops at the x. value
// is written even when the result is false, so callers must not use it then.
bool parse_long(const char *text, int base, long low, long high, long &value) {
    errno = 0;
    char *end = nullptr;
    value = std::strtol(text, &end, base);
    return errno == 0 && end != text && *end == 0 && value >= low && value <= high;
}

// Zero passes here, and a caller that needs more has to test for it. The range test also refuses
// what strtod accepts as words: "inf" is above 1e6, and "nan" fails both comparisons.
bool parse_seconds(const char *text, double &seconds) {
    errno = 0;
    char *end = nullptr;
    seconds = std::strtod(text, &end);
    return errno == 0 && end != text && *end == 0 && seconds >= 0 && seconds <= 1e6;
}

// The name of a long-only option, nullptr for one that has a letter.
const char *long_only_name(int code) {
    for (const struct option &o : long_options) {
        // The test on code keeps out options with a letter: 'u' has the long name unit, but the
        // command table lists it as u.
        if (o.name != nullptr && o.val == code && code >= opt_json) {
            return o.name;
        }
    }
    return nullptr;
}

bool takes_option(const command_entry &command, int code) {
    const char *name = long_only_name(code);
    // The spaces at both ends let the search match whole words only: " o " is found in record's
    // list, but not inside "count" or "timeout". For adapter the string is just two spaces, so no
    // option matches.
    const std::string allowed = std::string(" ") + command.options + " ";
    if (name != nullptr) {
        return allowed.find(std::string(" ") + name + " ") != std::string::npos;
    }
    return allowed.find(std::string(" ") + static_cast<char>(code) + " ") != std::string::npos;
}

// The option as given: "-p" or "--port".
std::string option_as_given(int code, int long_index) {
    // An index of 0 or more means getopt_long matched a long option; -1 means a letter was used.
    if (long_index >= 0) {
        return std::string("--") + long_options[long_index].name;
    }
    return std::string("-") + static_cast<char>(code);
}

// Which of key, host and port the command line gave: they win over a unit's file.
struct given_options {
    // Flags are needed because the values cannot tell: with -p 1050 the port equals the default,
    // yet it must still win over a unit file that says 1060.
    bool key = false;
    bool host = false;
    bool port = false;
};

// Options valid for the command; 0 when all were taken, else the exit status.
int parse_options(const command_entry &command, int argc, char **argv, command_line &line,
                  given_options &explicit_options) {
    const char *timeout_text = nullptr;
    // Silences getopt_long's own messages, since usage_error prints one in this program's form.
    opterr = 0;
    optind = 2; // past the command word
    int code = 0;
    int long_index = -1;
    // With no leading + in the letters, glibc's getopt_long moves other words behind the options
    // unless POSIXLY_CORRECT is set, so NAME may stand before or after them. There is no u among
    // the letters: the unit is given as --unit or as a plain word.
    while ((code = getopt_long(argc, argv, "k:H:p:o:hV", long_options, &long_index)) != -1) {
        const std::string given = option_as_given(code, long_index);
        // getopt_long does not touch the index for a letter option. Without this reset, in "--json
        // -k 5" the -k would be reported as --json.
        long_index = -1;
        if (code == '?' || code == ':') {
            return usage_error("unknown option or missing argument: %s", argv[optind - 1]);
        }
        if (code == 'h' || code == 'V') {
            std::fputs(code == 'h' ? usage_text : version_text, stdout);
            // -1 is no exit status: it tells main that the text was printed and the run ends with
            // success. This is tested before takes_option because no command lists h or V.
            return -1;
        }
        if (!takes_option(command, code)) {
            const std::string message = "option " + given + " does not apply to " + command.name;
            return usage_error("%s", message.c_str());
        }
        long value = 0;
        switch (code) {
        case 'u':
            // Only the name is kept here, and a repeated --unit replaces the earlier one. The
            // settings are loaded in apply_unit, once all options are known, so the order of
            // --unit and -k does not matter.
            line.unit_name = optarg;
            break;
        case 'k':
            if (!parse_key(optarg, line.key)) {
                return usage_error("key must be a number above 0: %s", optarg);
            }
            explicit_options.key = true;
            break;
        case 'H':
            // The pointer goes into argv, which lasts as long as the process.
            line.target.host = optarg;
            explicit_options.host = true;
            break;
        case 'p':
            if (!parse_port(optarg, line.target.port)) {
                return usage_error("port must be 1 to 65535: %s", optarg);
            }
            explicit_options.port = true;
            break;
        case opt_json:
            line.json = true;
            break;
        case opt_count:
            // Zero is refused because a count of 0 stands for no limit in command_line.
            if (!parse_long(optarg, 10, 1, LONG_MAX, line.count)) {
                return usage_error("--count must be a number above 0: %s", optarg);
            }
            break;
        case opt_seconds:
            // parse_seconds lets 0 through for stop's time-out, but here 0 would mean no limit.
            if (!parse_seconds(optarg, line.seconds) || line.seconds <= 0) {
                return usage_error("--seconds must be a number of seconds above 0: %s", optarg);
            }
            break;
        case opt_wait:
            line.wait = true;
            break;
        case 'o':
            line.output = optarg;
            break;
        case opt_rotate:
            if (!parse_rotate(optarg, line.rotate)) {
                return usage_error("--rotate takes hourly, daily, a period (30s, 15min, 6h) or a "
                                   "size (500000, 64k, 100M, 2G): %s",
                                   optarg);
            }
            break;
        case opt_raw:
            line.raw = true;
            break;
        case opt_force:
            line.force = true;
            break;
        case opt_stale:
            // Zero is refused, as stale_ms 0 selects the default of three mean scan periods.
            if (!parse_long(optarg, 10, 1, LONG_MAX, value)) {
                return usage_error("--stale-ms must be a number of milliseconds above 0: %s",
                                   optarg);
            }
            line.stale_ms = static_cast<uint64_t>(value);
            break;
        case opt_timeout:
            // Kept as text until the loop is done, so when the option is repeated only the last
            // value is parsed and checked.
            timeout_text = optarg;
            break;
        default:
            return usage_error("unexpected option %s", argv[optind - 1]);
        }
    }
    // Checked after the loop, because -o may come later on the command line than --rotate.
    if (line.rotate.kind != rotate_kind::none && line.output == nullptr) {
        return usage_error("%s", "--rotate needs -o FILE: the files are named after it");
    }
    if (timeout_text != nullptr) {
        // Seconds for stop, milliseconds for query.
        long timeout_ms = 0;
        // The same text lands in different fields: "--timeout 5" is 5 s in stop_timeout_s for
        // stop, but 5 ms in target.timeout_ms for the other commands that take it. Stop also
        // accepts 0 and fractions, while the others need a whole number from 1 to INT_MAX, which
        // makes the cast to int lossless.
        if (command.run == run_stop) {
            if (!parse_seconds(timeout_text, line.stop_timeout_s)) {
                return usage_error("--timeout must be a number of seconds: %s", timeout_text);
            }
        } else if (parse_long(timeout_text, 10, 1, INT_MAX, timeout_ms)) {
            line.target.timeout_ms = static_cast<int>(timeout_ms);
        } else {
            return usage_error("--timeout must be a number of milliseconds above 0: %s",
                               timeout_text);
        }
    }
    return 0;
}

// adapter's words: the device, and the name a udev rule is to give it.
int parse_adapter_operands(int count, char **words, command_line &line) {
    if (count == 0) {
        return usage_error("%s", "adapter needs a DEVICE");
    }
    if (count > 2) {
        return usage_error("unexpected argument: %s", words[2]);
    }
    line.device = words[0];
    // A missing name stays nullptr. This NAME is never put into unit_name, so adapter loads no
    // unit settings.
    line.name = count == 2 ? words[1] : nullptr;
    return 0;
}

// These words are reserved as the first operand of query: "query all" is a request even if a unit
// is called all. Such a unit can still be reached with "query --unit all current".
bool is_request(const char *word) {
    for (const char *request : {"version", "params", "param", "current", "all"}) {
        if (std::strcmp(word, request) == 0) {
            return true;
        }
    }
    return false;
}

// The words after the options: the unit's name, if any, then the request of
// query; a first word of query that is a request is the request.
int parse_operands(const command_entry &command, int count, char **words, command_line &line) {
    if (command.run == run_adapter) {
        return parse_adapter_operands(count, words, line);
    }
    const bool query = command.run == run_query;
    // For query the first word decides: "query current" names no unit, while in "query dryer
    // current" dryer is the unit and current the request. In "query dryer" alone the word is taken
    // as the unit, and the error is then that a request is needed.
    const bool named = count > 0 && command.run != run_units && (!query || !is_request(words[0]));
    if (named) {
        // Refused even when both names are equal. A name from $ZELTA_UNIT does not count here,
        // since apply_unit looks at it only later.
        if (!line.unit_name.empty()) {
            return usage_error("the unit is named twice: %s", words[0]);
        }
        line.unit_name = words[0];
        // Dropping the name makes words[0] the request, or the first surplus word, for the checks
        // below.
        --count;
        ++words;
    }
    if (!query) {
        return count == 0 ? 0 : usage_error("unexpected argument: %s", words[0]);
    }
    if (count == 0) {
        return usage_error("%s", "query needs a request: version, params, param N, current or all");
    }
    const std::string request = words[0];
    const bool takes_position = request == "param";
    // This can fail only after a unit name was taken off, as in "query dryer foo"; without one,
    // words[0] has already been recognised as a request.
    if (!is_request(words[0])) {
        return usage_error("unknown request: %s (version, params, param N, current, all)",
                           words[0]);
    }
    if (takes_position) {
        long position = 0;
        // The count is tested first, so words[1] is read only when it is there. Positions start at
        // 1, which leaves 0 in line.position for requests without one.
        if (count < 2 || !parse_long(words[1], 10, 1, ZELTA_CHANNELS, position)) {
            return usage_error("%s", "param needs a channel position from 1 to 8");
        }
        line.position = static_cast<int>(position);
    }
    // param uses two words and the others one: "param 3 x" is refused at x, and so is "all x".
    if (count > (takes_position ? 2 : 1)) {
        return usage_error("unexpected argument: %s", words[takes_position ? 2 : 1]);
    }
    // Points into argv rather than at the local string, which is gone after the return.
    line.request = words[0];
    return 0;
}

// The unit's settings, when one is named (or $ZELTA_UNIT names one): its key,
// host and port unless the command line gave them. 0, or the exit status.
int apply_unit(const command_entry &command, const given_options &given, command_line &line) {
    const char *from_environment = std::getenv(unit_variable);
    const bool takes_unit = command.run != run_units && command.run != run_adapter;
    // The environment is the weakest source, used only when neither --unit nor a NAME was given.
    // units and adapter ignore it, so a variable set for the other commands does not make them
    // load a unit. A variable that is set but empty leaves the name empty and the defaults in
    // place.
    if (line.unit_name.empty() && takes_unit && from_environment != nullptr) {
        line.unit_name = from_environment;
    }
    if (line.unit_name.empty()) {
        return 0;
    }
    std::string error;
    // A unit that cannot be loaded gives status 1 rather than 2 and ends the run before the
    // command starts, even if key, host and port were all given.
    if (!load_unit(line.unit_name, line.unit, error)) {
        report(error);
        return status_failed;
    }
    if (!given.key) {
        line.key = line.unit.key;
    }
    if (!given.port) {
        line.target.port = line.unit.port;
    }
    if (!given.host) {
        // host now points into the string inside line.unit, so that string must stay unchanged
        // while the command runs.
        line.target.host = line.unit.host.c_str(); // line is not copied from here on
    }
    return 0;
}

// Names must match in full, unlike long options, which getopt_long also accepts in unambiguous
// short forms such as --sec. The result points into the constant table and needs no release;
// nullptr means the word is no command.
const command_entry *find_command(const char *name) {
    for (const command_entry &command : commands) {
        if (std::strcmp(command.name, name) == 0) {
            return &command;
        }
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    // A missing command is an error, so the usage text goes to stderr with status 2, while a
    // request for help prints it on stdout with status 0.
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return status_usage;
    }
    const char *word = argv[1];
    // Tested before the lookup because these words are not in the command table. Help after a
    // command word is handled by parse_options.
    if (std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0 ||
        std::strcmp(word, "help") == 0) {
        std::fputs(usage_text, stdout);
        return status_ok;
    }
    if (std::strcmp(word, "-V") == 0 || std::strcmp(word, "--version") == 0) {
        std::fputs(version_text, stdout);
        return status_ok;
    }
    const command_entry *command = find_command(word);
    if (command == nullptr) {
        return usage_error("unknown command: %s", word);
    }
    command_line line;
    line.command = command->name;
    given_options given;
    // The three steps depend on this order: parse_options leaves optind at the first operand,
    // parse_operands may add the unit's name, and apply_unit needs that name and the flags in
    // given to fill only what the command line left open.
    int status = parse_options(*command, argc, argv, line, given);
    if (status != 0) {
        // A negative status means help or version was printed, so the command itself is not run.
        return status < 0 ? status_ok : status;
    }
    status = parse_operands(*command, argc - optind, argv + optind, line);
    if (status == 0) {
        status = apply_unit(*command, given, line);
    }
    if (status != 0) {
        return status;
    }
    // line is handed over by reference and outlives the call, so the pointers it holds into argv
    // and into its own settings stay valid for the whole command.
    return command->run(line);
}
