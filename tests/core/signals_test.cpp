// The stop signals' handler: it records the first signal and counts to two,
// and the process goes on running.
#include <gtest/gtest.h>

#include <csignal>

#include "core/signals.h"

namespace {

TEST(stop_signals, are_recorded_not_acted_on) {
    catch_stop_signals();
    EXPECT_EQ(stop_signal(), 0);
    EXPECT_EQ(stop_signal_count(), 0);
    ASSERT_EQ(raise(SIGTERM), 0); // the process would end here without the handler
    EXPECT_EQ(stop_signal(), SIGTERM);
    EXPECT_EQ(stop_signal_count(), 1);
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_EQ(stop_signal(), SIGTERM) << "the first one is kept";
    EXPECT_EQ(stop_signal_count(), 2);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(stop_signal_count(), 2) << "counting stops at two";
}

TEST(stop_signals, have_their_names) {
    EXPECT_STREQ(signal_name(SIGTERM), "SIGTERM");
    EXPECT_STREQ(signal_name(SIGINT), "SIGINT");
    EXPECT_STREQ(signal_name(SIGHUP), "SIGHUP");
    EXPECT_STREQ(signal_name(SIGUSR1), "signal");
}

} // namespace
