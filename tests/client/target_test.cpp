// --target NAME=KEY:PORT: what is taken, what is refused and why, and a list
// in which no name, key or port comes twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/target.h"
#include "support/process.h"
#include "zelta/shared_block.h"

namespace {

struct accepted_case {
    const char *text;
    const char *name;
    key_t key;
    int port;
};

TEST(client_target, takes_a_name_a_decimal_or_hex_key_and_a_port) {
    const accepted_case cases[] = {
        {"zelta=1098:1050", "zelta", 1098, 1050},
        {"lab-2.rack_3=0x44a:1051", "lab-2.rack_3", 1098, 1051},
        {"a=0X7fffffff:65535", "a", 0x7fffffff, 65535},
        {"A=1:1", "A", 1, 1},
        {"x=2147483647:01050", "x", 2147483647, 1050}, // leading zeros are still decimal
        {"n64=5:6", "n64", 5, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        daemon_target target;
        std::string error;
        ASSERT_TRUE(parse_target(c.text, target, error)) << error;
        EXPECT_EQ(target.name, c.name);
        EXPECT_EQ(target.key, c.key);
        EXPECT_EQ(target.port, c.port);
    }
    daemon_target longest;
    std::string error;
    EXPECT_TRUE(parse_target(std::string(max_target_name_length, 'n') + "=1:2", longest, error));
}

struct refused_case {
    std::string text;
    const char *why; // part of the message
};

TEST(client_target, refuses_other_texts_and_says_why) {
    const refused_case cases[] = {
        {"", "not NAME=KEY:PORT"},
        {"zelta", "not NAME=KEY:PORT"},
        {"zelta=1098", "not NAME=KEY:PORT"},
        {"zelta:1050=1098", "not NAME=KEY:PORT"},
        {"=1098:1050", "the name must have 1 to 64 characters"},
        {std::string(max_target_name_length + 1, 'n') + "=1:2", "1 to 64 characters"},
        {"ze/lta=1098:1050", "only letters, digits"}, // would split an MQTT topic
        {"ze+lta=1098:1050", "only letters, digits"},
        {"ze\"lta=1098:1050", "only letters, digits"}, // would end a label value
        {"zélta=1098:1050", "only letters, digits"},
        {"zelta=:1050", "the key must be"},
        {"zelta=0:1050", "the key must be"},
        {"zelta=-5:1050", "the key must be"},
        {"zelta=+5:1050", "the key must be"},
        {"zelta= 5:1050", "the key must be"},
        {"zelta=2147483648:1050", "the key must be"},
        {"zelta=99999999999999999999:1050", "the key must be"}, // no overflow on the way
        {"zelta=0x:1050", "the key must be"},
        {"zelta=0x80000000:1050", "the key must be"},
        {"zelta=12ab:1050", "the key must be"},
        {"zelta=1098:", "the port must be"},
        {"zelta=1098:0", "the port must be"},
        {"zelta=1098:65536", "the port must be"},
        {"zelta=1098:0x41a", "the port must be"},
        {"zelta=1098:1050 ", "the port must be"},
        {"zelta=1098:1:1050", "the key must be"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        daemon_target target{"kept", 7, 8};
        std::string error;
        EXPECT_FALSE(parse_target(c.text, target, error));
        EXPECT_NE(error.find("target \"" + c.text + "\": "), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_EQ(target.name, "kept") << "a refused text leaves the output alone";
    }
}

TEST(client_target, a_list_takes_each_name_key_and_port_once) {
    std::vector<daemon_target> list;
    std::string error;
    ASSERT_TRUE(add_target(list, "a=1098:1050", error)) << error;
    ASSERT_TRUE(add_target(list, "b=1099:1051", error)) << error;
    const refused_case cases[] = {
        {"a=2000:2000", "same name as target \"a=1098:1050\""},
        {"c=0x44a:2000", "same key as target \"a=1098:1050\""},
        {"c=2000:1051", "same port as target \"b=1099:1051\""},
        {"c=2000", "not NAME=KEY:PORT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(add_target(list, c.text, error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(target_text(list[0]), "a=1098:1050");
    EXPECT_EQ(target_text(list[1]), "b=1099:1051");
}

TEST(client_target, the_default_target_is_the_daemons_defaults_on_this_host) {
    daemon_target target;
    std::string error;
    ASSERT_TRUE(parse_target(default_target_text, target, error)) << error;
    EXPECT_EQ(target.key, ZELTA_DEFAULT_KEY);
    EXPECT_EQ(target.port, ZELTA_DEFAULT_PORT);
    const query_target query = target_query(target, 250);
    EXPECT_STREQ(query.host, "127.0.0.1");
    EXPECT_EQ(query.port, ZELTA_DEFAULT_PORT);
    EXPECT_EQ(query.timeout_ms, 250);
}

} // namespace

namespace {

TEST(client_target, a_unit_gives_its_name_key_port_and_channels) {
    const std::string dir = temp_dir() + "/target-units";
    std::filesystem::create_directory(dir);
    std::ofstream(dir + "/lab-a.conf") << "KEY=1101\nPORT=1061\nNAME_2=flow\nUNIT_2=l/min\n";
    std::ofstream(dir + "/lab-b.conf") << "KEY=1101\nPORT=1062\n";
    std::ofstream(dir + "/far.conf") << "KEY=1103\nHOST=daq2.example\n";
    setenv(config_dir_variable, dir.c_str(), 1);
    std::vector<daemon_target> list;
    std::string error;
    ASSERT_TRUE(add_unit_target(list, "lab-a", error)) << error;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(target_text(list[0]), "lab-a=1101:1061");
    EXPECT_EQ(list[0].channels[1].name, "flow");
    EXPECT_EQ(list[0].channels[1].unit, "l/min");
    EXPECT_FALSE(add_unit_target(list, "lab-b", error));
    EXPECT_NE(error.find("same key as target \"lab-a=1101:1061\""), std::string::npos) << error;
    EXPECT_FALSE(add_unit_target(list, "far", error));
    EXPECT_NE(error.find("its HOST is daq2.example"), std::string::npos) << error;
    EXPECT_FALSE(add_unit_target(list, "nowhere", error));
    EXPECT_NE(error.find("nowhere.conf: No such file"), std::string::npos) << error;
    // A --target has the default channels.
    ASSERT_TRUE(add_target(list, "plain=5:6", error)) << error;
    EXPECT_EQ(list[1].channels[1].name, "channel 2");
    unsetenv(config_dir_variable);
    std::filesystem::remove_all(dir);
}

} // namespace
