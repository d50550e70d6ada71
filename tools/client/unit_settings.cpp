/*
 * Reads a unit's NAME=VALUE settings file into a unit_settings, lists the units that have one and
 * turns millivolts into the unit's own quantities. load_unit checks the name, reads the file with
 * a size limit and hands the text to parse_unit_settings. That starts from the defaults and takes
 * each line through trimmed, unquote, find_variable and assign, stopping at the first error. The
 * result is built in a local copy, so a refused file leaves the caller's settings untouched.
 */
#include "client/unit_settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "client/key_port.h"
#include "client/target.h"

namespace {

// With '\r' here, files with CRLF line ends read the same; '\n' is not needed, as lines are cut
// there first.
constexpr const char space_characters[] = " \t\r";
constexpr int min_daemon_port = 1025; // zeltad refuses 1024 and below

std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(space_characters);
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(space_characters);
    return text.substr(first, last - first + 1);
}

// An unquoted value as it is; "..." with \" and \\; '...' as written.
bool unquote(const std::string &raw, std::string &value, std::string &why) {
    if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) {
        value = raw;
        return true;
    }
    const char quote = raw[0];
    value.clear();
    for (size_t i = 1; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == quote) {
            // The closing quote must be the last character, so "a" b is refused rather than cut
            // short.
            if (i + 1 != raw.size()) {
                why = "text after the closing quote";
                return false;
            }
            return true;
        }
        // The backslash is dropped and the next character taken as it is, whatever it is: \" does
        // not close the text, and \n gives the letter n, not a line feed.
        if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
            value += raw[++i];
            continue;
        }
        value += c;
    }
    why = "the quote is not closed";
    return false;
}

bool parse_integer(const std::string &text, int64_t low, int64_t high, int64_t &value) {
    const bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    const std::string digits = hex ? text.substr(2) : text;
    // The digits are checked first because strtoll itself would take leading spaces and a sign.
    // This also refuses "0x" with nothing after it. Without the prefix the base is 10, so "010" is
    // ten, not octal.
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                              std::string::npos) {
        return false;
    }
    errno = 0;
    const long long parsed = std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
    // A number too long for 64 bits sets errno, so the clamped result is not taken for a real one.
    if (errno != 0 || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

// A plain decimal number: sign, digits, point, exponent; no hex, inf or nan.
bool parse_real(const std::string &text, double &value) {
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The character check lets texts such as "1-2" through; strtod stops at the '-' there, and
    // *end shows the rest. "1e999" fails on errno. value is written even on refusal, which does no
    // harm while the caller drops its copy.
    return errno == 0 && *end == 0 && std::isfinite(value);
}

bool printable_label(const std::string &text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
        // signed and count as control characters.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// Channel variables are PREFIX_N; 0 when name is no such variable, -1 for
// one whose N is not a channel.
int channel_of(const std::string &name, const char *prefix) {
    const size_t length = std::strlen(prefix);
    // The bare prefix, such as "NAME_", is no channel variable and ends up as unknown.
    if (name.compare(0, length, prefix) != 0 || name.size() == length) {
        return 0;
    }
    int64_t n = 0;
    // A leading zero is refused, which rules out NAME_01 and NAME_0x1 as well. Each channel thus
    // has one spelling, and the search for repeated names can compare text alone.
    if (!parse_integer(name.substr(length), 0, INT_MAX, n) || name[length] == '0') {
        return -1;
    }
    return n >= 1 && n <= ZELTA_CHANNELS ? static_cast<int>(n) : -1;
}

// no_channel is kept apart from unknown so that NAME_9 gets a message about the channel range, not
// about the name.
enum class variable { unknown, no_channel, key, port, host, device, listen, opts,
                      name, unit, scale, offset };

struct named_variable {
    variable what;
    int channel; // 0..7 for the channel variables
};

constexpr std::pair<const char *, variable> unit_variables[] = {
    {"KEY", variable::key},       {"PORT", variable::port},     {"HOST", variable::host},
    {"DEVICE", variable::device}, {"LISTEN", variable::listen}, {"ZELTAD_OPTS", variable::opts},
};
constexpr std::pair<const char *, variable> channel_variables[] = {
    {"NAME_", variable::name},
    {"UNIT_", variable::unit},
    {"SCALE_", variable::scale},
    {"OFFSET_", variable::offset},
};

named_variable find_variable(const std::string &name) {
    for (const auto &[text, what] : unit_variables) {
        if (name == text) {
            return {what, 0};
        }
    }
    for (const auto &[prefix, what] : channel_variables) {
        const int n = channel_of(name, prefix);
        if (n != 0) {
            // NAME_3 gives index 2. A bad channel number gives index 0, so that assign can index
            // the channels before it looks at the kind.
            return {n < 0 ? variable::no_channel : what, n < 0 ? 0 : n - 1};
        }
    }
    return {variable::unknown, 0};
}

// Applies one assignment; false with why. An empty value keeps the default
// of a text, and is no number.
bool assign(unit_settings &unit, const named_variable &v, const std::string &value,
            std::string &why) {
    // Taken for every variable, also those of the whole unit; find_variable gives these index 0,
    // which is in range.
    channel_settings &channel = unit.channels[static_cast<size_t>(v.channel)];
    switch (v.what) {
    case variable::unknown:
        why = "unknown variable (KEY, PORT, HOST, DEVICE, LISTEN, ZELTAD_OPTS, NAME_N, UNIT_N, "
              "SCALE_N, OFFSET_N)";
        return false;
    case variable::no_channel:
        why = "channels are 1 to 8";
        return false;
    case variable::key:
        // The service passes KEY to zeltad's -k, which takes decimal only.
        if (value.find_first_of("xX") != std::string::npos || !parse_key(value, unit.key)) {
            why = "a key is a decimal number from 1 to 2147483647";
            return false;
        }
        return true;
    case variable::port:
        // The lower bound is passed in because a settings file is stricter than --target:
        // PORT=1024 is refused here, while NAME=KEY:1024 is accepted there.
        if (!parse_port(value, unit.port, min_daemon_port)) {
            why = "a port is a decimal number from 1025 to 65535";
            return false;
        }
        return true;
    case variable::host:
    case variable::device:
    case variable::listen:
        if (value.find_first_of(" \t") != std::string::npos || !printable_label(value)) {
            why = "no spaces or control characters here";
            return false;
        }
        if (!value.empty()) {
            (v.what == variable::host     ? unit.host
             : v.what == variable::device ? unit.device
                                          : unit.listen) = value;
        }
        return true;
    case variable::opts:
        // Kept as one string; nothing here splits it into options. Unlike the other texts, an
        // empty value replaces what was there.
        unit.zeltad_opts = value;
        return true;
    case variable::name:
    case variable::unit:
        // The limit counts bytes, so a label with multi-byte UTF-8 characters reaches it with
        // fewer characters.
        if (value.size() > max_label_length || !printable_label(value)) {
            why = "at most " + std::to_string(max_label_length) + " bytes, no control characters";
            return false;
        }
        if (!value.empty()) {
            (v.what == variable::name ? channel.name : channel.unit) = value;
        }
        return true;
    case variable::scale:
    case variable::offset:
        if (!parse_real(value, v.what == variable::scale ? channel.scale : channel.offset)) {
            why = "not a decimal number";
            return false;
        }
        return true;
    }
    return false;
}

bool read_file(const std::string &path, std::string &text, std::string &error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    text.clear();
    char buffer[4096];
    ssize_t got = 0;
    // Stops soon after the limit is passed, by at most one buffer, so a huge or endless file is
    // not read whole. The size check after the loop then refuses it.
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= max_settings_bytes) {
        text.append(buffer, static_cast<size_t>(got));
    }
    // Saved before close, which may change errno.
    const int read_errno = errno;
    close(fd);
    if (got < 0) {
        error = path + ": " + std::strerror(read_errno);
        return false;
    }
    if (text.size() > max_settings_bytes) {
        error = path + ": larger than " + std::to_string(max_settings_bytes) + " bytes";
        return false;
    }
    return true;
}

} // namespace

namespace {

// Channel index (0..7) as no settings file changes it.
channel_settings default_channel(int index) {
    channel_settings channel;
    channel.name = "channel " + std::to_string(index + 1);
    return channel;
}

} // namespace

// Channel names count from 1 while the array counts from 0: index 0 is "channel 1".
unit_settings default_unit_settings() {
    unit_settings unit;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        unit.channels[static_cast<size_t>(i)] = default_channel(i);
    }
    return unit;
}

bool parse_unit_settings(const std::string &text, const std::string &path, unit_settings &out,
                         std::string &error) {
    // Variables the file does not set keep these defaults.
    unit_settings unit = default_unit_settings();
    unit.path = path;
    std::vector<std::pair<std::string, int>> seen; // variable, its line
    size_t start = 0;
    for (int line = 1; start < text.size(); ++line) {
        size_t end = text.find('\n', start);
        // The last line may lack its line feed. start then becomes text.size() + 1, which ends the
        // loop.
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string entry = trimmed(text.substr(start, end - start));
        start = end + 1;
        // A comment mark counts only at the start of a line: in NAME_1=pump #2 the '#' belongs to
        // the value.
        if (entry.empty() || entry[0] == '#' || entry[0] == ';') {
            continue;
        }
        const std::string where = path + ":" + std::to_string(line) + ": " + entry + ": ";
        const size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            error = where + "not NAME=VALUE";
            return false;
        }
        // Each line is parsed by itself here, so the continuation would be read as an assignment
        // of its own.
        if (entry.back() == '\\') {
            error = where + "a line continued with '\\' is not taken";
            return false;
        }
        // Spaces around the '=' are dropped on both sides, so "KEY = 1098" is the same as
        // "KEY=1098".
        const std::string name = trimmed(entry.substr(0, equals));
        for (const auto &[other, other_line] : seen) {
            if (other == name) {
                error = where + "set before, on line " + std::to_string(other_line);
                return false;
            }
        }
        // Recorded before the value is checked; a bad value ends the parse anyway. Unknown names
        // end it too, so the list stays short and a linear search is enough.
        seen.emplace_back(name, line);
        std::string value;
        std::string why;
        if (!unquote(trimmed(entry.substr(equals + 1)), value, why)) {
            error = where + why;
            return false;
        }
        if (!assign(unit, find_variable(name), value, why)) {
            error = where + why;
            return false;
        }
    }
    out = unit;
    return true;
}

std::string config_dir() {
    const char *dir = std::getenv(config_dir_variable);
    // A variable that is set but empty counts as unset.
    return dir != nullptr && *dir != 0 ? dir : default_config_dir;
}

bool valid_unit_name(const std::string &name) {
    daemon_target target;
    std::string error;
    // Borrows parse_target's name rules by adding a valid key and port. '=' and ':' are ruled out
    // first because parse_target cuts at the first '=', and the name checked would be only a part
    // of this one. A '/' is refused as well, so the name stays a single path component.
    return name.find_first_of("=:") == std::string::npos &&
           parse_target(name + "=1:1", target, error);
}

std::string unit_settings_path(const std::string &name) {
    return config_dir() + "/" + name + settings_suffix;
}

bool load_unit(const std::string &name, unit_settings &out, std::string &error) {
    if (!valid_unit_name(name)) {
        error = "unit \"" + name + "\": a unit's name has 1 to " +
                std::to_string(max_target_name_length) + " letters, digits, '_', '-' or '.'";
        return false;
    }
    std::string text;
    if (!read_file(unit_settings_path(name), text, error)) {
        error = "unit " + name + ": " + error;
        return false;
    }
    // The error already names the path, and the line where one is at fault, so no unit prefix is
    // added.
    if (!parse_unit_settings(text, unit_settings_path(name), out, error)) {
        return false;
    }
    // Set after the parse, which replaces out as a whole and would overwrite a name set earlier.
    out.name = name;
    return true;
}

std::vector<std::string> list_units() {
    std::vector<std::string> names;
    DIR *dir = opendir(config_dir().c_str());
    if (dir == nullptr) {
        // A directory that cannot be opened gives the same empty list as one without units.
        return names;
    }
    const std::string suffix = settings_suffix;
    while (const dirent *entry = readdir(dir)) {
        const std::string file = entry->d_name;
        // A file named just like the suffix has no unit name and is skipped. The length test also
        // keeps the subtraction in the next condition from wrapping.
        if (file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string name = file.substr(0, file.size() - suffix.size());
        if (valid_unit_name(name)) {
            names.push_back(name);
        }
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes the list the same on each call for the same
    // files.
    std::sort(names.begin(), names.end());
    return names;
}

// Compares with the defaults, not with what the file mentions: a variable set to its default value
// does not count. The exact comparison of doubles works because an untouched field holds the very
// same value.
bool channel_configured(const channel_settings &channel, int index) {
    const channel_settings plain = default_channel(index);
    return channel.name != plain.name || channel.unit != plain.unit ||
           channel.scale != plain.scale || channel.offset != plain.offset;
}

double engineering_value(const channel_settings &channel, double mv) {
    // The scale applies per volt, and the offset is added after it: with scale 2 and offset 10,
    // 2500 mV gives 10 + 2 * 2.5 = 15.
    return channel.offset + channel.scale * (mv / 1000.0);
}

std::string value_text(const channel_settings &channel, double mv) {
    char text[32];
    // Six significant digits: 12.3456789 becomes "12.3457". Large or tiny values switch to an
    // exponent, so the text stays well within the buffer.
    std::snprintf(text, sizeof text, "%.6g", engineering_value(channel, mv));
    return text;
}

query_target unit_query_target(const unit_settings &unit, int timeout_ms) {
    // The pointer from c_str() is valid only while unit exists and its host is unchanged, so do
    // not pass a temporary and keep the result.
    return query_target{unit.host.c_str(), unit.port, timeout_ms};
}
