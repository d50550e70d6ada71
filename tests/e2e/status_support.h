// The status reply as a test reads it: the names in the order they came and
// their values, and the per-channel ages.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon.h"

struct status_reply {
    std::vector<std::string> names;           // in the order of the reply
    std::map<std::string, std::string> value; // by name
    bool well_formed = true;                  // every line name=value and ended by a line feed

    long long number(const std::string &name) const {
        const auto found = value.find(name);
        return found == value.end() ? -1 : std::strtoll(found->second.c_str(), nullptr, 10);
    }
    // Age of channel 1..8 in ms; -1 for an inactive channel ("-").
    long long age(int channel) const {
        std::istringstream fields(value.count("age_ms") ? value.at("age_ms") : "");
        std::string field;
        for (int i = 1; std::getline(fields, field, ','); ++i) {
            if (i == channel) {
                return field == "-" ? -1 : std::strtoll(field.c_str(), nullptr, 10);
            }
        }
        return -2;
    }
    std::string state() const { return value.count("state") ? value.at("state") : ""; }
};

inline status_reply parse_status(const std::string &text) {
    status_reply reply;
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            reply.well_formed = false;
            break;
        }
        const std::string line = text.substr(from, end - from);
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            reply.well_formed = false;
        } else {
            reply.names.push_back(line.substr(0, equals));
            reply.value[line.substr(0, equals)] = line.substr(equals + 1);
        }
        from = end + 1;
    }
    return reply;
}

// The daemon's status, or nothing when it does not answer within a second.
inline std::optional<status_reply> query_status(int port) {
    const auto text = udp_query(port, "status\n", 1000);
    if (!text) {
        return std::nullopt;
    }
    return parse_status(*text);
}
