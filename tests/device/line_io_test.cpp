// The real clock of line_io.cpp: its sleeps and its wait for a query end at
// their deadlines, never before, also while a signal interrupts them every
// millisecond (the daemon's handlers only set a flag and return).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <sys/socket.h>
#include <sys/time.h>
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
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    }
    void TearDown() override {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
        close(pair[0]);
        close(pair[1]);
    }

    struct sigaction previous {};
    int pair[2] = {-1, -1};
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
    for (int fd : {pair[0], -1}) {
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

TEST_F(interrupted, awaiting_returns_when_input_is_there_and_reads_nothing) {
    ASSERT_EQ(send(pair[1], "current\n", 8, 0), 8);
    const int64_t deadline_us = line_now_us() + hang_us;
    EXPECT_TRUE(line_await_input(pair[0], deadline_us));
    EXPECT_LT(line_now_us(), deadline_us);
    char text[16];
    EXPECT_EQ(recv(pair[0], text, sizeof text, MSG_DONTWAIT), 8) << "the datagram is still there";
}

TEST_F(interrupted, a_deadline_in_the_past_returns_at_once) {
    const int64_t past_us = line_now_us() - wait_us;
    line_sleep_until_us(past_us);
    EXPECT_FALSE(line_await_input(pair[0], past_us));
    EXPECT_LT(line_now_us(), past_us + hang_us);
}

} // namespace
