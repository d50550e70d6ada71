#include "signals.h"

#include <cmath>
#include <numbers>

#include "text.h"

namespace {

constexpr double max_period_s = 1e6;
constexpr double max_phase_deg = 360;

struct parameter {
    const char *name;
    double signal_spec::*field;
    bool is_count; // an integer count, else a decimal number
    bool required;
};

struct kind_grammar {
    const char *name;
    signal_kind kind;
    std::vector<parameter> parameters; // empty for the kinds that take a list of counts
};

const std::vector<kind_grammar> &grammars() {
    static const std::vector<kind_grammar> table = {
        {"const", signal_kind::constant, {}},
        {"sine",
         signal_kind::sine,
         {{"amplitude", &signal_spec::amplitude, true, true},
          {"period", &signal_spec::period_s, false, true},
          {"offset", &signal_spec::level, true, false},
          {"phase", &signal_spec::phase_deg, false, false}}},
        {"ramp",
         signal_kind::ramp,
         {{"from", &signal_spec::low, true, true},
          {"to", &signal_spec::high, true, true},
          {"period", &signal_spec::period_s, false, true}}},
        {"square",
         signal_kind::square,
         {{"low", &signal_spec::low, true, true},
          {"high", &signal_spec::high, true, true},
          {"period", &signal_spec::period_s, false, true}}},
        {"noise",
         signal_kind::noise,
         {{"mean", &signal_spec::level, true, true},
          {"spread", &signal_spec::amplitude, true, true}}},
        {"list", signal_kind::list, {}},
        {"cycle", signal_kind::cycle, {}},
    };
    return table;
}

bool parse_count(std::string_view text, long long &out) {
    return parse_integer(text, -signal_count_limit, signal_count_limit, out);
}

bool parse_counts(std::string_view text, signal_spec &out, std::string &error) {
    for (const auto piece : split(text, ',')) {
        long long value = 0;
        if (!parse_count(piece, value)) {
            error = "bad count '" + std::string(piece) + "'";
            return false;
        }
        out.values.push_back(value);
    }
    return true;
}

bool parse_value(const parameter &p, std::string_view text, signal_spec &out) {
    double value = 0;
    if (p.is_count) {
        long long count = 0;
        if (!parse_count(text, count)) {
            return false;
        }
        value = static_cast<double>(count);
    } else if (p.field == &signal_spec::phase_deg) {
        if (!parse_number(text, -max_phase_deg, max_phase_deg, value)) {
            return false;
        }
    } else if (!parse_number(text, 0, max_period_s, value) || value <= 0) {
        return false;
    }
    out.*p.field = value;
    return true;
}

const parameter *find_parameter(const kind_grammar &g, std::string_view name) {
    for (const auto &p : g.parameters) {
        if (name == p.name) {
            return &p;
        }
    }
    return nullptr;
}

bool parse_parameters(const kind_grammar &g, std::string_view text, signal_spec &out,
                      std::string &error) {
    std::vector<bool> seen(g.parameters.size(), false);
    for (const auto piece : split(text, ',')) {
        const auto equals = piece.find('=');
        const auto name = piece.substr(0, equals);
        const parameter *p = find_parameter(g, name);
        if (p == nullptr || equals == std::string_view::npos) {
            error = "unknown parameter '" + std::string(name) + "' of " + g.name;
            return false;
        }
        if (!parse_value(*p, piece.substr(equals + 1), out)) {
            error = "bad value of " + std::string(name) + " in " + g.name;
            return false;
        }
        seen[static_cast<std::size_t>(p - g.parameters.data())] = true;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (g.parameters[i].required && !seen[i]) {
            error = std::string(g.name) + " needs " + g.parameters[i].name + "=";
            return false;
        }
    }
    if (out.kind == signal_kind::noise && out.amplitude < 0) {
        error = "noise spread must not be negative";
        return false;
    }
    return true;
}

double fraction_of_period(double elapsed_s, double period_s) {
    const double periods = elapsed_s / period_s;
    return periods - std::floor(periods);
}

// splitmix64: small, fast and good enough for test noise.
std::uint64_t next_random(std::uint64_t &state) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

long long noise_value(const signal_spec &form, signal_state &state) {
    const auto spread = static_cast<long long>(form.amplitude);
    const auto width = static_cast<std::uint64_t>(2 * spread + 1);
    const auto offset = static_cast<long long>(next_random(state.generator) % width);
    return static_cast<long long>(form.level) + offset - spread;
}

long long listed_value(const signal_spec &form, std::size_t reading) {
    const std::size_t size = form.values.size();
    if (form.kind == signal_kind::cycle) {
        return form.values[reading % size];
    }
    return form.values[reading < size ? reading : size - 1];
}

long long sine_value(const signal_spec &form, double elapsed_s) {
    const double angle = 2 * std::numbers::pi * fraction_of_period(elapsed_s, form.period_s) +
                         form.phase_deg * std::numbers::pi / 180;
    return std::llround(form.level + form.amplitude * std::sin(angle));
}

} // namespace

bool parse_signal(std::string_view text, signal_spec &out, std::string &error) {
    const auto colon = text.find(':');
    const auto name = text.substr(0, colon);
    for (const auto &g : grammars()) {
        if (name != g.name) {
            continue;
        }
        if (colon == std::string_view::npos || colon + 1 == text.size()) {
            error = std::string(g.name) + " needs arguments after ':'";
            return false;
        }
        signal_spec form;
        form.kind = g.kind;
        const auto arguments = text.substr(colon + 1);
        bool good = false;
        if (g.kind == signal_kind::constant) {
            long long value = 0;
            good = parse_count(arguments, value);
            form.level = static_cast<double>(value);
            if (!good) {
                error = "bad count '" + std::string(arguments) + "'";
            }
        } else if (g.parameters.empty()) {
            good = parse_counts(arguments, form, error);
        } else {
            good = parse_parameters(g, arguments, form, error);
        }
        if (good) {
            out = std::move(form);
        }
        return good;
    }
    error = "unknown signal '" + std::string(name) +
            "' (const, sine, ramp, square, noise, list, cycle)";
    return false;
}

bool parse_channel_signal(std::string_view text, int &index, signal_spec &out, std::string &error) {
    const auto equals = text.find('=');
    long long number = 0;
    if (equals == std::string_view::npos ||
        !parse_integer(text.substr(0, equals), first_channel_number, sim_channels, number)) {
        error = "expected CHANNEL=SIGNAL with CHANNEL 1 to 8, not '" + std::string(text) + "'";
        return false;
    }
    if (!parse_signal(text.substr(equals + 1), out, error)) {
        return false;
    }
    index = static_cast<int>(number) - first_channel_number;
    return true;
}

signal_state start_signal(std::uint64_t seed, int channel) {
    signal_state state;
    state.generator = seed;
    for (int i = 0; i <= channel; ++i) {
        state.generator = next_random(state.generator);
    }
    return state;
}

long long next_signal_value(const signal_spec &form, signal_state &state, double elapsed_s) {
    const std::size_t reading = state.readings++;
    switch (form.kind) {
    case signal_kind::sine:
        return sine_value(form, elapsed_s);
    case signal_kind::ramp:
        return std::llround(form.low +
                            (form.high - form.low) * fraction_of_period(elapsed_s, form.period_s));
    case signal_kind::square:
        return static_cast<long long>(
            fraction_of_period(elapsed_s, form.period_s) < 0.5 ? form.low : form.high);
    case signal_kind::noise:
        return noise_value(form, state);
    case signal_kind::list:
    case signal_kind::cycle:
        return listed_value(form, reading);
    default:
        return static_cast<long long>(form.level);
    }
}

namespace {

constexpr const char *demo_signals[sim_channels] = {
    "sine:amplitude=30000,period=20",
    "ramp:from=-20000,to=20000,period=30",
    "const:12000",
    "noise:mean=-8000,spread=2000",
    "square:low=-15000,high=15000,period=10",
    "sine:amplitude=10000,period=7,offset=20000,phase=90",
    "const:-25000",
    "cycle:0,16000,32000,48000,64000,48000,32000,16000",
};

} // namespace

const char *default_signal_text(int channel) {
    return demo_signals[channel];
}

std::array<signal_spec, sim_channels> default_signals() {
    std::array<signal_spec, sim_channels> signals;
    std::string unused;
    for (int i = 0; i < sim_channels; ++i) {
        parse_signal(demo_signals[i], signals[static_cast<std::size_t>(i)], unused);
    }
    return signals;
}
