// The simulator's inputs other than the pty: its command line and the
// modem-line log it follows.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "modem_log.h"
#include "options.h"
#include "support/process.h"

namespace {

std::string parse(std::vector<std::string> args, sim_options &options) {
    args.insert(args.begin(), "zelta-sim");
    std::vector<char *> argv;
    for (auto &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return parse_sim_options(static_cast<int>(args.size()), argv.data(), options);
}

TEST(command_line, sets_what_it_names) {
    sim_options options;
    ASSERT_EQ(parse({"--channel",
                     "3=const:-5",
                     "--channel=7=list:1,2",
                     "--seed",
                     "42",
                     "--scaled",
                     "--conversion-percent",
                     "80",
                     "--late-margin-ms",
                     "20",
                     "--fault",
                     "garbage 3 readings",
                     "--control",
                     "/tmp/c",
                     "--link",
                     "/tmp/l",
                     "--log",
                     "/tmp/g",
                     "--modem-log",
                     "/tmp/m",
                     "--instant",
                     "--conversion-ms",
                     "9",
                     "--delay",
                     "1=75",
                     "--delay=8=0",
                     "--queue",
                     "--background"},
                    options),
              "");
    EXPECT_EQ(options.signals[2].level, -5); // channel 3
    EXPECT_EQ(options.signals[6].values, (std::vector<long long>{1, 2}));
    EXPECT_EQ(options.signals[0].kind, signal_kind::constant); // not named: const:0
    EXPECT_EQ(options.signals[0].level, 0);
    EXPECT_EQ(options.seed, 42U);
    EXPECT_TRUE(options.scaled);
    EXPECT_TRUE(options.timing.instant);
    EXPECT_EQ(options.timing.conversion_percent, 80);
    EXPECT_EQ(options.timing.late_margin_ms, 20);
    EXPECT_EQ(options.fault.kind, fault_kind::garbage);
    EXPECT_EQ(options.fault.remaining, 3);
    EXPECT_EQ(options.fault.scope, fault_scope::readings);
    EXPECT_EQ(options.control_path, "/tmp/c");
    EXPECT_EQ(options.link_path, "/tmp/l");
    EXPECT_EQ(options.log_path, "/tmp/g");
    EXPECT_EQ(options.modem_log_path, "/tmp/m");
    EXPECT_EQ(options.timing.conversion_ms, 9);
    EXPECT_EQ(options.timing.delay_ms,
              (std::array<int, sim_channels>{75, no_delay, no_delay, no_delay, no_delay, no_delay,
                                             no_delay, 0}));
    EXPECT_TRUE(options.timing.queue);
    EXPECT_TRUE(options.background);
}

TEST(command_line, without_channels_plays_the_demo_set) {
    sim_options options;
    ASSERT_EQ(parse({}, options), "");
    EXPECT_EQ(options.signals[0].kind, signal_kind::sine);
    EXPECT_TRUE(options.scaled); // so that it fits every resolution
    EXPECT_EQ(options.timing.conversion_percent, 50);
    EXPECT_FALSE(options.timing.instant);
    EXPECT_EQ(options.fault.kind, fault_kind::none);
    EXPECT_EQ(options.timing.conversion_ms, no_delay);
    EXPECT_EQ(options.timing.delay_ms, no_channel_delays());
    EXPECT_FALSE(options.timing.queue); // a busy unit ignores what it receives
    EXPECT_FALSE(options.background);

    sim_options named;
    ASSERT_EQ(parse({"--channel", "1=const:1"}, named), "");
    EXPECT_FALSE(named.scaled); // counts as given, unless --scaled
}

TEST(command_line, refusals_name_the_problem) {
    struct bad_case {
        std::vector<std::string> args;
        const char *reason;
    };
    const bad_case cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"-x"}, "unknown option"},
        {{"--channel"}, "needs an argument"},
        {{"--channel", "9=const:1"}, "CHANNEL 1 to 8"},
        {{"--channel", "0=const:1"}, "CHANNEL 1 to 8"},
        {{"--channel", "1=wobble:3"}, "unknown signal"},
        {{"--seed", "-1"}, "--seed"},
        {{"--conversion-percent", "1001"}, "--conversion-percent"},
        {{"--late-margin-ms", "0"}, "--late-margin-ms"},
        {{"--fault", "sulky"}, "unknown fault"},
        {{"--link", ""}, "--link needs a path"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--instant=yes"}, "--instant"},
        {{"--conversion-ms", "60001"}, "--conversion-ms"},
        {{"--conversion-ms", "off"}, "--conversion-ms"},
        {{"--delay", "9=10"}, "CHANNEL 1 to 8"},
        {{"--delay", "1=-5"}, "--delay 1=-5: expected whole milliseconds"},
        {{"--delay", "1=off"}, "--delay 1=off"},
        {{"--delay", "75"}, "--delay 75"},
        {{"--queue=1"}, "--queue"},
        {{"--background=yes"}, "--background"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        sim_options options;
        const std::string error = parse(c.args, options);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(modem_log_line, rts_state_follows_each_request) {
    struct line_case {
        const char *line;
        bool before;
        bool after;
    };
    const line_case cases[] = {
        {"1.000000001 42 TIOCMBIC RTS DTR=0 RTS=0", true, false},
        {"1.000000001 42 TIOCMBIS RTS DTR=0 RTS=1", false, true},
        {"1.000000001 42 TIOCMBIC DTR DTR=0 RTS=1", true, true},
        {"1.000000001 42 TIOCMGET - DTR=1 RTS=0", true, false},
        {"1.000000001 42 CLOSE", true, false},
        {"", false, false},
        {"garbled RTS=x", true, true},
        {"1.0 42 TIOCMSET DTR|RTS DTR=1 RTS=1", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(rts_after_line(c.line, c.before), c.after);
    }
}

void append(const std::string &path, const char *text, const char *mode = "a") {
    FILE *file = std::fopen(path.c_str(), mode);
    ASSERT_NE(file, nullptr);
    std::fputs(text, file);
    std::fclose(file);
}

TEST(modem_log_follower, reads_appended_lines_keeps_partial_ones_and_restarts_on_truncation) {
    modem_follower follower;
    follower.path = temp_dir() + "/modem-follower-" + std::to_string(getpid());
    unlink(follower.path.c_str());

    EXPECT_FALSE(follow_modem_log(follower)); // no file yet: RTS stays active
    EXPECT_TRUE(follower.rts_active);

    append(follower.path, "1.0 7 TIOCMBIC DTR DTR=0 RTS=1\n1.1 7 TIOCMBIC RTS DTR=0 RTS=0\n");
    EXPECT_TRUE(follow_modem_log(follower));
    EXPECT_FALSE(follower.rts_active);

    append(follower.path, "1.6 7 TIOCMBIS RTS DTR=0 RT"); // the writer is mid-line
    EXPECT_FALSE(follow_modem_log(follower));
    EXPECT_FALSE(follower.rts_active);
    append(follower.path, "S=1\n");
    EXPECT_TRUE(follow_modem_log(follower));
    EXPECT_TRUE(follower.rts_active);

    append(follower.path, "2.0 8 TIOCMBIC RTS DTR=0 RTS=0\n", "w"); // a new, shorter log
    EXPECT_TRUE(follow_modem_log(follower));
    EXPECT_FALSE(follower.rts_active);
    unlink(follower.path.c_str());
}

} // namespace
