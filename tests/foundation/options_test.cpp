// The command line, against the real binary (refusals: status, stdout byte
// for byte, stderr) and in-process (the settings an accepted line leaves).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/options.h"
#include "support/process.h"

namespace {

struct refusal_case {
    std::vector<std::string> args;
    const char *out;
    bool getopt_speaks; // getopt's own diagnostic on stderr
};

const char resolution_msg[] = "zeltad: Resolution must be between 8 and 16\n";
const char types_msg[] = "zeltad: Channel types must be 8 letters (one per channel)\n";
const char factor_msg[] = "zeltad: filter factor must be greater than zero\n";
const char port_msg[] = "zeltad: Port must be > 1024\n";
const char key_msg[] = "zeltad: Shared memory key must be > 0\n";
const char device_msg[] = "zeltad: serial port not specified\n";
const char long_msg[] = "zeltad: serial port path too long\n";
const char block_mode_msg[] =
    "zeltad: block mode must be octal, 0600 to 0666 (read and write for zeltad's user)\n";

class refused_command_line : public testing::TestWithParam<refusal_case> {};

TEST_P(refused_command_line, prints_its_message_and_exits_99) {
    std::vector<std::string> argv{ZELTAD_BIN};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const run_result result = run_program(argv);
    EXPECT_EQ(result.status, 99);
    EXPECT_EQ(result.out, GetParam().out);
    if (GetParam().getopt_speaks) {
        EXPECT_NE(result.err.find("zeltad"), std::string::npos) << result.err;
    } else {
        EXPECT_EQ(result.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, refused_command_line,
    testing::ValuesIn(std::vector<refusal_case>{
        {{}, device_msg, false},
        {{"-r", "5"}, resolution_msg, false}, // an option error wins over a missing path
        {{"-r", "7", "/dev/null"}, resolution_msg, false},
        {{"-r", "17", "/dev/null"}, resolution_msg, false},
        {{"-r", "abc", "/dev/null"}, resolution_msg, false},
        {{"-r", "20", "-r", "12", "/dev/null"}, resolution_msg, false},
        {{"-r", "12", "-r", "20", "/dev/null"}, resolution_msg, false},
        {{"-r20", "-p", "1", "/dev/null"}, resolution_msg, false}, // stops at the first refusal
        {{"-p", "1024", "/dev/null"}, port_msg, false},
        {{"-p", "0x500", "/dev/null"}, port_msg, false}, // atoi: 0
        {{"-k", "0", "/dev/null"}, key_msg, false},
        {{"-k", "-1", "/dev/null"}, key_msg, false},
        {{"-f", "0", "/dev/null"}, factor_msg, false},
        {{"-f", "-3", "/dev/null"}, factor_msg, false},
        // Numbers that do not fit an int: atoi would have made something of them.
        {{"-r", "4294967308", "/dev/null"}, resolution_msg, false}, // 12 mod 2^32
        {{"-r", "99999999999999999999", "/dev/null"}, resolution_msg, false},
        {{"-f", "4294967306", "/dev/null"}, factor_msg, false},
        {{"-k", "4294968394", "/dev/null"}, key_msg, false},
        {{"-k", "-4294967295", "/dev/null"}, key_msg, false}, // 1 mod 2^32
        {{"-p", "4294968346", "/dev/null"}, port_msg, false},
        // The port bound is the low 16 bits.
        {{"-p", "65536", "/dev/null"}, port_msg, false}, // port 0: any free port
        {{"-p", "66559", "/dev/null"}, port_msg, false}, // port 1023
        {{"-t", "SSSSSSS", "/dev/null"}, types_msg, false},
        {{"-t", "SSSSSSSSS", "/dev/null"}, types_msg, false},
        {{"-t", "", "/dev/null"}, types_msg, false},
        {{"-u", "m"}, device_msg, false},
        {{"-r", "5", "--help"}, resolution_msg, false}, // in order: the refusal comes first
        {{"-x"}, device_msg, true},                     // unknown option, then no path
        {{"-r"}, device_msg, true},                     // final option without its argument
        {{std::string(device_path_size, 'p')}, long_msg, false},
        // The block's mode: octal, the owner's read and write, no execute bits.
        {{"--block-mode", "0777", "/dev/null"}, block_mode_msg, false},
        {{"--block-mode", "0400", "/dev/null"}, block_mode_msg, false},
        {{"--block-mode", "066", "/dev/null"}, block_mode_msg, false},
        {{"--block-mode", "1666", "/dev/null"}, block_mode_msg, false},
        {{"--block-mode", "0668", "/dev/null"}, block_mode_msg, false},
        {{"--block-mode", "rw-rw----", "/dev/null"}, block_mode_msg, false},
        {{"--block-mode", "", "/dev/null"}, block_mode_msg, false},
        {{"--block-mode", "00000000660", "/dev/null"}, block_mode_msg, false},
    }));

// --block-mode MODE sets the permission bits of a block zeltad creates.
TEST(block_mode_option, is_octal_and_defaults_to_0666) {
    const struct {
        std::vector<std::string> args;
        int mode;
    } cases[] = {{{}, 0666}, {{"--block-mode", "0660"}, 0660}, {{"--block-mode", "600"}, 0600},
                 {{"--block-mode=0640"}, 0640}, {{"--block-mode", "0644", "--block-mode", "0620"}, 0620},
                 {{"--block-mode", "00660"}, 0660}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> words{"zeltad"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        words.emplace_back("/dev/ttyS0");
        std::vector<char *> argv;
        for (auto &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(parse_options(static_cast<int>(words.size()), argv.data()).message, nullptr);
        EXPECT_EQ(block_mode, c.mode);
    }
}

// -h, --help and --version answer on stdout and end with 0, wherever they stand.
TEST(informational_command_line, prints_the_usage_or_the_version_and_exits_0) {
    const std::string version = std::string("zeltad ") + ZELTAD_VERSION + "\n";
    const std::string usage =
        "Usage: zeltad [-u letter] [-r bits] [-t types] [-f factor] [-p port] "
        "[-k key] device\n";
    struct line {
        std::vector<std::string> args;
        const std::string &starts;
    };
    const std::vector<line> lines{
        {{"-h"}, usage},
        {{"--help"}, usage},
        {{"-k", "5", "--help", "/dev/ttyS0"}, usage},
        {{"/dev/ttyS0", "-h"}, usage}, // options after the path count too
        {{"--version"}, version},
        {{"-r", "12", "--version", "-r", "5"}, version},
    };
    for (const auto &[args, starts] : lines) {
        std::vector<std::string> argv{ZELTAD_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(args.back());
        const run_result result = run_program(argv);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.substr(0, starts.size()), starts);
        EXPECT_EQ(result.err, "");
        if (&starts == &version) {
            EXPECT_EQ(result.out, version);
        }
    }
}

TEST(informational_command_line, the_usage_names_every_option_its_default_and_the_exit_statuses) {
    const std::string usage = run_program({ZELTAD_BIN, "--help"}).out;
    for (const char *text :
         {"-u letter", "-r bits", "(default 16)", "-t types", "(default SSSSSSSS)", "-f factor",
          "(default 10)", "-p port", "(default 1050)", "-k key", "(default 1098)", "--version",
          "Exit status: 0", " 1 ", " 2 ", " 3 ", " 4 ", "99 ", "255 "}) {
        EXPECT_NE(usage.find(text), std::string::npos) << text;
    }
}

// Accepted lines run on to the device; a missing one shows the path was taken.
TEST(accepted_command_line, goes_on_to_open_the_device_path) {
    const int key = unique_key();
    const std::string k = std::to_string(key);
    const std::string long_path = "/nonexistent/" + std::string(200, 'd');
    const std::string longest_path = "/" + std::string(device_path_size - 2, 'e');
    struct line {
        std::vector<std::string> args;
        std::string path;
    };
    const std::vector<line> lines{
        {{"-k", k, "/nonexistent/tty"}, "/nonexistent/tty"},
        {{"-r", "8", "-r", "16", "-p", "1025", "-f", "1", "-t", "ss--dd--", "-k", k, "-u", "x",
          "/nonexistent/a", "/nonexistent/b"},
         "/nonexistent/a"},
        {{"-r12bits", "-p70000", "-tabcdefgh", "-k" + k, "/nonexistent/tty"}, "/nonexistent/tty"},
        {{"-k", k, "-x", "/nonexistent/tty"}, "/nonexistent/tty"},
        {{"-k", k, long_path}, long_path},
        {{"-k", k, longest_path}, longest_path},
        {{"/nonexistent/tty", "-k", k}, "/nonexistent/tty"}, // options after the path count too
    };
    for (const auto &[args, path] : lines) {
        std::vector<std::string> argv{ZELTAD_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(path.substr(0, 40));
        const run_result result = run_program(argv);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.out, "zeltad: Unable to open " + path + "\n");
    }
    remove_segment(key);
}

// In-process: the settings that an accepted line leaves behind.
struct parse_case {
    std::vector<std::string> args;
    int resolution;
    char units;
    int port;
    int key;
    int factor;
    const char *types;
};

class parsed_settings : public testing::TestWithParam<parse_case> {};

TEST_P(parsed_settings, hold_the_last_value_of_each_option) {
    std::vector<std::string> words{"zeltad"};
    words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
    words.emplace_back("/dev/ttyS0");
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    opterr = 0;
    ASSERT_EQ(parse_options(static_cast<int>(words.size()), argv.data()).message, nullptr);
    EXPECT_EQ(resolution, GetParam().resolution);
    EXPECT_EQ(units, GetParam().units);
    EXPECT_EQ(port, GetParam().port);
    EXPECT_EQ(key, GetParam().key);
    EXPECT_EQ(filter_factor, GetParam().factor);
    EXPECT_STREQ(channel_types, GetParam().types);
    EXPECT_STREQ(device, "/dev/ttyS0");
}

INSTANTIATE_TEST_SUITE_P(
    table, parsed_settings,
    testing::ValuesIn(std::vector<parse_case>{
        {{}, 16, 0, 1050, 1098, 10, "SSSSSSSS"},
        {{"-r", "8"}, 8, 0, 1050, 1098, 10, "SSSSSSSS"},
        {{"-r", "10", "-r", "12"}, 12, 0, 1050, 1098, 10, "SSSSSSSS"},
        {{"-r", "12bits"}, 12, 0, 1050, 1098, 10, "SSSSSSSS"},
        {{"-p", "1025", "-k", "1", "-f", "1"}, 16, 0, 1025, 1, 1, "SSSSSSSS"},
        {{"-p", "70000", "-f", "100000"}, 16, 0, 70000, 1098, 100000, "SSSSSSSS"},
        {{"-r", " +12abc"}, 12, 0, 1050, 1098, 10, "SSSSSSSS"},
        {{"-p", "65535", "-k", "2147483647", "-f", "2147483647"},
         16,
         0,
         65535,
         2147483647,
         2147483647,
         "SSSSSSSS"},
        {{"-p", "66561", "-k", "\t 0042x"}, 16, 0, 66561, 42, 10, "SSSSSSSS"}, // binds 1025
        {{"-t", "ss--dd--"}, 16, 0, 1050, 1098, 10, "ss--dd--"},
        {{"-u", "m"}, 16, 'm', 1050, 1098, 10, "SSSSSSSS"},
        {{"-u", "millivolts"}, 16, 'm', 1050, 1098, 10, "SSSSSSSS"},
        {{"-u", "a", "-u", "M"}, 16, 'a', 1050, 1098, 10, "SSSSSSSS"},
        {{"-u", "m", "-u", "x"}, 16, 'm', 1050, 1098, 10, "SSSSSSSS"},
        {{"-u", "a", "-u", ""}, 16, 0, 1050, 1098, 10, "SSSSSSSS"},
        {{"-x", "-r", "9"}, 9, 0, 1050, 1098, 10, "SSSSSSSS"},
    }));

TEST(derived_settings, follow_the_resolution) {
    const int expected[][3] = {{8, 255, 13},     {9, 511, 16},     {10, 1023, 22},
                               {11, 2047, 35},   {12, 4095, 60},   {13, 8191, 110},
                               {14, 16383, 210}, {15, 32767, 410}, {16, 65535, 810}};
    for (const auto &row : expected) {
        resolution = row[0];
        derive_settings();
        EXPECT_EQ(max_value, row[1]) << row[0];
        EXPECT_EQ(conversion_ms, row[2]) << row[0];
    }
}

} // namespace
