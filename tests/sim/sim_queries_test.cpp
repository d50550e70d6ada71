// The daemon's own device queries (get_version, get_reading and the
// transaction under them) against the running simulator: the two sides agree
// on bytes and on timing, and every fault reaches the daemon as intended.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "core/globals.h"
#include "device/device.h"
#include "sim_harness.h"

namespace {

constexpr long long ms = 1000000;

class sim_queries_test : public testing::Test {
  protected:
    void start(const std::vector<std::string> &extra) {
        // get_reading takes the daemon's channel index, the number less 1.
        std::vector<std::string> options = {
            "--channel", "1=const:1000", "--channel",     "3=const:-256", "--channel",
            "4=const:0", "--channel",    "7=const:65535", "--channel",    "8=const:-70000"};
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_TRUE(start_sim(sim, options));
        serial_fd = open_unit(sim.link.c_str());
        ASSERT_GE(serial_fd, 0);
        std::strcpy(channel_types, "SSSSSSSS");
        server_opened = 0;
        socket_fd = -1; // with the server open, poll_socket finds nothing to serve
        set_resolution(16);
    }
    void TearDown() override {
        if (serial_fd >= 0) {
            close(serial_fd);
            serial_fd = -1;
        }
        server_opened = 0;
        stop_sim(sim);
    }
    static void set_resolution(int bits) {
        resolution = bits;
        conversion_ms = (800 >> (16 - bits)) + 10; // as the daemon derives it
    }
    sim_under_test sim;
};

// Both ways the transaction waits: a few long sleeps before the query server
// opens, a check every 10 ms after.
TEST_F(sim_queries_test, default_timing_fits_every_resolutions_time_out) {
    start({});
    for (const int opened : {0, 1}) {
        server_opened = opened;
        for (int bits = 8; bits <= 16; ++bits) {
            SCOPED_TRACE(testing::Message() << bits << " bits, server_opened " << opened);
            set_resolution(bits);
            int value = -1;
            ASSERT_EQ(get_reading(&value, 0), 1);
            EXPECT_EQ(value, bits >= 10 ? 1000 : (1 << bits) - 1);
        }
    }
}

TEST_F(sim_queries_test, replies_decode_to_the_signed_count) {
    start({"--instant"});
    server_opened = 1;
    struct value_case {
        int channel;
        int expected;
    };
    const value_case cases[] = {{2, -256}, {3, 0}, {6, 65535}, {7, -65535}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        int value = 12345;
        ASSERT_EQ(get_reading(&value, c.channel), 1);
        EXPECT_EQ(value, c.expected);
    }
}

TEST_F(sim_queries_test, spoiled_readings_fail_and_leave_the_value) {
    start({"--instant"});
    set_resolution(12); // time-out 60 ms; a late reply comes at 110 ms
    for (const char *fault : {"garbage", "short", "surplus", "silent", "late"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(sim_command(sim, std::string("fault ") + fault + " 1"), "ok");
        int value = 777;
        EXPECT_EQ(get_reading(&value, 0), 0);
        EXPECT_EQ(value, 777);
        usleep(100000); // let a late reply go by before the next request
        EXPECT_EQ(get_reading(&value, 0), 1);
        EXPECT_EQ(value, 1000);
    }
}

TEST_F(sim_queries_test, version_probe_retries_once_after_a_second) {
    start({"--instant"});
    struct version_case {
        const char *fault; // nullptr: healthy
        int expected;
        bool retried;
    };
    const version_case cases[] = {
        {nullptr, 10, false},
        {"fault silent 1", 10, true},
        {"fault late 1", 10, true}, // its reply comes in the pause and is flushed
        {"fault wrong-version 1", 10, true},
        {"fault garbage 2", 0, true},
        {"fault wrong-version 2", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault != nullptr ? c.fault : "healthy");
        if (c.fault != nullptr) {
            ASSERT_EQ(sim_command(sim, c.fault), "ok");
        }
        const long long start_ns = monotonic_ns();
        EXPECT_EQ(get_version(), c.expected);
        const long long took = monotonic_ns() - start_ns;
        if (c.retried) {
            EXPECT_GE(took, 1000 * ms);
            EXPECT_LT(took, 3000 * ms);
        } else {
            EXPECT_LT(took, 1000 * ms);
        }
        EXPECT_EQ(sim_command(sim, "healthy"), "ok");
    }
}

} // namespace
