// The one sender of service notifications, against a stand-in for the
// manager's socket: what arrives, byte for byte, on a path and on an
// abstract name; names that cannot be a socket; a manager that has gone; and
// the watchdog's interval and schedule.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/un.h>
#include <unistd.h>

#include "core/service_notify.h"
#include "support/notify_listener.h"

namespace {

class service_notify_test : public testing::Test {
  protected:
    void SetUp() override {
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
        service_notify_open(); // closes the socket
    }
    static notify_setup open_on(const std::string &name) {
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        return service_notify_open();
    }
};

TEST_F(service_notify_test, each_message_is_one_datagram_on_a_path_or_an_abstract_name) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        notify_listener manager(abstract);
        ASSERT_TRUE(manager.bound());
        ASSERT_EQ(open_on(manager.path()), notify_setup::opened);
        EXPECT_TRUE(service_notify_status("READY=1\n", "ok"));
        EXPECT_TRUE(service_notify_status("", "silent"));
        EXPECT_TRUE(service_notify("STOPPING=1"));
        EXPECT_EQ(manager.messages(),
                  (std::vector<std::string>{"READY=1\nSTATUS=ok", "STATUS=silent", "STOPPING=1"}));
    }
}

TEST_F(service_notify_test, a_long_status_is_cut_to_one_datagram) {
    notify_listener manager;
    ASSERT_EQ(open_on(manager.path()), notify_setup::opened);
    const std::string status(2 * max_notify_message, 'x');
    EXPECT_TRUE(service_notify_status("READY=1\n", status.c_str()));
    ASSERT_EQ(manager.messages().size(), 1u);
    EXPECT_EQ(manager.messages()[0],
              ("READY=1\nSTATUS=" + status).substr(0, static_cast<size_t>(max_notify_message)));
}

TEST_F(service_notify_test, without_a_manager_nothing_is_sent) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(service_notify_open(), notify_setup::absent);
    EXPECT_FALSE(service_notify("READY=1"));
    EXPECT_EQ(open_on(""), notify_setup::absent);
    EXPECT_FALSE(service_notify("READY=1"));
}

TEST_F(service_notify_test, a_name_that_cannot_be_a_socket_is_unusable) {
    const size_t room = sizeof(sockaddr_un{}.sun_path);
    const std::string cases[] = {
        "relative/notify",                 // neither absolute nor abstract
        "/" + std::string(room - 1, 'p'),  // no room for the terminator
        "/" + std::string(room + 40, 'p'), // far too long
        "@" + std::string(room, 'a'),      // an abstract name one byte too long
    };
    for (const std::string &name : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open_on(name), notify_setup::unusable);
        EXPECT_FALSE(service_notify("READY=1"));
    }
    // The longest that fits is taken (nothing listens there: the send fails).
    EXPECT_EQ(open_on("/" + std::string(room - 2, 'p')), notify_setup::opened);
    EXPECT_FALSE(service_notify("READY=1"));
}

TEST_F(service_notify_test, a_manager_that_has_gone_fails_the_send_and_nothing_else) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        std::string name;
        {
            notify_listener manager(abstract);
            ASSERT_TRUE(manager.bound());
            name = manager.path();
            ASSERT_EQ(open_on(name), notify_setup::opened);
            ASSERT_TRUE(service_notify("READY=1"));
        }
        EXPECT_FALSE(service_notify("STATUS=still here")); // no SIGPIPE either: we are alive
        notify_listener another(abstract);
        EXPECT_FALSE(service_notify("STOPPING=1"));
        EXPECT_TRUE(another.messages().empty());
    }
}

struct watchdog_case {
    const char *usec; // nullptr: unset
    const char *pid;  // nullptr: unset; "self" for this process
    int64_t ping_ms;
};

TEST_F(service_notify_test, the_watchdog_pings_at_half_its_interval_with_a_floor) {
    const watchdog_case cases[] = {
        {nullptr, nullptr, 0},
        {"600000", nullptr, 300},
        {"600000", "self", 300},
        {"600000", "1", 0}, // asked of another process
        {"600000", "x", 0},
        {"3000", nullptr, 1},
        {"1999", nullptr, min_watchdog_ping_ms}, // half is under a millisecond
        {"1", nullptr, min_watchdog_ping_ms},
        {"0", nullptr, 0},
        {"-600000", nullptr, 0},
        {" 600000", nullptr, 0},
        {"600000s", nullptr, 0},
        {"abc", nullptr, 0},
        {"", nullptr, 0},
        {"99999999999999999999999", nullptr, 0}, // out of range
        {"18446744073709551615", nullptr, 9223372036854775},
    };
    notify_listener manager;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "-"));
        c.usec ? setenv("WATCHDOG_USEC", c.usec, 1) : unsetenv("WATCHDOG_USEC");
        const std::string self = std::to_string(getpid());
        c.pid ? setenv("WATCHDOG_PID", std::string(c.pid) == "self" ? self.c_str() : c.pid, 1)
              : unsetenv("WATCHDOG_PID");
        ASSERT_EQ(open_on(manager.path()), notify_setup::opened);
        EXPECT_EQ(service_watchdog_ms(), c.ping_ms);
    }
}

TEST_F(service_notify_test, the_watchdog_pings_on_its_schedule_and_says_when_next) {
    notify_listener manager;
    setenv("WATCHDOG_USEC", "600000", 1);
    ASSERT_EQ(open_on(manager.path()), notify_setup::opened);
    struct step {
        int64_t now_ms;
        int64_t due_ms;
        size_t pings; // so far
    };
    const step steps[] = {{1000, 1300, 1}, {1001, 1300, 1}, {1299, 1300, 1},
                          {1300, 1600, 2}, {2000, 2300, 3}, {2299, 2300, 3}};
    for (const step &s : steps) {
        SCOPED_TRACE(s.now_ms);
        EXPECT_EQ(service_watchdog(s.now_ms), s.due_ms);
        EXPECT_EQ(manager.messages().size(), s.pings);
    }
    for (const std::string &m : manager.messages()) {
        EXPECT_EQ(m, "WATCHDOG=1");
    }
    unsetenv("WATCHDOG_USEC");
    ASSERT_EQ(open_on(manager.path()), notify_setup::opened);
    EXPECT_EQ(service_watchdog(5000), 0) << "no watchdog: nothing due";
    EXPECT_EQ(manager.messages().size(), 3u);
}

} // namespace
