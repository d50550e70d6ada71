/*
 * Parses JSON by recursive descent over one position, at, that each function moves past what it
 * has accepted. value looks at the first character, picks the kind and calls itself for members
 * and items; a failure returns false through all levels, with the message kept in the reader.
 * parse_json then checks that nothing but white space follows the root.
 */
#include "support/json.h"

#include <cstdlib>

namespace {

struct reader {
    const std::string &text;
    size_t at = 0;
    std::string error;

    void skip_space() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' ||
                                    text[at] == '\t')) {
            ++at;
        }
    }

    // Returns false so that callers can fail and return in one statement. The first message wins,
    // because it was made where the fault was found.
    bool fail(const std::string &why) {
        if (error.empty()) {
            error = why + " at offset " + std::to_string(at);
        }
        return false;
    }

    // Compares only the word's own length, so "nullx" passes here and the x is reported by
    // whatever reads next. A text that ends too early simply compares unequal.
    bool literal(const char *word) {
        const std::string w = word;
        if (text.compare(at, w.size(), w) != 0) {
            return fail("expected " + w);
        }
        at += w.size();
        return true;
    }

    // Expects at on the opening quote and, on success, leaves it just after the closing one. Keys
    // and string values both come through here.
    bool string(std::string &out) {
        if (at >= text.size() || text[at] != '"') {
            return fail("expected a string");
        }
        ++at;
        while (at < text.size() && text[at] != '"') {
            char c = text[at++];
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail("a control character in a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= text.size()) {
                // A backslash as the last character leaves the loop and is reported below as an
                // unterminated string.
                break;
            }
            c = text[at++];
            switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (at + 4 > text.size()) {
                    return fail("a short \\u escape");
                }
                const long code = std::strtol(text.substr(at, 4).c_str(), nullptr, 16);
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else {
                    out += "\\u" + text.substr(at, 4);
                }
                at += 4;
                break;
            }
            default: out += c; break; // " \ /
            }
        }
        if (at >= text.size()) {
            return fail("an unterminated string");
        }
        ++at;
        return true;
    }

    bool value(json_value &out, int depth) {
        // The root has depth 0, so depth 64 is still read and 65 is refused. This bounds the
        // recursion, and with it the stack, whatever the input.
        if (depth > 64) {
            return fail("nested too deep");
        }
        skip_space();
        if (at >= text.size()) {
            return fail("unexpected end");
        }
        const char c = text[at];
        if (c == '{') {
            out.type = json_value::kind::object;
            ++at;
            skip_space();
            if (at < text.size() && text[at] == '}') {
                ++at;
                return true;
            }
            for (;;) {
                skip_space();
                std::pair<std::string, json_value> member;
                // After a comma the loop comes back here and insists on a key, so {"a":1,} fails.
                if (!string(member.first)) {
                    return false;
                }
                skip_space();
                if (at >= text.size() || text[at] != ':') {
                    return fail("expected ':'");
                }
                ++at;
                if (!value(member.second, depth + 1)) {
                    return false;
                }
                // A repeated key is stored again, not replaced; find then returns the first one.
                out.members.push_back(std::move(member));
                skip_space();
                if (at < text.size() && text[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < text.size() && text[at] == '}') {
                    ++at;
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            out.type = json_value::kind::array;
            ++at;
            skip_space();
            if (at < text.size() && text[at] == ']') {
                ++at;
                return true;
            }
            for (;;) {
                json_value item;
                // In [1,] the ']' after the comma is taken as the start of a value and refused.
                if (!value(item, depth + 1)) {
                    return false;
                }
                out.items.push_back(std::move(item));
                skip_space();
                if (at < text.size() && text[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < text.size() && text[at] == ']') {
                    ++at;
                    return true;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            out.type = json_value::kind::string;
            return string(out.text);
        }
        if (c == 't' || c == 'f') {
            out.type = json_value::kind::boolean;
            out.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            // Nothing is assigned because a new json_value is already of kind null; out must
            // therefore be freshly made.
            return literal("null");
        }
        // strtod decides where the number ends: for "12.5," it stops at the comma and at moves on
        // by 4. The NUL behind c_str() stops it at the end of the text.
        const char *start = text.c_str() + at;
        char *end = nullptr;
        out.number = std::strtod(start, &end);
        if (end == start) {
            return fail("expected a value");
        }
        out.type = json_value::kind::number;
        at += static_cast<size_t>(end - start);
        return true;
    }
};

} // namespace

// The pointer leads into members, so it holds only while this value exists and its members are
// unchanged.
const json_value *json_value::find(const std::string &key) const {
    for (const auto &[name, value] : members) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

// error is written only on failure. For "1 2" the root ends after the 1, the space is skipped and
// the message names offset 2.
std::optional<json_value> parse_json(const std::string &text, std::string &error) {
    reader r{text, 0, {}};
    json_value root;
    if (!r.value(root, 0)) {
        error = r.error;
        return std::nullopt;
    }
    r.skip_space();
    if (r.at != text.size()) {
        error = "text after the value at offset " + std::to_string(r.at);
        return std::nullopt;
    }
    return root;
}

const char *json_kind_name(json_value::kind type) {
    switch (type) {
    case json_value::kind::null: return "null";
    case json_value::kind::boolean: return "boolean";
    case json_value::kind::number: return "number";
    case json_value::kind::string: return "string";
    case json_value::kind::array: return "array";
    case json_value::kind::object: return "object";
    }
    // Reached only by a value outside the enumeration; without a default case, a compiler can warn
    // about a kind missing from the switch.
    return "?";
}
