/*
 * Builds a list of daemon targets from command-line texts or unit settings files. Both ways end in
 * add_distinct, which keeps names, keys and ports unique across the list. A target is filled in
 * locally and stored only once its checks have passed, so a refusal leaves the caller's target or
 * list as it was.
 */
#include "client/target.h"

#include <climits>

#include "client/key_port.h"

namespace {

bool name_character(char c) {
    // Plain ASCII ranges, so the locale cannot widen what a name may hold.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

std::string refusal(const std::string &text, const std::string &why) {
    return "target \"" + text + "\": " + why;
}

} // namespace

bool parse_target(const std::string &text, daemon_target &out, std::string &error) {
    const size_t equals = text.find('=');
    const size_t colon = text.rfind(':');
    // A colon before the '=' is refused here because the key's length, colon - equals - 1, would
    // wrap around.
    if (equals == std::string::npos || colon == std::string::npos || colon < equals) {
        error = refusal(text, "not NAME=KEY:PORT");
        return false;
    }
    daemon_target parsed;
    parsed.name = text.substr(0, equals);
    if (parsed.name.empty() || parsed.name.size() > max_target_name_length) {
        error = refusal(text, "the name must have 1 to " + std::to_string(max_target_name_length) +
                                  " characters");
        return false;
    }
    for (char c : parsed.name) {
        if (!name_character(c)) {
            error = refusal(text, "the name may hold only letters, digits, '_', '-' and '.'");
            return false;
        }
    }
    // In "zelta=0x44a:1050" the '=' is at 5 and the ':' at 11, so the key is the 5 characters from
    // 6 on, 0x44a, which is 1098.
    if (!parse_key(std::string_view(text).substr(equals + 1, colon - equals - 1), parsed.key)) {
        error = refusal(text, "the key must be a number from 1 to " + std::to_string(INT_MAX) +
                                  ", decimal or 0x-hex");
        return false;
    }
    if (!parse_port(std::string_view(text).substr(colon + 1), parsed.port)) {
        error = refusal(text, "the port must be a number from 1 to 65535");
        return false;
    }
    out = parsed;
    return true;
}

namespace {

// Appends target unless its name, key or port is in the list already.
bool add_distinct(std::vector<daemon_target> &list, const daemon_target &target,
                  const std::string &text, std::string &error) {
    for (const daemon_target &other : list) {
        // The first match in the order name, key, port is the one reported. Keys are compared as
        // numbers, so 0x44a and 1098 collide.
        const char *same = other.name == target.name   ? "name"
                           : other.key == target.key   ? "key"
                           : other.port == target.port ? "port"
                                                       : nullptr;
        if (same != nullptr) {
            error = refusal(text, std::string("same ") + same + " as target \"" +
                                      target_text(other) + "\"");
            return false;
        }
    }
    list.push_back(target);
    return true;
}

bool this_host(const std::string &host) {
    // Compares text only and looks nothing up: this machine's own network name or address is
    // refused too.
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

} // namespace

bool add_target(std::vector<daemon_target> &list, const std::string &text, std::string &error) {
    daemon_target target;
    if (!parse_target(text, target, error)) {
        return false;
    }
    return add_distinct(list, target, text, error);
}

bool add_unit_target(std::vector<daemon_target> &list, const std::string &name,
                     std::string &error) {
    unit_settings unit;
    if (!load_unit(name, unit, error)) {
        return false;
    }
    if (!this_host(unit.host)) {
        error = "unit " + name + ": its HOST is " + unit.host +
                ", and its block can be read only on that host";
        return false;
    }
    // Filled in the order the fields are declared; the channels carry the unit's labels and
    // calibration along.
    const daemon_target target{unit.name, unit.key, unit.port, unit.channels};
    return add_distinct(list, target, "unit " + name, error);
}

std::string target_text(const daemon_target &target) {
    // The text has the form parse_target reads, but holds no channel settings.
    return target.name + "=" + std::to_string(target.key) + ":" + std::to_string(target.port);
}

query_target target_query(const daemon_target &target, int timeout_ms) {
    return query_target{target_host, target.port, timeout_ms};
}
