/*
 * Builds the quoted string in one pass, byte by byte.
 */
#include "client/json_text.h"

#include <cstdio>

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, UTF-8 bytes would otherwise compare below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}
