// A small JSON reader for tests that check documents the programs write
// (discovery configs, dashboards): parse_json gives the tree, or nothing
// with the offset of the first fault in error. Numbers are kept as double,
// strings with their escapes resolved (\uXXXX below 0x80 only; others stay
// as written), objects with their keys in order. Not for production input.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct json_value {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<json_value> items;                           // an array's
    std::vector<std::pair<std::string, json_value>> members; // an object's

    // The member named key, nullptr when there is none (or this is no object).
    const json_value *find(const std::string &key) const;
};

std::optional<json_value> parse_json(const std::string &text, std::string &error);
// "string", "number", ... for messages.
const char *json_kind_name(json_value::kind type);
