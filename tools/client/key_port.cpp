/*
 * Turns text into a key or a port by strict digit parsing. Both entry points differ only in base
 * and range and leave the checks to parse_digits, which writes its result once the whole text has
 * passed.
 */
#include "client/key_port.h"

#include <climits>
#include <cstdint>

namespace {

int digit_value(char c, int base) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (base == 16 && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (base == 16 && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Digits only (no sign, no space), at least one, value in [low, high].
bool parse_digits(std::string_view text, int base, int64_t low, int64_t high, int64_t &value) {
    if (text.empty()) {
        return false;
    }
    int64_t parsed = 0;
    for (char c : text) {
        const int digit = digit_value(c, base);
        if (digit < 0) {
            return false;
        }
        parsed = parsed * base + digit;
        // Checked after each digit: with high 65535, "70000" is refused when parsed reaches 70000.
        // Before each step parsed is at most INT_MAX, far below what int64_t can hold even times
        // 16.
        if (parsed > high) {
            return false; // also keeps the next step from overflowing
        }
    }
    if (parsed < low) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace

bool parse_key(std::string_view text, key_t &key) {
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    int64_t value = 0;
    // "0x44a" runs through 4 and 68 to 1098, while a bare "0x" leaves no digits and is refused.
    if (!parse_digits(hex ? text.substr(2) : text, hex ? 16 : 10, 1, INT_MAX, value)) {
        return false;
    }
    key = static_cast<key_t>(value);
    return true;
}

bool parse_port(std::string_view text, int &port, int lowest) {
    int64_t value = 0;
    if (!parse_digits(text, 10, lowest, max_port, value)) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}
