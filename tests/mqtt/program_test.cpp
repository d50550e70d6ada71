// zelta-mqtt as a program, without a broker: what it refuses at start-up and
// how it speaks to systemd (a Unix datagram socket of the test's own in
// NOTIFY_SOCKET).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "support/notify_listener.h"
#include "support/process.h"

namespace {

struct start_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;
};

TEST(mqtt_program, refuses_to_start_and_says_why) {
    const std::string dir = temp_dir();
    const std::string missing = dir + "/no-such-file";
    const std::string empty = dir + "/empty.login";
    std::fclose(std::fopen(empty.c_str(), "w"));
    const start_case cases[] = {
        {"a wrong option",
         {"--qos", "2"},
         2,
         "zelta-mqtt: --qos must be 0 or 1: 2\nTry 'zelta-mqtt --help'.\n"},
        {"a password on the command line",
         {"--password", "hunter2"},
         2,
         "never from the command line"},
        {"no password file",
         {"--password-file", missing},
         1,
         "zelta-mqtt: cannot read the password file " + missing + ": No such file or directory\n"},
        {"an empty password file: no anonymous login in its place",
         {"--password-file", empty},
         1,
         "zelta-mqtt: the password file " + empty + " is empty: it must hold the broker's user "
         "name on its first line and the password on its second (a line feed alone for an "
         "anonymous connection)\n"},
        {"no CA file",
         {"--cafile", missing},
         1,
         "zelta-mqtt: cannot read the CA file " + missing + ": No such file or directory\n"},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{ZELTA_MQTT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result r = run_program(argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    const run_result help = run_program({ZELTA_MQTT_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: zelta-mqtt", 0), 0U) << help.out;
}

class mqtt_notify_test : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(listener.bound()); }
    void TearDown() override { stop_program(bridge); }
    const std::vector<std::string> &messages() { return listener.messages(); }
    int count(const std::string &prefix) { return listener.count_starting(prefix); }
    // The bridge with a broker that is not there and a target without a block.
    void start(const std::vector<std::string> &env) {
        std::vector<std::string> all{"NOTIFY_SOCKET=" + listener.path()};
        all.insert(all.end(), env.begin(), env.end());
        bridge = start_program(
            {ZELTA_MQTT_BIN, "--broker", "127.0.0.1:" + std::to_string(free_udp_port()), "--prefix",
             "zelta-test/notify", "--target",
             "z=" + std::to_string(unique_key()) + ":" + std::to_string(free_udp_port())},
            all);
    }

    notify_listener listener;
    child_process bridge;
};

TEST_F(mqtt_notify_test, ready_status_and_stopping) {
    start({});
    ASSERT_TRUE(eventually([&] { return count("READY=1") == 1; }, 5000));
    // Ready carries the status with it, as zeltad's and the exporter's do;
    // the same status is not sent again on its own.
    EXPECT_EQ(messages().front(),
              "READY=1\nSTATUS=0 of 1 targets online, 0 of 1 connected to the broker");
    kill(bridge.pid, SIGTERM);
    EXPECT_EQ(wait_program(bridge, 10000), 0) << read_file(bridge.err_path);
    EXPECT_EQ(count("STATUS=0 of 1 targets online"), 0);
    EXPECT_EQ(count("STOPPING=1"), 1);
    EXPECT_EQ(count("WATCHDOG=1"), 0); // not asked for
}

TEST_F(mqtt_notify_test, pings_the_watchdog_when_asked) {
    start({"WATCHDOG_USEC=200000"}); // a ping at least every 100 ms
    EXPECT_TRUE(eventually([&] { return count("WATCHDOG=1") >= 5; }, 10000));
    kill(bridge.pid, SIGINT);
    EXPECT_EQ(wait_program(bridge, 10000), 0);
}

} // namespace
