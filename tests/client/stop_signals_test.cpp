// The tools' stop signals: each of SIGTERM, SIGINT and SIGHUP turns the
// descriptor readable (so a poll ends at once), is named, and is kept once
// read; reading empties the descriptor, so the next poll waits again.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "client/stop_signals.h"

namespace {

constexpr int long_wait_ms = 10000; // far longer than a test may take

bool readable(int fd, int timeout_ms) {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, timeout_ms) == 1 && (waiting.revents & POLLIN) != 0;
}

struct stop_case {
    int number;
    const char *name;
};

void PrintTo(const stop_case &c, std::ostream *out) {
    *out << c.name;
}

class stop_signals : public testing::TestWithParam<stop_case> {};

TEST_P(stop_signals, a_signal_ends_the_wait_is_named_and_is_kept) {
    ASSERT_EQ(stop_signal_fd(), -1);
    ASSERT_TRUE(catch_stop_signals());
    ASSERT_GE(stop_signal_fd(), 0);
    EXPECT_EQ(stop_signal(), 0);
    EXPECT_FALSE(readable(stop_signal_fd(), 0));

    ASSERT_EQ(raise(GetParam().number), 0); // blocked: it waits on the descriptor
    EXPECT_TRUE(readable(stop_signal_fd(), long_wait_ms));
    EXPECT_EQ(stop_signal(), GetParam().number);
    EXPECT_STREQ(stop_signal_name(stop_signal()), GetParam().name);
    EXPECT_FALSE(readable(stop_signal_fd(), 0)) << "read, the descriptor must be quiet again";

    ASSERT_EQ(raise(GetParam().number == SIGTERM ? SIGINT : SIGTERM), 0);
    EXPECT_EQ(stop_signal(), GetParam().number) << "the first stop signal is the one kept";
}

// Each case runs in a process of its own (gtest_discover_tests): the mask
// and the descriptor of one never meet another.
INSTANTIATE_TEST_SUITE_P(each, stop_signals,
                         testing::Values(stop_case{SIGTERM, "SIGTERM"}, stop_case{SIGINT, "SIGINT"},
                                         stop_case{SIGHUP, "SIGHUP"}),
                         [](const auto &each_case) { return std::string(each_case.param.name); });

TEST(stop_signals_pipe, a_write_to_a_gone_reader_fails_instead_of_ending_the_tool) {
    ASSERT_TRUE(catch_stop_signals());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    EXPECT_EQ(write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);
}

} // namespace
