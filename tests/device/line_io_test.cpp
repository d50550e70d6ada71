// The real clock of line_io.cpp: its sleeps and its wait for a query end at
// their deadlines, never before, also while a signal interrupts them every
// millisecond (the daemon's handlers only set a flag and return); the wait
// for a query, on a UDP socket on 127.0.0.1, ends when a datagram comes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "device/line_io.h"

namespace {

constexpr int64_t wait_us = 30000;
constexpr int64_t hang_us = 5000000; // far beyond any wait here: only a hang gets there

volatile sig_atomic_t interruptions = 0;

void count_interruption(int) {
    interruptions = interruptions + 1;
}

// SIGALRM every millisecond, with a handler that does not restart calls.
class interrupted : public testing::Test {
  protected:
    void SetUp() override {
        interruptions = 0;
        struct sigaction action {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
        const itimerval every_ms{{0, 1000}, {0, 1000}};
        ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
        server = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        client = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(server, 0);
        ASSERT_GE(client, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&address), &length), 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // The number may be that of an earlier test's socket, watched already.
        ASSERT_TRUE(line_watch_input(server));
    }
    void TearDown() override {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
        close(server);
        close(client);
    }

    void send_query() const { ASSERT_EQ(send(client, "current\n", 8, 0), 8); }
    // Reads one datagram; false when none was waiting.
    bool take_query() const {
        char text[16];
        return recv(server, text, sizeof text, MSG_DONTWAIT) == 8;
    }
    // Whether the wait ends at a deadline wait_us ahead, not before.
    bool wait_ends_at_its_deadline() const {
        const int64_t deadline_us = line_now_us() + wait_us;
        const bool ready = line_await_input(server, deadline_us);
        const int64_t end_us = line_now_us();
        return !ready && end_us >= deadline_us && end_us < deadline_us + hang_us;
    }

    struct sigaction previous {};
    int server = -1;
    int client = -1;
};

TEST_F(interrupted, sleeps_end_at_their_deadline) {
    struct {
        const char *name;
        void (*sleep)(int64_t deadline_us);
    } const cases[] = {
        {"sleep until", [](int64_t deadline_us) { line_sleep_until_us(deadline_us); }},
        {"sleep for",
         [](int64_t deadline_us) {
             line_sleep_us(static_cast<unsigned>(deadline_us - line_now_us()));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        interruptions = 0;
        const int64_t deadline_us = line_now_us() + wait_us;
        c.sleep(deadline_us);
        const int64_t end_us = line_now_us();
        EXPECT_GE(end_us, deadline_us);
        EXPECT_LT(end_us, deadline_us + hang_us);
        EXPECT_GT(interruptions, 0) << "the signal came during the sleep";
    }
}

TEST_F(interrupted, awaiting_an_idle_socket_ends_at_the_deadline) {
    for (int fd : {server, -1}) {
        SCOPED_TRACE(testing::Message() << "descriptor " << fd);
        interruptions = 0;
        const int64_t deadline_us = line_now_us() + wait_us;
        EXPECT_FALSE(line_await_input(fd, deadline_us));
        const int64_t end_us = line_now_us();
        EXPECT_GE(end_us, deadline_us);
        EXPECT_LT(end_us, deadline_us + hang_us);
        EXPECT_GT(interruptions, 0);
    }
}

// Whether it came before the socket was watched (no signal) or after it
// (a signal pending), input that is there ends the wait at once.
TEST_F(interrupted, awaiting_returns_when_input_is_there_and_reads_nothing) {
    for (bool watched_first : {false, true}) {
        SCOPED_TRACE(watched_first ? "sent after the watch" : "sent before the watch");
        if (!watched_first) {
            send_query();
            ASSERT_TRUE(line_watch_input(server));
        } else {
            ASSERT_TRUE(line_watch_input(server));
            send_query();
        }
        const int64_t deadline_us = line_now_us() + hang_us;
        EXPECT_TRUE(line_await_input(server, deadline_us));
        EXPECT_LT(line_now_us(), deadline_us);
        EXPECT_TRUE(take_query()) << "the datagram is still there";
        EXPECT_TRUE(wait_ends_at_its_deadline()) << "nothing more came";
    }
}

TEST_F(interrupted, a_datagram_during_the_wait_ends_it) {
    ASSERT_TRUE(wait_ends_at_its_deadline()) << "the socket starts idle";
    const int64_t start_us = line_now_us();
    const int64_t send_us = start_us + wait_us;
    std::thread sender([this, send_us] {
        line_sleep_until_us(send_us);
        send_query();
    });
    const bool ready = line_await_input(server, start_us + hang_us);
    const int64_t end_us = line_now_us();
    sender.join();
    EXPECT_TRUE(ready);
    EXPECT_GE(end_us, send_us) << "not before the datagram was sent";
    EXPECT_LT(end_us, start_us + hang_us);
    EXPECT_TRUE(take_query());
}

// One pending signal stands for every datagram since the last was taken, and
// may stand for one that was read since: the caller tries the socket again
// after it took one, and waits again when it finds nothing.
TEST_F(interrupted, one_signal_stands_for_every_datagram_since_the_last) {
    ASSERT_TRUE(wait_ends_at_its_deadline());
    send_query();
    send_query();
    EXPECT_TRUE(line_await_input(server, line_now_us() + hang_us));
    EXPECT_TRUE(take_query());
    EXPECT_TRUE(wait_ends_at_its_deadline()) << "the second raised no signal of its own";
    EXPECT_TRUE(take_query()) << "but it is there";

    send_query();
    ASSERT_TRUE(take_query()); // read without a wait: its signal stays pending
    EXPECT_TRUE(line_await_input(server, line_now_us() + hang_us)) << "a stale signal";
    EXPECT_FALSE(take_query());
    EXPECT_TRUE(wait_ends_at_its_deadline());
}

TEST_F(interrupted, a_deadline_in_the_past_returns_at_once) {
    const int64_t past_us = line_now_us() - wait_us;
    line_sleep_until_us(past_us);
    EXPECT_FALSE(line_await_input(server, past_us));
    EXPECT_LT(line_now_us(), past_us + hang_us);
}

} // namespace
