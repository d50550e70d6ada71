// Service notification end to end: zeltad under a stand-in for systemd, a
// Unix datagram socket of the test's own named in NOTIFY_SOCKET.
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "e2e/daemon_fixture.h"

namespace {

class notify_test : public daemon_test {
  protected:
    void SetUp() override {
        daemon_test::SetUp();
        static std::atomic<int> counter{0};
        path = temp_dir() + "/notify-" + std::to_string(counter++);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    void TearDown() override {
        daemon_test::TearDown();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        close(fd);
        unlink(path.c_str());
    }

    // Everything received so far, one message each.
    const std::vector<std::string> &messages() {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            received.emplace_back(buffer, static_cast<size_t>(n));
        }
        return received;
    }
    int count(const std::string &message) {
        int found = 0;
        for (const auto &m : messages()) {
            found += m == message ? 1 : 0;
        }
        return found;
    }
    bool arrives(const std::string &prefix, int timeout_ms) {
        return eventually(
            [&] {
                for (const auto &m : messages()) {
                    if (m.rfind(prefix, 0) == 0) {
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
    }
    std::string all() {
        std::string text;
        for (const auto &m : messages()) {
            text += "[" + m + "] ";
        }
        return text;
    }

    std::string path;
    int fd = -1;
    std::vector<std::string> received;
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

} // namespace
