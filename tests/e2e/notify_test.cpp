// Service notification end to end: zeltad under a stand-in for systemd, a
// Unix datagram socket of the test's own named in NOTIFY_SOCKET.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "e2e/daemon_fixture.h"
#include "support/notify_listener.h"

namespace {

class notify_test : public daemon_test {
  protected:
    void SetUp() override {
        daemon_test::SetUp();
        ASSERT_TRUE(listener.bound());
        setenv("NOTIFY_SOCKET", listener.path().c_str(), 1);
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    void TearDown() override {
        daemon_test::TearDown();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
    }

    const std::vector<std::string> &messages() { return listener.messages(); }
    // Messages equal to message.
    int count(const std::string &message) {
        int found = 0;
        for (const auto &m : messages()) {
            found += m == message ? 1 : 0;
        }
        return found;
    }
    bool arrives(const std::string &prefix, int timeout_ms) {
        return eventually([&] { return listener.count_starting(prefix) > 0; }, timeout_ms);
    }
    std::string all() {
        std::string text;
        for (const auto &m : messages()) {
            text += "[" + m + "] ";
        }
        return text;
    }

    notify_listener listener;
};

TEST_F(notify_test, tells_ready_each_change_of_state_and_the_stop) {
    start_scanning({"--instant"}, {"-r", "8", "-t", "SS------"}, 2);
    ASSERT_TRUE(arrives("READY=1", 5000)) << all();
    EXPECT_EQ(messages().front(), "READY=1\nSTATUS=ok");

    control("fault silent readings");
    ASSERT_TRUE(arrives("STATUS=silent", 10000)) << all();
    control("healthy");
    ASSERT_TRUE(eventually([&] { return count("STATUS=ok") >= 1; }, 10000)) << all();
    control("unplug");
    ASSERT_TRUE(arrives("STATUS=unplugged", 10000)) << all();
    control("replug");
    ASSERT_TRUE(
        eventually([&] { return count("STATUS=silent") >= 2 && count("STATUS=ok") >= 2; }, 15000))
        << all() << " (the line opens again with the unit not yet heard: silent, then ok)";

    ASSERT_EQ(kill(zeltad.process.pid, SIGTERM), 0);
    EXPECT_EQ(wait_program(zeltad.process, 10000), 0);
    EXPECT_EQ(messages().back(), "STOPPING=1") << all();
    EXPECT_EQ(count("WATCHDOG=1"), 0) << "no watchdog was asked for";
    EXPECT_EQ(count("READY=1\nSTATUS=ok"), 1);
}

TEST_F(notify_test, pings_the_watchdog_while_it_scans_when_asked) {
    setenv("WATCHDOG_USEC", "600000", 1); // a ping every 300 ms
    start_scanning({"--instant"}, {"-r", "8"}, 2);
    const int before = count("WATCHDOG=1");
    usleep(2500000);
    EXPECT_GE(count("WATCHDOG=1") - before, 4) << all();
    EXPECT_EQ(stop_daemon(), 0);
    EXPECT_EQ(messages().back(), "STOPPING=1") << all();
}

// The rate goes out once the first ten-second window has ended.
// A silent unit at 16 bits: each failed reading takes 1.6 s and each
// recovery about 3 s. Pings still come at most half of WatchdogSec apart.
TEST_F(notify_test, pings_at_most_half_the_watchdog_interval_apart_with_a_silent_unit) {
    constexpr double half_s = 3.0;
    setenv("WATCHDOG_USEC", "6000000", 1);
    start_scanning({}, {"-r", "16", "-t", "SS------"}, 1);
    control("fault silent");
    std::vector<double> pings;
    size_t seen = messages().size();
    const double until = monotonic_seconds() + 16;
    while (monotonic_seconds() < until) {
        const std::vector<std::string> &all_messages = messages();
        for (; seen < all_messages.size(); ++seen) {
            if (all_messages[seen] == "WATCHDOG=1") {
                pings.push_back(monotonic_seconds());
            }
        }
        usleep(10000);
    }
    ASSERT_GE(pings.size(), 4u) << all();
    double longest_s = 0;
    for (size_t i = 1; i < pings.size(); ++i) {
        longest_s = std::max(longest_s, pings[i] - pings[i - 1]);
    }
    std::printf("watchdog: %zu pings in 16 s of a silent 16-bit unit, longest gap %.2f s\n",
                pings.size(), longest_s);
    EXPECT_LE(longest_s, half_s + 0.1) << "WatchdogSec is 6 s";
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(notify_test, tells_the_scan_rate) {
    start_scanning({"--instant"}, {"-r", "8", "-t", "SSSS----"}, 2);
    ASSERT_TRUE(arrives("STATUS=ok, ", 20000)) << all();
    double rate = 0;
    for (const auto &m : messages()) {
        if (m.rfind("STATUS=ok, ", 0) == 0) {
            ASSERT_EQ(std::sscanf(m.c_str(), "STATUS=ok, %lf scans/s", &rate), 1) << m;
        }
    }
    // Four readings of at least one 10 ms step each: at most 25 scans/s.
    EXPECT_GT(rate, 1.0);
    EXPECT_LE(rate, 25.0);
    EXPECT_EQ(stop_daemon(), 0);
}

// systemd may name an abstract socket: the messages arrive all the same.
TEST_F(notify_test, tells_an_abstract_socket_too) {
    notify_listener abstract_manager(true);
    ASSERT_TRUE(abstract_manager.bound());
    setenv("NOTIFY_SOCKET", abstract_manager.path().c_str(), 1);
    start_scanning({"--instant"}, {"-r", "8", "-t", "S-------"}, 2);
    ASSERT_TRUE(eventually([&] { return abstract_manager.count_starting("READY=1") == 1; }, 5000));
    EXPECT_EQ(abstract_manager.messages().front(), "READY=1\nSTATUS=ok");
    EXPECT_EQ(stop_daemon(), 0);
    EXPECT_EQ(abstract_manager.messages().back(), "STOPPING=1");
}

// A NOTIFY_SOCKET that names no socket, or one that has gone, says so when
// it can know and costs nothing else: zeltad scans and stops as without systemd.
struct unusable_case {
    std::string name;
    bool said; // known at start-up to be unusable
};

void PrintTo(const unusable_case &c, std::ostream *out) {
    *out << c.name.substr(0, 40);
}

class notify_unusable_test : public notify_test,
                             public testing::WithParamInterface<unusable_case> {};

TEST_P(notify_unusable_test, is_said_and_scanning_goes_on) {
    setenv("NOTIFY_SOCKET", GetParam().name.c_str(), 1);
    start_scanning({"--instant"}, {"-r", "8", "-t", "S-------"}, 3);
    EXPECT_EQ(stop_daemon(), 0);
    const std::string said = read_file(zeltad.process.err_path);
    EXPECT_EQ(said.find("zeltad: NOTIFY_SOCKET=" + GetParam().name + " is no socket") !=
                  std::string::npos,
              GetParam().said)
        << said;
    EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(names, notify_unusable_test,
                         testing::Values(unusable_case{"relative/notify", true},
                                         unusable_case{"/" + std::string(200, 'p'), true},
                                         unusable_case{"/nonexistent-dir/notify", false}),
                         [](const auto &each) { return std::to_string(each.index); });

} // namespace
