// What zeltad writes on standard error: one line per change of the unit's
// state, a reminder at most once per interval while the trouble lasts, the
// stop, and nothing at all for single readings.
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "e2e/daemon_fixture.h"
#include "e2e/status_support.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.rfind(prefix, 0) == 0;
}

class log_test : public daemon_test {
  protected:
    void TearDown() override {
        unsetenv("ZELTAD_REMINDER_S");
        daemon_test::TearDown();
    }
    std::string err() const { return read_file(zeltad.process.err_path); }
    bool logged(const std::string &text, int timeout_ms) {
        return eventually([&] { return err().find(text) != std::string::npos; }, timeout_ms);
    }
};

TEST_F(log_test, a_healthy_run_prints_nothing_but_server_ready_and_the_stop) {
    start_scanning({"--instant"}, {"-r", "8"}, 20);
    EXPECT_EQ(err(), "");
    EXPECT_EQ(stop_daemon(), 0);
    EXPECT_EQ(read_file(zeltad.process.out_path), "server ready\n");
    EXPECT_EQ(err(), "zeltad: stop requested through the block\n");
}

struct silence_case {
    const char *label;
    const char *reminder_s; // ZELTAD_REMINDER_S, or nullptr
    int fewest, most;       // reminders in the silence; most < 0: one a second at most
};

void PrintTo(const silence_case &c, std::ostream *out) {
    *out << c.label;
}

class silent_period : public log_test, public testing::WithParamInterface<silence_case> {};

// About four seconds of a silent unit: hundreds of failed readings, a line
// when it starts, reminders as often as the interval allows, a line when it
// ends.
TEST_P(silent_period, gives_a_line_at_each_end_and_reminders_between) {
    const silence_case &c = GetParam();
    if (c.reminder_s != nullptr) {
        setenv("ZELTAD_REMINDER_S", c.reminder_s, 1);
    }
    start_scanning({"--instant"}, {"-r", "8", "-t", "SS------"}, 3);
    control("fault silent readings");
    ASSERT_TRUE(logged("went silent", 10000)) << err();
    const double silent_at = monotonic_seconds();
    usleep(3800000);
    const long long failed = query_status(port).value_or(status_reply{}).number("failed");
    control("healthy");
    ASSERT_TRUE(logged("answered again", 10000)) << err();
    const double silence_s = monotonic_seconds() - silent_at;
    EXPECT_EQ(stop_daemon(), 0);

    const std::vector<std::string> lines = lines_of(err());
    ASSERT_GE(lines.size(), 3u) << err();
    const std::string unit = "zeltad: unit on " + sim.link;
    EXPECT_EQ(lines.front(),
              unit + " went silent after 4 failed readings in a row, recovery started");
    int reminders = 0;
    for (size_t i = 1; i + 2 < lines.size(); ++i) {
        EXPECT_TRUE(starts_with(lines[i], unit + " still silent after ")) << lines[i];
        EXPECT_NE(lines[i].find(" failed readings, "), std::string::npos) << lines[i];
        ++reminders;
    }
    EXPECT_GE(reminders, c.fewest) << err();
    if (c.most >= 0) {
        EXPECT_LE(reminders, c.most) << err();
    }
    EXPECT_LE(reminders, static_cast<int>(silence_s) + 1) << "more than one a second";

    const std::string &back = lines[lines.size() - 2];
    ASSERT_TRUE(starts_with(back, unit + " answered again after ")) << back;
    double seconds = 0;
    unsigned long long count = 0;
    ASSERT_EQ(std::sscanf(back.c_str() + unit.size(),
                          " answered again after %lf s and %llu failed readings", &seconds, &count),
              2)
        << back;
    EXPECT_GE(seconds, 3.8);
    EXPECT_LT(seconds, silence_s + 2);
    EXPECT_GE(count, static_cast<unsigned long long>(failed));
    EXPECT_GT(failed, 50) << "the silence had many readings, none of them logged";
    EXPECT_EQ(lines.back(), "zeltad: stop requested through the block");
}

INSTANTIATE_TEST_SUITE_P(table, silent_period,
                         testing::ValuesIn(std::vector<silence_case>{
                             {"every_second", "1", 2, -1},
                             {"every_ten_minutes", nullptr, 0, 0},
                         }),
                         [](const testing::TestParamInfo<silence_case> &param_info) {
                             return std::string(param_info.param.label);
                         });

TEST_F(log_test, an_unplug_and_a_replug_give_three_lines) {
    start_scanning({"--instant"}, {"-r", "8", "-t", "SS------"}, 3);
    control("unplug");
    ASSERT_TRUE(logged("hung up", 10000)) << err();
    usleep(500000);
    control("replug");
    ASSERT_TRUE(logged("answered again", 15000)) << err();
    EXPECT_EQ(stop_daemon(), 0);
    const std::vector<std::string> lines = lines_of(err());
    ASSERT_EQ(lines.size(), 4u) << err();
    EXPECT_EQ(lines[0],
              "zeltad: line " + sim.link + " hung up or gone, opening it again at each recovery");
    EXPECT_TRUE(starts_with(lines[1], "zeltad: line " + sim.link + " opened again after "))
        << lines[1];
    EXPECT_TRUE(starts_with(lines[2], "zeltad: unit on " + sim.link + " answered again after "))
        << lines[2];
    EXPECT_EQ(lines[3], "zeltad: stop requested through the block");
}

// Standard error a pipe that is held open and never read, filled within a
// second by one trace line per transaction: scans go on, queries are
// answered, SIGTERM is acted on, and once the pipe is read again the next
// line that gets through says how many were dropped.
TEST_F(log_test, a_full_stderr_pipe_never_stops_the_daemon) {
    const std::string fifo = temp_dir() + "/stderr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); // never read until the end
    ASSERT_GE(held, 0);
    fcntl(held, F_SETPIPE_SZ, 4096);
    ASSERT_TRUE(start_sim(sim, {"--instant"})) << read_file(sim.process.err_path);
    const std::vector<std::string> daemon_argv{ZELTAD_BIN, "-k", std::to_string(key), "-p",
                                               std::to_string(port), "-r", "8", "-t", "SS------",
                                               "--trace", sim.link};
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + fifo};
    argv.insert(argv.end(), daemon_argv.begin(), daemon_argv.end());
    zeltad.process = start_program(argv, {std::string("LD_PRELOAD=") + MODEMLINES_LIB,
                                          "ZELTA_MODEM_LOG=" + sim.modem_log});
    ASSERT_TRUE(eventually([&] { return (block = attach_block(key)) != nullptr; }, 5000));
    ASSERT_TRUE(wait_for_scans(block, 2, 10000)) << read_file(zeltad.process.out_path);

    // Full within a second or so: the pipe holds one page, a trace line is
    // ~50 bytes and there are about a hundred a second.
    usleep(1500000);
    int queued = 0;
    ASSERT_EQ(ioctl(held, FIONREAD, &queued), 0);
    EXPECT_GT(queued, 0) << "nothing logged";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int before = load_word(block->scan_count);
        EXPECT_TRUE(eventually([&] { return load_word(block->scan_count) > before + 5; }, 5000))
            << "scans stopped";
        EXPECT_TRUE(query_status(port).has_value()) << "queries unanswered";
    }

    // Read the pipe empty: the next line tells of the dropped ones.
    std::string text;
    char buffer[4096];
    const auto drain = [&] {
        ssize_t got = 0;
        while ((got = read(held, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
    };
    drain();
    EXPECT_TRUE(eventually(
        [&] {
            drain();
            return text.find(" log lines dropped: standard error did not take them\n") !=
                   std::string::npos;
        },
        5000))
        << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    const size_t at = text.find(" log lines dropped");
    const size_t from = text.rfind("zeltad: ", at);
    EXPECT_GT(std::atoll(text.c_str() + from + 8), 10) << "lines were dropped while it was full";

    // Full again, then a stop signal: acted on at once.
    usleep(1000000);
    ASSERT_EQ(kill(zeltad.process.pid, SIGTERM), 0);
    EXPECT_EQ(wait_program(zeltad.process, 5000), 0) << "SIGTERM not acted on";
    close(held);
}

} // namespace
