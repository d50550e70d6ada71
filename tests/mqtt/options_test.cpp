// zelta-mqtt's command line: what each option gives, and what is refused
// with which reason.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "options.h"
#include "support/process.h"
#include "topics.h"

namespace {

struct parsed_line {
    parse_result result;
    bridge_options options;
    std::string message;
};

parsed_line parse(std::vector<std::string> words) {
    words.insert(words.begin(), "zelta-mqtt");
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    parsed_line p;
    p.result = parse_options(static_cast<int>(words.size()), argv.data(), p.options, p.message);
    return p;
}

TEST(mqtt_options, defaults) {
    const parsed_line p = parse({});
    ASSERT_EQ(p.result, parse_result::ok) << p.message;
    EXPECT_EQ(p.options.broker_host, "localhost");
    EXPECT_EQ(p.options.broker_port, 1883);
    EXPECT_EQ(p.options.prefix, default_prefix());
    EXPECT_EQ(p.options.prefix.rfind("zelta/", 0), 0U);
    ASSERT_EQ(p.options.targets.size(), 1U);
    EXPECT_EQ(target_text(p.options.targets[0]), "zelta=1098:1050");
    EXPECT_EQ(p.options.qos, 0);
    EXPECT_EQ(p.options.max_rate_hz, 10.0);
    EXPECT_EQ(publish_period_ms(p.options.max_rate_hz), 100);
    EXPECT_TRUE(p.options.password_file.empty());
    EXPECT_TRUE(p.options.cafile.empty());
}

struct accepted_case {
    std::vector<std::string> words;
    std::string host;
    int port;
    std::string prefix;
    std::vector<std::string> targets;
    int qos;
    double rate_hz;
};

TEST(mqtt_options, accepted) {
    const accepted_case cases[] = {
        {{"--broker", "mq.example:8883"}, "mq.example", 8883, "p", {"zelta=1098:1050"}, 0, 10},
        {{"--broker", "mq.example"}, "mq.example", 1883, "p", {"zelta=1098:1050"}, 0, 10},
        {{"--broker=[::1]:1885"}, "::1", 1885, "p", {"zelta=1098:1050"}, 0, 10},
        {{"--broker", "[fe80::1]"}, "fe80::1", 1883, "p", {"zelta=1098:1050"}, 0, 10},
        {{"--broker", "10.0.0.2:65535"}, "10.0.0.2", 65535, "p", {"zelta=1098:1050"}, 0, 10},
        {{"--prefix", "plant/hall 2/zelta"},
         "localhost",
         1883,
         "plant/hall 2/zelta",
         {"zelta=1098:1050"},
         0,
         10},
        {{"--prefix=caf\xc3\xa9"}, "localhost", 1883, "caf\xc3\xa9", {"zelta=1098:1050"}, 0, 10},
        {{"--target", "a=1:2000", "--target", "b=0x10:2001"},
         "localhost",
         1883,
         "p",
         {"a=1:2000", "b=16:2001"},
         0,
         10},
        {{"--qos", "1"}, "localhost", 1883, "p", {"zelta=1098:1050"}, 1, 10},
        {{"--qos=0"}, "localhost", 1883, "p", {"zelta=1098:1050"}, 0, 10},
        {{"--max-rate", "2.5"}, "localhost", 1883, "p", {"zelta=1098:1050"}, 0, 2.5},
        {{"--max-rate", "1000"}, "localhost", 1883, "p", {"zelta=1098:1050"}, 0, 1000},
    };
    for (const accepted_case &c : cases) {
        std::vector<std::string> words = c.words;
        if (c.prefix == "p") {
            words.insert(words.end(), {"--prefix", "p"});
        }
        const parsed_line p = parse(words);
        SCOPED_TRACE(words[0] + " " + (words.size() > 1 ? words[1] : ""));
        ASSERT_EQ(p.result, parse_result::ok) << p.message;
        EXPECT_EQ(p.options.broker_host, c.host);
        EXPECT_EQ(p.options.broker_port, c.port);
        EXPECT_EQ(p.options.prefix, c.prefix);
        std::vector<std::string> targets;
        for (const daemon_target &t : p.options.targets) {
            targets.push_back(target_text(t));
        }
        EXPECT_EQ(targets, c.targets);
        EXPECT_EQ(p.options.qos, c.qos);
        EXPECT_EQ(p.options.max_rate_hz, c.rate_hz);
    }
}

TEST(mqtt_options, a_unit_names_a_target_by_its_settings_file) {
    const std::string dir = temp_dir() + "/mqtt-units";
    std::filesystem::create_directory(dir);
    std::ofstream(dir + "/lab-a.conf") << "KEY=1101\nPORT=1061\nUNIT_3=bar\n";
    setenv("ZELTA_CONFIG_DIR", dir.c_str(), 1);
    const parsed_line p = parse({"--unit", "lab-a"});
    ASSERT_EQ(p.result, parse_result::ok) << p.message;
    ASSERT_EQ(p.options.targets.size(), 1u);
    EXPECT_EQ(target_text(p.options.targets[0]), "lab-a=1101:1061");
    EXPECT_EQ(p.options.targets[0].channels[2].unit, "bar");
    const parsed_line missing = parse({"--unit", "lab-z"});
    EXPECT_EQ(missing.result, parse_result::error);
    EXPECT_NE(missing.message.find("unit lab-z: "), std::string::npos) << missing.message;
    unsetenv("ZELTA_CONFIG_DIR");
    std::filesystem::remove_all(dir);
}

TEST(mqtt_options, discovery_and_on_change) {
    const parsed_line d = parse({});
    ASSERT_EQ(d.result, parse_result::ok) << d.message;
    EXPECT_TRUE(d.options.discovery);
    EXPECT_EQ(d.options.discovery_prefix, "homeassistant");
    EXPECT_FALSE(d.options.on_change);
    EXPECT_EQ(d.options.heartbeat_s, 60.0);

    struct deadband_case {
        std::vector<std::string> words;
        std::array<double, ZELTA_CHANNELS> deadband;
    };
    const deadband_case cases[] = {
        {{"--deadband", "0.01"}, {0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01}},
        {{"--deadband", "3=2.5"}, {0, 0, 2.5, 0, 0, 0, 0, 0}},
        // a later one wins for the channels it names
        {{"--deadband", "0.5", "--deadband", "8=0"}, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0}},
    };
    for (const deadband_case &c : cases) {
        const parsed_line p = parse(c.words);
        ASSERT_EQ(p.result, parse_result::ok) << p.message;
        for (int i = 0; i < ZELTA_CHANNELS; ++i) {
            EXPECT_EQ(p.options.deadband[i], c.deadband[static_cast<size_t>(i)]) << i;
        }
    }
    const parsed_line p = parse({"--no-discovery", "--discovery-prefix", "ha/x", "--on-change",
                                 "--heartbeat", "0.5"});
    ASSERT_EQ(p.result, parse_result::ok) << p.message;
    EXPECT_FALSE(p.options.discovery);
    EXPECT_EQ(p.options.discovery_prefix, "ha/x");
    EXPECT_TRUE(p.options.on_change);
    EXPECT_EQ(p.options.heartbeat_s, 0.5);
}

TEST(mqtt_options, files_are_named_not_read) {
    const parsed_line p = parse({"--password-file", "/no/such/login", "--cafile=/no/such/ca.crt"});
    ASSERT_EQ(p.result, parse_result::ok) << p.message;
    EXPECT_EQ(p.options.password_file, "/no/such/login");
    EXPECT_EQ(p.options.cafile, "/no/such/ca.crt");
}

struct refused_case {
    std::vector<std::string> words;
    std::string reason; // a part of the message
};

TEST(mqtt_options, refused_with_the_reason) {
    const refused_case cases[] = {
        {{"--broker", "host:0"}, "--broker must be HOST or HOST:PORT"},
        {{"--broker", "host:65536"}, "--broker must be"},
        {{"--broker", "host:"}, "--broker must be"},
        {{"--broker", ":1883"}, "--broker must be"},
        {{"--broker", "host:18a"}, "--broker must be"},
        {{"--broker", "::1"}, "--broker must be"},
        {{"--broker", "[::1"}, "--broker must be"},
        {{"--broker", "[::1]1883"}, "--broker must be"},
        {{"--broker", ""}, "--broker must be"},
        {{"--prefix", "plant/+/zelta"}, "wildcard"},
        {{"--prefix", "plant/#"}, "wildcard"},
        {{"--prefix", ""}, "the prefix is empty"},
        {{"--prefix", "$SYS/zelta"}, "begins with $"},
        {{"--prefix", "bad\xff"}, "not UTF-8"},
        {{"--prefix", std::string(65536, 'p')}, "not a topic"},
        {{"--prefix", std::string(65520, 'p')}, "longer than 65535"},
        {{"--target", "a+b=1:2"}, "the name may hold only"},
        {{"--target", "a=1:2", "--target", "a=3:4"}, "same name"},
        {{"--target", "a=1"}, "not NAME=KEY:PORT"},
        {{"--qos", "2"}, "--qos must be 0 or 1"},
        {{"--qos", "one"}, "--qos must be 0 or 1"},
        {{"--max-rate", "0"}, "--max-rate must be"},
        {{"--max-rate", "-1"}, "--max-rate must be"},
        {{"--max-rate", "1000.5"}, "--max-rate must be"},
        {{"--max-rate", "inf"}, "--max-rate must be"},
        {{"--max-rate", "nan"}, "--max-rate must be"},
        {{"--max-rate", "5Hz"}, "--max-rate must be"},
        {{"--password-file", ""}, "--password-file needs a path"},
        {{"--cafile="}, "--cafile needs a path"},
        {{"--qos"}, "missing argument"},
        {{"-x"}, "unknown option"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"zelta=1098:1050"}, "no arguments are taken"},
        {{"--discovery-prefix", "home/+"}, "wildcard"},
        {{"--discovery-prefix", ""}, "the discovery prefix is empty"},
        {{"--deadband", "-1"}, "--deadband must be"},
        {{"--deadband", "9=1"}, "--deadband must be"},
        {{"--deadband", "0=1"}, "--deadband must be"},
        {{"--deadband", "1="}, "--deadband must be"},
        {{"--deadband", "nan"}, "--deadband must be"},
        {{"--heartbeat", "0"}, "--heartbeat must be"},
        {{"--heartbeat", "86401"}, "--heartbeat must be"},
        {{"--heartbeat", "1s"}, "--heartbeat must be"},
    };
    for (const refused_case &c : cases) {
        const parsed_line p = parse(c.words);
        SCOPED_TRACE(c.words[0].substr(0, 40));
        EXPECT_EQ(p.result, parse_result::error);
        EXPECT_NE(p.message.find(c.reason), std::string::npos) << p.message;
    }
}

// A password on the command line would be visible to every user of the
// host; getopt_long would even take --password for --password-file and name
// the password as a file in its error.
TEST(mqtt_options, a_password_on_the_command_line_is_refused_and_never_repeated) {
    const std::vector<std::vector<std::string>> lines = {
        {"--password", "s3cret-value"}, {"--password=s3cret-value"},
        {"--pass", "s3cret-value"},     {"--password-f", "s3cret-value"},
        {"--username", "s3cret-value"}, {"--user=s3cret-value"},
    };
    for (const auto &words : lines) {
        SCOPED_TRACE(words[0]);
        const parsed_line p = parse(words);
        EXPECT_EQ(p.result, parse_result::error);
        EXPECT_EQ(p.message.find("s3cret"), std::string::npos) << p.message;
        EXPECT_NE(p.message.find("unknown option"), std::string::npos) << p.message;
    }
    EXPECT_NE(parse({"--password", "x"}).message.find("--password-file"), std::string::npos);
    // The value of an option may look like an option.
    const parsed_line p = parse({"--prefix", "--password"});
    EXPECT_EQ(p.result, parse_result::ok) << p.message;
    EXPECT_EQ(p.options.prefix, "--password");
}

TEST(mqtt_options, help_and_version_end_the_program) {
    for (const char *word : {"--help", "-h", "--version", "-V"}) {
        SCOPED_TRACE(word);
        const parsed_line p = parse({word});
        EXPECT_EQ(p.result, parse_result::exit);
        EXPECT_NE(p.message.find("zelta-mqtt"), std::string::npos);
    }
    EXPECT_NE(parse({"--help"}).message.find("--password-file PATH"), std::string::npos);
}

TEST(mqtt_options, publish_period) {
    const std::pair<double, int64_t> cases[] = {{10, 100}, {1, 1000}, {0.1, 10000},
                                                {3, 333},  {1000, 1}, {0.001, 1000000}};
    for (const auto &[hz, ms] : cases) {
        EXPECT_EQ(publish_period_ms(hz), ms) << hz;
    }
}

} // namespace
