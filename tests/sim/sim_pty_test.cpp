// zelta-sim end to end: the running simulator over its pty, its control
// socket, its request log, unplugging, modem-line following and its exit.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sim_harness.h"
#include "support/pty.h"

namespace {

constexpr int window_ms = 150; // long enough for any reply with --instant
constexpr long long ms = 1000000;

// Channels with fixed values, so that every reply can be written down. The
// request bytes carry the channel's index, its number less 1.
const std::vector<std::string> fixed_channels = {
    "--channel", "1=const:1000",  "--channel", "2=list:100,200,-300", "--channel", "3=const:-300",
    "--channel", "4=const:5000",  "--channel", "5=cycle:7,-8",        "--channel", "6=const:1000",
    "--channel", "7=const:65535", "--channel", "8=const:-70000"};

std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

class sim_test : public testing::Test {
  protected:
    void start(const std::vector<std::string> &extra, bool follow_modem_log = false) {
        ASSERT_TRUE(start_sim(sim, extra, follow_modem_log));
        line = open_raw_line(sim.link);
        ASSERT_GE(line, 0);
    }
    void TearDown() override {
        if (line >= 0) {
            close(line);
        }
        stop_sim(sim);
    }
    std::string last_action() {
        const auto lines = sim_log_lines(sim);
        return lines.empty() ? "" : lines.back().substr(lines.back().rfind(' ') + 1);
    }
    sim_under_test sim;
    int line = -1;
};

// --- replies ------------------------------------------------------------

struct reply_case {
    const char *name;
    unsigned char request;
    std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const reply_case &c, std::ostream *out) {
    *out << c.name;
}

class reply_test : public sim_test, public testing::WithParamInterface<reply_case> {};

TEST_P(reply_test, unit_answers_as_a_real_one) {
    start(with(fixed_channels, {"--instant"}));
    EXPECT_EQ(exchange(line, GetParam().request, window_ms), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    requests, reply_test,
    testing::Values(reply_case{"version", 0x01, bytes({16, 10})},
                    reply_case{"ch1_16bit_S", 0x1F, bytes({'+', 0x03, 0xE8})},
                    reply_case{"ch1_16bit_other", 0x1E, bytes({'+', 0x03, 0xE8})},
                    reply_case{"ch3_10bit_S_negative", 0x53, bytes({'-', 0x01, 0x2C})},
                    reply_case{"ch4_12bit_clamped", 0x76, bytes({'+', 0x0F, 0xFF})},
                    reply_case{"ch6_8bit_clamped", 0xAF, bytes({'+', 0x00, 0xFF})},
                    reply_case{"ch7_16bit_full_scale", 0xDF, bytes({'+', 0xFF, 0xFF})},
                    reply_case{"ch8_16bit_negative_full_scale", 0xFF, bytes({'-', 0xFF, 0xFF})},
                    reply_case{"unknown_zero", 0x00, ""},
                    reply_case{"unknown_resolution_7", 0x0D, ""},
                    reply_case{"unknown_05", 0x05, ""}),
    [](const testing::TestParamInfo<reply_case> &param) { return param.param.name; });

TEST_F(sim_test, list_plays_once_then_holds_and_cycle_starts_over) {
    start(with(fixed_channels, {"--instant"}));
    const std::string list_expected[] = {bytes({'+', 0, 100}), bytes({'+', 0, 200}),
                                         bytes({'-', 1, 0x2C}), bytes({'-', 1, 0x2C})};
    for (const auto &expected : list_expected) {
        EXPECT_EQ(exchange(line, 0x3F, window_ms, 3), expected); // channel 2, 16 bits
    }
    const std::string cycle_expected[] = {bytes({'+', 0, 7}), bytes({'-', 0, 8}),
                                          bytes({'+', 0, 7})};
    for (const auto &expected : cycle_expected) {
        EXPECT_EQ(exchange(line, 0x9F, window_ms, 3), expected); // channel 5, 16 bits
    }
}

TEST_F(sim_test, scaled_signals_shrink_with_the_resolution) {
    start(with(fixed_channels, {"--instant", "--scaled"}));
    EXPECT_EQ(exchange(line, 0x16, window_ms, 3), bytes({'+', 0, 62})); // 1000 / 16 at 12 bits
    EXPECT_EQ(exchange(line, 0x1E, window_ms, 3), bytes({'+', 0x03, 0xE8}));
}

TEST_F(sim_test, channel_command_changes_a_signal_while_running) {
    start(with(fixed_channels, {"--instant"}));
    EXPECT_EQ(sim_command(sim, "channel 1=list:-1,2"), "ok");
    EXPECT_EQ(exchange(line, 0x1F, window_ms, 3), bytes({'-', 0, 1}));
    EXPECT_EQ(exchange(line, 0x1F, window_ms, 3), bytes({'+', 0, 2}));
}

// --- timing -------------------------------------------------------------

struct pacing_case {
    const char *name;
    std::vector<std::string> options;
    unsigned char request;
    std::size_t length;
    long long at_least_ns; // conversion plus (length - 1) character times
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const pacing_case &c, std::ostream *out) {
    *out << c.name;
}

class pacing_test : public sim_test, public testing::WithParamInterface<pacing_case> {};

TEST_P(pacing_test, reply_is_never_early) {
    const auto &c = GetParam();
    start(with(fixed_channels, c.options));
    tcflush(line, TCIFLUSH);
    const long long sent = monotonic_ns();
    ASSERT_EQ(write(line, &c.request, 1), 1);
    const std::string reply = read_some(line, c.length, 3000);
    const long long took = monotonic_ns() - sent;
    EXPECT_EQ(reply.size(), c.length);
    EXPECT_GE(took, c.at_least_ns);
    EXPECT_LT(took, c.at_least_ns + 1000 * ms); // generous: a loaded machine is slow, not early
}

INSTANTIATE_TEST_SUITE_P(
    timing, pacing_test,
    testing::Values(
        pacing_case{"version", {}, 0x01, 2, 1041667},
        pacing_case{"reading_12bit_half", {}, 0x16, 3, 25 * ms + 2 * 1041667},
        pacing_case{
            "reading_10bit_full", {"--conversion-percent", "100"}, 0x12, 3, 12 * ms + 2 * 1041667},
        pacing_case{"late_reading_8bit", {"--instant", "--fault", "late"}, 0x0E, 3, 63 * ms},
        pacing_case{"late_version_margin_20",
                    {"--instant", "--fault", "late", "--late-margin-ms", "20"},
                    0x01,
                    2,
                    70 * ms}),
    [](const testing::TestParamInfo<pacing_case> &param) { return param.param.name; });

TEST_F(sim_test, instant_unit_answers_without_the_conversion_time) {
    start(with(fixed_channels, {"--instant"}));
    const long long sent = monotonic_ns();
    EXPECT_EQ(exchange(line, 0x1F, 3000, 3).size(), 3U);
    EXPECT_LT(monotonic_ns() - sent, 300 * ms); // the paced unit takes 400 ms at 16 bits
}

TEST_F(sim_test, busy_unit_ignores_a_second_request) {
    start(fixed_channels);
    const unsigned char two[] = {0x16, 0x01}; // a 12-bit reading, then a version probe
    ASSERT_EQ(write(line, two, 2), 2);
    EXPECT_EQ(read_some(line, 16, 300), bytes({'+', 0x03, 0xE8}));
    const auto log = sim_log_lines(sim);
    ASSERT_EQ(log.size(), 2U);
    EXPECT_NE(log[1].find(" 0x01 version ignored-busy"), std::string::npos) << log[1];
}

// A unit that does not cancel: channel 1 answers after 400 ms, channel 2
// after 30 ms, and channel 2 is asked at 60 ms, when a daemon at 12 bits
// gives up on channel 1 (the long delay leaves room for a slow machine). Both
// replies come, channel 2's after channel 1's; the settings come from the
// command line or the control socket alike.
class queue_pty_test : public sim_test, public testing::WithParamInterface<bool> {};

TEST_P(queue_pty_test, late_answer_and_the_next_channels_answer_both_come) {
    const bool by_control = GetParam();
    const std::vector<std::string> settings = {"--queue", "--delay", "1=400", "--delay", "2=30"};
    start(by_control ? fixed_channels : with(fixed_channels, settings));
    if (by_control) {
        for (const char *command : {"queue on", "delay 1=400", "delay 2=30"}) {
            ASSERT_EQ(sim_command(sim, command), "ok") << command;
        }
    }
    EXPECT_NE(sim_command(sim, "status")
                  .find(" queue=1 waiting=0 conversion_ms=- "
                        "delay_ms=400,30,-,-,-,-,-,-"),
              std::string::npos);
    tcflush(line, TCIFLUSH);
    const unsigned char channel_1 = 0x17, channel_2 = 0x37; // 12 bits
    const long long start_ns = monotonic_ns();
    ASSERT_EQ(write(line, &channel_1, 1), 1);
    usleep(60000);
    ASSERT_EQ(write(line, &channel_2, 1), 1);
    EXPECT_EQ(read_some(line, 3, 3000), bytes({'+', 0x03, 0xE8}));
    const long long first_ns = monotonic_ns();
    EXPECT_EQ(read_some(line, 3, 3000), bytes({'+', 0, 100}));
    const long long second_ns = monotonic_ns();
    EXPECT_GE(first_ns - start_ns, 400 * ms);
    EXPECT_LT(second_ns - start_ns, 3000 * ms);

    const auto log = sim_log_lines(sim);
    ASSERT_EQ(log.size(), 2U);
    EXPECT_NE(log[1].find(" 0x37 read channel=2 resolution=12 type=1 queued answered value=100"),
              std::string::npos)
        << log[1];
    EXPECT_NE(sim_command(sim, "status").find(" ignored=0 replies=2 faults=0 queued=1 "),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(settings, queue_pty_test, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param) {
                             return param.param ? "by_control" : "by_command_line";
                         });

TEST_F(sim_test, conversion_time_in_ms_replaces_the_percentage_until_turned_off) {
    start(with(fixed_channels, {"--conversion-ms", "300"}));
    const auto reply_ms = [this] {
        tcflush(line, TCIFLUSH);
        const unsigned char reading = 0x0F; // channel 1, 8 bits: 1.5 ms at 50 %
        const long long sent = monotonic_ns();
        EXPECT_EQ(write(line, &reading, 1), 1);
        EXPECT_EQ(read_some(line, 3, 3000).size(), 3U);
        return (monotonic_ns() - sent) / ms;
    };
    EXPECT_GE(reply_ms(), 300);
    ASSERT_EQ(sim_command(sim, "conversion off"), "ok");
    EXPECT_LT(reply_ms(), 250); // generous: the percentage gives 3.6 ms
    ASSERT_EQ(sim_command(sim, "conversion 300"), "ok");
    EXPECT_GE(reply_ms(), 300);
}

// --- faults -------------------------------------------------------------

struct fault_case {
    const char *name;
    const char *command;
    unsigned char request;
    std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const fault_case &c, std::ostream *out) {
    *out << c.name;
}

class fault_test : public sim_test, public testing::WithParamInterface<fault_case> {};

TEST_P(fault_test, spoils_one_reply_then_unit_is_healthy) {
    const auto &c = GetParam();
    start(with(fixed_channels, {"--instant"}));
    ASSERT_EQ(sim_command(sim, c.command), "ok");
    EXPECT_EQ(exchange(line, c.request, window_ms), c.expected);
    const std::string healthy = c.request == 0x01 ? bytes({16, 10}) : bytes({'+', 0x03, 0xE8});
    EXPECT_EQ(exchange(line, c.request, window_ms), healthy);
}

INSTANTIATE_TEST_SUITE_P(
    faults, fault_test,
    testing::Values(fault_case{"silent_reading", "fault silent 1", 0x1F, ""},
                    fault_case{"silent_version", "fault silent 1", 0x01, ""},
                    fault_case{"garbage_reading", "fault garbage 1", 0x1F, bytes({'?', 3, 0xE8})},
                    fault_case{"garbage_version", "fault garbage 1", 0x01, bytes({'?', 10})},
                    fault_case{"short_reading", "fault short 1", 0x1F, bytes({'+', 3})},
                    fault_case{"short_version", "fault short 1", 0x01, bytes({16})},
                    fault_case{"surplus_reading", "fault surplus 1", 0x1F,
                               bytes({'+', 3, 0xE8, 0})},
                    fault_case{"surplus_version", "fault surplus 1", 0x01, bytes({16, 10, 0})},
                    fault_case{"wrong_version", "fault wrong-version 1", 0x01, bytes({16, 11})}),
    [](const testing::TestParamInfo<fault_case> &param) { return param.param.name; });

TEST_F(sim_test, fault_count_and_scope_decide_which_requests_suffer) {
    start(with(fixed_channels, {"--instant"}));
    ASSERT_EQ(sim_command(sim, "fault silent 2 readings"), "ok");
    EXPECT_EQ(exchange(line, 0x01, window_ms), bytes({16, 10})); // out of scope, count kept
    EXPECT_NE(sim_command(sim, "status").find(" fault=silent remaining=2 scope=readings "),
              std::string::npos);
    EXPECT_EQ(exchange(line, 0x1F, window_ms), "");
    EXPECT_EQ(exchange(line, 0x1F, window_ms), "");
    EXPECT_EQ(exchange(line, 0x1F, window_ms), bytes({'+', 3, 0xE8}));
    const std::string status = sim_command(sim, "status");
    EXPECT_NE(status.find("fault=healthy remaining=- scope=all requests=4 versions=1 readings=3 "
                          "unknown=0 ignored=0 replies=2 faults=2"),
              std::string::npos)
        << status;
}

TEST_F(sim_test, lasting_fault_holds_until_healthy) {
    start(with(fixed_channels, {"--instant"}));
    ASSERT_EQ(sim_command(sim, "fault wrong-version"), "ok");
    EXPECT_EQ(exchange(line, 0x1F, window_ms), bytes({'+', 3, 0xE8})); // readings unaffected
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchange(line, 0x01, window_ms), bytes({16, 11}));
    }
    ASSERT_EQ(sim_command(sim, "healthy"), "ok");
    EXPECT_EQ(exchange(line, 0x01, window_ms), bytes({16, 10}));
}

TEST_F(sim_test, fault_from_the_command_line_applies_from_the_start) {
    start(with(fixed_channels, {"--instant", "--fault", "silent versions"}));
    EXPECT_EQ(exchange(line, 0x01, window_ms), "");
    EXPECT_EQ(exchange(line, 0x1F, window_ms), bytes({'+', 3, 0xE8}));
    ASSERT_EQ(sim_command(sim, "healthy"), "ok");
    EXPECT_EQ(exchange(line, 0x01, window_ms), bytes({16, 10}));
}

TEST_F(sim_test, control_refuses_bad_commands_and_answers_each_line_in_order) {
    start(fixed_channels);
    for (const char *bad :
         {"reboot", "fault", "fault sulky", "fault silent 0", "healthy 3", "channel 9=const:1",
          "channel 0=const:1", "replug"}) { // replug while plugged in
        SCOPED_TRACE(bad);
        EXPECT_EQ(sim_command(sim, bad).rfind("error ", 0), 0U);
    }
    // Several lines in one write: one answer each, in order.
    EXPECT_EQ(sim_command(sim, "fault garbage\nbogus\nhealthy").substr(0, 2), "ok");
    EXPECT_NE(sim_command(sim, "status").find("fault=healthy"), std::string::npos);
}

// --- request log --------------------------------------------------------

TEST_F(sim_test, log_has_one_stamped_line_per_byte_with_what_was_done) {
    start(with(fixed_channels, {"--instant"}));
    const long long before = monotonic_ns();
    exchange(line, 0x1F, window_ms, 3);
    exchange(line, 0x01, window_ms, 2);
    exchange(line, 0x05, 20);
    ASSERT_EQ(sim_command(sim, "fault garbage 1"), "ok");
    exchange(line, 0x76, window_ms, 3);
    const long long after = monotonic_ns();

    const auto log = sim_log_lines(sim);
    ASSERT_EQ(log.size(), 4U);
    const std::string expected_tails[] = {
        " 0x1f read channel=1 resolution=16 type=1 answered value=1000",
        " 0x01 version answered",
        " 0x05 unknown ignored",
        " 0x76 read channel=4 resolution=12 type=0 garbage value=4095",
    };
    const std::regex stamp("^([0-9]+)\\.([0-9]{9}) ");
    long long previous = before;
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(log[i]);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(log[i], match, stamp));
        EXPECT_EQ(log[i].substr(static_cast<std::size_t>(match.length(0)) - 1), expected_tails[i]);
        const long long at = std::stoll(match[1]) * 1000000000LL + std::stoll(match[2]);
        EXPECT_GE(at, previous); // CLOCK_MONOTONIC, in order
        EXPECT_LE(at, after);
        previous = at;
    }
}

// --- unplug and replug --------------------------------------------------

bool sees_hang_up(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 2000) <= 0) {
        return false;
    }
    char byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    return (waiting.revents & POLLHUP) != 0 || n == 0 || (n < 0 && errno == EIO);
}

TEST_F(sim_test, unplug_hangs_up_and_replug_brings_a_new_pty_behind_the_link) {
    start(with(fixed_channels, {"--instant"}));
    ASSERT_EQ(exchange(line, 0x01, window_ms, 2), bytes({16, 10}));

    ASSERT_EQ(sim_command(sim, "unplug"), "ok");
    EXPECT_TRUE(sees_hang_up(line));
    struct stat info {};
    EXPECT_NE(lstat(sim.link.c_str(), &info), 0); // link removed
    EXPECT_NE(sim_command(sim, "status").find("plugged=0 pty=-"), std::string::npos);
    EXPECT_EQ(sim_command(sim, "unplug").rfind("error ", 0), 0U);

    ASSERT_EQ(sim_command(sim, "replug"), "ok");
    const auto lines = sim_output_lines(sim, 2);
    ASSERT_EQ(lines.size(), 2U);
    char target[256] = {};
    ASSERT_GT(readlink(sim.link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(lines[1], target);
    EXPECT_NE(sim_command(sim, "status").find("plugged=1 pty=" + lines[1] + " "),
              std::string::npos);

    const int fresh = open_raw_line(sim.link);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(exchange(fresh, 0x1F, window_ms, 3), bytes({'+', 3, 0xE8}));
    close(fresh);
}

TEST_F(sim_test, daemon_closing_its_side_costs_the_simulator_nothing) {
    start(with(fixed_channels, {"--instant"}));
    close(line);
    line = -1;
    const auto cpu_ticks = [this] {
        const std::string stat = read_file("/proc/" + std::to_string(sim.process.pid) + "/stat");
        const auto fields = stat.substr(stat.rfind(')') + 2);
        long long utime = 0, stime = 0;
        std::sscanf(fields.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime,
                    &stime);
        return utime + stime;
    };
    const long long before = cpu_ticks();
    usleep(500000);
    EXPECT_LT(cpu_ticks() - before, sysconf(_SC_CLK_TCK) / 5); // far below a busy loop's 50
    line = open_raw_line(sim.link);
    ASSERT_GE(line, 0);
    EXPECT_EQ(exchange(line, 0x01, window_ms, 2), bytes({16, 10}));
}

// --- modem lines --------------------------------------------------------

void append_line(const std::string &path, const std::string &text) {
    FILE *file = std::fopen(path.c_str(), "a");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

TEST_F(sim_test, unit_is_held_in_reset_while_the_modem_log_says_rts_inactive) {
    start(with(fixed_channels, {"--instant"}), true);
    EXPECT_EQ(exchange(line, 0x01, window_ms, 2), bytes({16, 10})); // no log yet: RTS active

    append_line(sim.modem_log, "10.000000000 4242 TIOCMBIC DTR DTR=0 RTS=1\n"
                               "10.000000100 4242 TIOCMBIC RTS DTR=0 RTS=0\n");
    EXPECT_EQ(exchange(line, 0x01, window_ms), "");
    EXPECT_EQ(last_action(), "ignored-in-reset");
    EXPECT_EQ(exchange(line, 0x1F, window_ms), "");
    EXPECT_EQ(last_action(), "ignored-in-reset");
    EXPECT_NE(sim_command(sim, "status").find("rts=0"), std::string::npos);

    append_line(sim.modem_log, "10.500000000 4242 TIOCMBIS RTS DTR=0 RTS=1\n");
    EXPECT_EQ(exchange(line, 0x01, window_ms, 2), bytes({16, 10}));
    EXPECT_EQ(last_action(), "answered");

    append_line(sim.modem_log, "11.000000000 4242 TIOCMBIC RTS DTR=0 RTS=0\n"
                               "11.000000100 4242 CLOSE\n"
                               "12.000000000 4343 TIOCMBIC DTR DTR=0 RTS=1\n");
    EXPECT_EQ(exchange(line, 0x01, window_ms, 2), bytes({16, 10})); // a new daemon, RTS active
    append_line(sim.modem_log, "13.000000000 4343 CLOSE\n");
    EXPECT_EQ(exchange(line, 0x01, window_ms), "");
}

TEST_F(sim_test, reset_drops_the_reply_in_progress) {
    start(fixed_channels, true);
    tcflush(line, TCIFLUSH);
    const unsigned char reading = 0x1F; // 16 bits: 400 ms of conversion
    ASSERT_EQ(write(line, &reading, 1), 1);
    usleep(50000);
    append_line(sim.modem_log, "1.0 77 TIOCMBIC RTS DTR=0 RTS=0\n");
    EXPECT_EQ(read_some(line, 3, 700), "");
}

// --- start and end ------------------------------------------------------

class stop_signal_test : public sim_test, public testing::WithParamInterface<int> {};

TEST_P(stop_signal_test, removes_link_and_socket_and_exits_0) {
    start(fixed_channels);
    struct stat info {};
    ASSERT_EQ(lstat(sim.control.c_str(), &info), 0);
    ASSERT_EQ(kill(sim.process.pid, GetParam()), 0);
    EXPECT_EQ(wait_program(sim.process, 5000), 0);
    EXPECT_NE(lstat(sim.link.c_str(), &info), 0);
    EXPECT_NE(lstat(sim.control.c_str(), &info), 0);
}

INSTANTIATE_TEST_SUITE_P(signals, stop_signal_test, testing::Values(SIGTERM, SIGINT));

TEST(sim_command_line, bad_arguments_exit_2_with_a_message_on_stderr) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--channel", "9=const:1"},
        {"--channel", "1=wave:1"},
        {"--channel", "0=const:1"},
        {"--fault", "sulky"},
        {"--conversion-percent"},
        {"--seed", "x"},
        {"leftover"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv{ZELTA_SIM_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const run_result result = run_program(argv);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err.rfind("zelta-sim: ", 0), 0U) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST(sim_command_line, help_describes_every_interface) {
    const run_result result = run_program({ZELTA_SIM_BIN, "--help"});
    EXPECT_EQ(result.status, 0);
    for (const char *section : {"Signals", "Timing model", "Faults", "Control commands",
                                "Request log", "Modem lines", "Example"}) {
        EXPECT_NE(result.out.find(section), std::string::npos) << section;
    }
}

// A simulator in the background is no child of ours: ended by its pid,
// whatever failed before.
struct background_guard {
    int pid;
    ~background_guard() {
        if (pid > 0 && kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
        }
    }
};

// --background returns once everything a client needs exists, with the pty's
// path and the pid of the simulator that goes on.
TEST(sim_command_line, background_returns_once_link_and_socket_exist) {
    const std::string dir = temp_dir() + "/sim-background-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    const std::string link = dir + "/link", control = dir + "/control";
    const run_result result = run_program(
        {ZELTA_SIM_BIN, "--background", "--instant", "--link", link, "--control", control});
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat info {};
    const bool ready = lstat(link.c_str(), &info) == 0 && lstat(control.c_str(), &info) == 0;
    const std::regex output("^(/dev/pts/[0-9]+)\n([0-9]+)\n$");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.out, match, output)) << result.out;
    const int pid = std::stoi(match[2]);
    const background_guard guard{pid};
    EXPECT_TRUE(ready);
    EXPECT_EQ(getsid(pid), pid); // a session of its own, away from the caller's terminal

    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(match[1], target);
    const int line = open_raw_line(link);
    ASSERT_GE(line, 0);
    EXPECT_EQ(exchange(line, 0x01, window_ms, 2), bytes({16, 10}));
    close(line);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return lstat(control.c_str(), &info) != 0; }, 5000));
    EXPECT_NE(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(eventually(
        [&] {
            return kill(pid, 0) != 0 ||
                   read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") !=
                       std::string::npos;
        },
        5000));
    rmdir(dir.c_str());
}

TEST(sim_command_line, background_start_that_fails_exits_1_in_the_foreground) {
    const run_result result =
        run_program({ZELTA_SIM_BIN, "--background", "--link", "/nonexistent-dir/link"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("zelta-sim: ", 0), 0U) << result.err;
    EXPECT_EQ(result.out, ""); // neither a path nor a pid: nothing went to the background
}

TEST(sim_command_line, link_over_a_plain_file_is_refused) {
    const std::string path = temp_dir() + "/sim-plain-" + std::to_string(getpid());
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    const run_result result = run_program({ZELTA_SIM_BIN, "--link", path});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("not a symlink"), std::string::npos) << result.err;
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    unlink(path.c_str());
}

} // namespace
