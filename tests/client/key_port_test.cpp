// The one key and port grammar of the clients: what is taken, what is
// refused, and that a refusal leaves the setting alone.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "client/key_port.h"

namespace {

struct key_case {
    const char *text;
    bool taken;
    key_t key; // when taken
};

TEST(client_key_port, keys_decimal_as_zeltad_takes_them_or_hex_as_ipcs_prints_them) {
    const key_case cases[] = {
        {"1098", true, 1098},
        {"1", true, 1},
        {"2147483647", true, INT_MAX},
        {"01098", true, 1098}, // leading zeros are still decimal
        {"0x44a", true, 1098},
        {"0X44A", true, 1098},
        {"0x7fffffff", true, INT_MAX},
        {"0", false, 0},
        {"0x0", false, 0},
        {"2147483648", false, 0},
        {"0x80000000", false, 0},
        {"99999999999999999999", false, 0}, // no overflow on the way
        {"-1", false, 0},
        {"+1098", false, 0},
        {" 1098", false, 0},
        {"1098 ", false, 0},
        {"1098abc", false, 0}, // zeltad's atoi would stop at the letters; a client says no
        {"0x", false, 0},
        {"0xg", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        key_t key = 7;
        EXPECT_EQ(parse_key(c.text, key), c.taken);
        EXPECT_EQ(key, c.taken ? c.key : 7);
    }
}

struct port_case {
    const char *text;
    int lowest;
    bool taken;
    int port; // when taken
};

TEST(client_key_port, ports_are_decimal_from_the_lowest_allowed_to_65535) {
    const port_case cases[] = {
        {"1050", 1, true, 1050},   {"1", 1, true, 1},
        {"65535", 1, true, 65535}, {"01050", 1, true, 1050},
        {"0", 0, true, 0},         {"0", 1, false, 0},
        {"65536", 0, false, 0},    {"99999999999", 1, false, 0},
        {"-1", 0, false, 0},       {"+1050", 1, false, 0},
        {"0x41a", 1, false, 0},    {"1050 ", 1, false, 0},
        {"", 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.lowest));
        int port = 7;
        EXPECT_EQ(parse_port(c.text, port, c.lowest), c.taken);
        EXPECT_EQ(port, c.taken ? c.port : 7);
    }
}

} // namespace
