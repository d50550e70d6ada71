#include "options.h"

#include <getopt.h>

#include "adapter.h"
#include "text.h"
#include "timing_text.h"

namespace {

constexpr int max_conversion_percent = 1000;

enum option_id {
    opt_channel = 256,
    opt_seed,
    opt_scaled,
    opt_conversion,
    opt_conversion_ms,
    opt_delay,
    opt_queue,
    opt_instant,
    opt_late_margin,
    opt_fault,
    opt_control,
    opt_link,
    opt_log,
    opt_modem_log,
    opt_adapter_latency,
    opt_background,
};

constexpr option long_options[] = {
    {"channel", required_argument, nullptr, opt_channel},
    {"seed", required_argument, nullptr, opt_seed},
    {"scaled", no_argument, nullptr, opt_scaled},
    {"conversion-percent", required_argument, nullptr, opt_conversion},
    {"conversion-ms", required_argument, nullptr, opt_conversion_ms},
    {"delay", required_argument, nullptr, opt_delay},
    {"queue", no_argument, nullptr, opt_queue},
    {"instant", no_argument, nullptr, opt_instant},
    {"late-margin-ms", required_argument, nullptr, opt_late_margin},
    {"fault", required_argument, nullptr, opt_fault},
    {"control", required_argument, nullptr, opt_control},
    {"link", required_argument, nullptr, opt_link},
    {"log", required_argument, nullptr, opt_log},
    {"modem-log", required_argument, nullptr, opt_modem_log},
    {"adapter-latency", required_argument, nullptr, opt_adapter_latency},
    {"background", no_argument, nullptr, opt_background},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Channels named on the command line replace the demo set as a whole.
struct parse_state {
    bool channel_given = false;
};

std::string take_channel(const char *text, sim_options &options, parse_state &state) {
    if (!state.channel_given) {
        options.signals.fill(signal_spec{});
        state.channel_given = true;
    }
    int channel = 0;
    signal_spec signal;
    std::string error;
    if (!parse_channel_signal(text, channel, signal, error)) {
        return "--channel " + std::string(text) + ": " + error;
    }
    options.signals[static_cast<std::size_t>(channel)] = signal;
    return {};
}

std::string take_delay(const char *text, sim_options &options) {
    int index = 0;
    int delay_ms = 0;
    std::string error;
    if (!parse_channel_delay(text, off_allowed::no, index, delay_ms, error)) {
        return "--delay " + std::string(text) + ": " + error;
    }
    options.timing.delay_ms[static_cast<std::size_t>(index)] = delay_ms;
    return {};
}

std::string take_int(const char *name, const char *text, long long low, long long high,
                     long long &out) {
    if (!parse_integer(text, low, high, out)) {
        return std::string(name) + " needs a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not '" + text + "'";
    }
    return {};
}

std::string take_path(const char *name, const char *text, std::string &out) {
    if (text[0] == 0) {
        return std::string(name) + " needs a path";
    }
    out = text;
    return {};
}

std::string take_option(int id, const char *argument, sim_options &options, parse_state &state) {
    long long number = 0;
    std::string error;
    switch (id) {
    case opt_channel:
        return take_channel(argument, options, state);
    case opt_seed:
        error = take_int("--seed", argument, 0, INT64_MAX, number);
        options.seed = static_cast<std::uint64_t>(number);
        return error;
    case opt_scaled:
        options.scaled = true;
        return {};
    case opt_conversion:
        error = take_int("--conversion-percent", argument, 0, max_conversion_percent, number);
        options.timing.conversion_percent = static_cast<int>(number);
        return error;
    case opt_conversion_ms:
        error = take_int("--conversion-ms", argument, 0, max_delay_ms, number);
        options.timing.conversion_ms = static_cast<int>(number);
        return error;
    case opt_delay:
        return take_delay(argument, options);
    case opt_queue:
        options.timing.queue = true;
        return {};
    case opt_instant:
        options.timing.instant = true;
        return {};
    case opt_late_margin:
        error = take_int("--late-margin-ms", argument, 1, max_delay_ms, number);
        options.timing.late_margin_ms = static_cast<int>(number);
        return error;
    case opt_fault:
        if (!parse_fault(argument, options.fault, error)) {
            return "--fault '" + std::string(argument) + "': " + error;
        }
        return {};
    case opt_control:
        return take_path("--control", argument, options.control_path);
    case opt_link:
        return take_path("--link", argument, options.link_path);
    case opt_log:
        return take_path("--log", argument, options.log_path);
    case opt_modem_log:
        return take_path("--modem-log", argument, options.modem_log_path);
    case opt_adapter_latency:
        error = take_int("--adapter-latency", argument, 0, max_adapter_latency_ms, number);
        options.adapter_latency_ms = static_cast<int>(number);
        return error;
    case opt_background:
        options.background = true;
        return {};
    default:
        options.help = true;
        return {};
    }
}

std::string refused_option(int id, int argc, char **argv) {
    const char *given = optind - 1 < argc ? argv[optind - 1] : "?";
    if (id == ':') {
        return std::string(given) + " needs an argument";
    }
    if (optopt != 0 && std::string_view(given).starts_with("--")) {
        return std::string(given) + ": the option takes no argument";
    }
    return std::string("unknown option ") + given;
}

} // namespace

std::string parse_sim_options(int argc, char **argv, sim_options &options) {
    optind = 0; // start afresh, also on a second call
    opterr = 0; // the messages are ours
    parse_state state;
    for (;;) {
        const int id = getopt_long(argc, argv, ":h", long_options, nullptr);
        if (id == -1) {
            break;
        }
        if (id == '?' || id == ':') {
            return refused_option(id, argc, argv);
        }
        const std::string error = take_option(id, optarg, options, state);
        if (!error.empty()) {
            return error;
        }
    }
    if (optind < argc) {
        return std::string("unexpected argument '") + argv[optind] + "'";
    }
    if (!state.channel_given) {
        options.scaled = true; // the demo set looks the same at every resolution
    }
    return {};
}
