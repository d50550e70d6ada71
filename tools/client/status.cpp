/*
 * Turns the reply to a status request, one name=value line per field, into a daemon_status.
 * ask_status fetches the text through ask_daemon; parse_status_reply cuts it into lines, finds
 * each name with field_of and hands the value to parse_field, which picks the parser. The order of
 * the field enum holds this together, as it indexes field_names and the seen flags and separates
 * required fields from optional ones. Parsing fills a local status, so a bad reply leaves the
 * caller's untouched.
 */
#include "client/status.h"

#include <cstring>
#include <limits>

namespace {

// A new field needs its name at the same position in field_names. f_uptime to f_reopens must stay
// consecutive, in the order of the counters array in parse_field.
enum field {
    f_state,
    f_pid,
    f_uptime,
    f_scans,
    f_good,
    f_failed,
    f_recoveries,
    f_reopens,
    f_age,
    f_late, // the fields from here on are optional
    f_key,
    f_resolution,
    f_filter,
    f_device,
    field_count
};
constexpr int first_optional_field = f_late;

constexpr const char *field_names[field_count] = {
    "state",  "pid",  "uptime_ms", "scans",      "good",   "failed", "recoveries",
    "reopens", "age_ms", "late",   "key", "resolution", "filter", "device"};

constexpr uint64_t min_resolution = 8;
constexpr uint64_t max_resolution = 16;

int field_of(const std::string &name) {
    for (int f = 0; f < field_count; ++f) {
        if (name == field_names[f]) {
            return f;
        }
    }
    return -1;
}

// Plain decimal digits, at least one, that fit 64 bits.
bool parse_count(const std::string &text, uint64_t &value) {
    if (text.empty()) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, as the overflow could not be seen afterwards. For the digit 5
        // the largest value allowed so far is 1844674407370955161, which gives exactly the 64-bit
        // maximum; for a 6 it is one less.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

bool parse_state(const std::string &text, unit_state &state) {
    // Compares with what state_name writes, so reading and writing share one spelling.
    for (unit_state s :
         {unit_state::ok, unit_state::silent, unit_state::unplugged, unit_state::late}) {
        if (text == state_name(s)) {
            state = s;
            return true;
        }
    }
    return false;
}

bool parse_ages(const std::string &text, daemon_status &out) {
    size_t at = 0;
    for (int channel = 0; channel < ZELTA_CHANNELS; ++channel) {
        const size_t comma = text.find(',', at);
        const bool last = channel == ZELTA_CHANNELS - 1;
        // The last entry must have no comma after it and each earlier one must; this one
        // comparison catches both mistakes.
        if (last != (comma == std::string::npos)) {
            return false; // fewer or more than eight entries
        }
        const std::string entry = text.substr(at, last ? std::string::npos : comma - at);
        uint64_t age = 0;
        // A dash leaves the age empty, which is what channel_active takes as inactive.
        if (entry == "-") {
            out.age_ms[static_cast<size_t>(channel)].reset();
        } else if (parse_count(entry, age)) {
            out.age_ms[static_cast<size_t>(channel)] = age;
        } else {
            return false;
        }
        // After the last entry comma is npos and the sum is 0, which is not used because the loop
        // ends.
        at = comma + 1;
    }
    return true;
}

// A decimal int from low to the largest int.
bool parse_int(const std::string &text, uint64_t low, uint64_t high, int &value) {
    uint64_t number = 0;
    // high must not exceed the largest int, or the cast below would change the number.
    if (!parse_count(text, number) || number < low || number > high) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

bool parse_setting(int f, const std::string &value, daemon_status &out) {
    constexpr auto most = static_cast<uint64_t>(std::numeric_limits<int>::max());
    int number = 0;
    switch (f) {
    case f_key:
        if (!parse_int(value, 1, most, number)) {
            return false;
        }
        out.key = number;
        return true;
    case f_resolution:
        if (!parse_int(value, min_resolution, max_resolution, number)) {
            return false;
        }
        out.resolution = number;
        return true;
    case f_filter:
        if (!parse_int(value, 1, most, number)) {
            return false;
        }
        out.filter = number;
        return true;
    // Only f_device gets here, since parse_field passes on just four fields. Its text is taken as
    // it stands, even when empty.
    default:
        out.device = value;
        return true;
    }
}

bool parse_field(int f, const std::string &value, daemon_status &out) {
    uint64_t number = 0;
    switch (f) {
    case f_state:
        return parse_state(value, out.state);
    case f_pid:
        return parse_int(value, 1, static_cast<uint64_t>(std::numeric_limits<int>::max()),
                         out.pid);
    case f_age:
        return parse_ages(value, out);
    case f_late:
        if (!parse_count(value, number)) {
            return false;
        }
        out.late = number;
        return true;
    case f_key:
    case f_resolution:
    case f_filter:
    case f_device:
        return parse_setting(f, value, out);
    // Leaves the plain counters, f_uptime to f_reopens, for the code below.
    default:
        break;
    }
    if (!parse_count(value, number)) {
        return false;
    }
    // Indexed by the distance from f_uptime: f_good is 4 and f_uptime 2, so index 2 picks
    // out.good.
    uint64_t *const counters[] = {&out.uptime_ms, &out.scans,      &out.good,
                                  &out.failed,    &out.recoveries, &out.reopens};
    *counters[f - f_uptime] = number;
    return true;
}

} // namespace

const char *state_name(unit_state state) {
    switch (state) {
    case unit_state::silent:
        return "silent";
    case unit_state::unplugged:
        return "unplugged";
    case unit_state::late:
        return "late";
    case unit_state::ok:
        break;
    }
    return "ok";
}

// Any channel number may be passed, as the range is tested before the array is read. A true result
// also promises that the age can be dereferenced, which channel_stale relies on.
bool channel_active(const daemon_status &status, int channel) {
    return channel >= 0 && channel < ZELTA_CHANNELS &&
           status.age_ms[static_cast<size_t>(channel)].has_value();
}

bool parse_status_reply(const std::string &reply, daemon_status &out, std::string &error) {
    if (reply.empty()) {
        error = "empty status reply";
        return false;
    }
    // Covers the whole reply, so neither a stored value nor an error that quotes a line can hold a
    // zero byte.
    if (std::memchr(reply.data(), 0, reply.size()) != nullptr) {
        error = "status reply holds a zero byte";
        return false;
    }
    daemon_status parsed;
    bool seen[field_count] = {};
    size_t at = 0;
    int line_number = 0;
    while (at < reply.size()) {
        ++line_number;
        const std::string where = "status reply line " + std::to_string(line_number) + ": ";
        const size_t end = reply.find('\n', at);
        // The last line needs its line feed too, so a reply cut off within a line is refused
        // rather than read with a shortened number.
        if (end == std::string::npos) {
            error = where + "no line feed at its end";
            return false;
        }
        const std::string line = reply.substr(at, end - at);
        at = end + 1;
        const size_t equals = line.find('=');
        // The first equals sign divides the line, so a value may contain others. An empty line has
        // none and is refused.
        if (equals == std::string::npos || equals == 0) {
            error = where + "not name=value: " + line;
            return false;
        }
        const int f = field_of(line.substr(0, equals));
        if (f < 0) {
            continue; // a name of a later daemon
        }
        if (seen[f]) {
            error = where + field_names[f] + " given twice";
            return false;
        }
        seen[f] = true;
        if (!parse_field(f, line.substr(equals + 1), parsed)) {
            error = where + "bad value for " + field_names[f] + ": " + line.substr(equals + 1);
            return false;
        }
    }
    // Relies on the required fields standing before f_late in the enum.
    for (int f = 0; f < first_optional_field; ++f) {
        if (!seen[f]) {
            error = std::string("status reply without ") + field_names[f];
            return false;
        }
    }
    out = parsed;
    return true;
}

bool ask_status(const query_target &target, daemon_status &out, std::string &error) {
    std::string reply;
    if (!ask_daemon(target, status_request, reply, error)) {
        return false;
    }
    if (!parse_status_reply(reply, out, error)) {
        // The right side still reads the parser's reason from error before the longer text
        // replaces it. When no reply came, ask_daemon's own message stands.
        error = std::string("unexpected reply to \"status\" from ") + target.host + ":" +
                std::to_string(target.port) + ": " + error;
        return false;
    }
    return true;
}
