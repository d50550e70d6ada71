// The transaction over a real line: a pseudo-terminal whose master side plays
// a minimal unit in a thread. Proves that the real system calls flush, send,
// count and read as the scripted tests assume.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/globals.h"
#include "device/device.h"

namespace {

enum class behaviour { answer, silent, surplus };

// Answers 16, 10 to the version probe and '+', 0x12, 0x34 to any other
// byte; records what it received.
class pty_unit : public testing::Test {
protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        serial_fd = open_unit(ptsname(master));
        ASSERT_GE(serial_fd, 0);
        std::strcpy(channel_types, "SSSUSSSS");
        resolution = 12;
        conversion_ms = 60;
        server_opened = 0;
        socket_fd = -1; // poll_socket finds nothing to serve
        unit = std::thread([this] { play_unit(); });
    }

    void TearDown() override {
        stop = true;
        if (unit.joinable()) {
            unit.join();
        }
        if (serial_fd >= 0) {
            close(serial_fd);
        }
        if (master >= 0) {
            close(master);
        }
        server_opened = 0;
    }

    void play_unit() {
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0 || (p.revents & POLLIN) == 0) {
                continue;
            }
            unsigned char byte = 0;
            if (read(master, &byte, 1) != 1) {
                continue;
            }
            received.push_back(byte);
            if (mode == behaviour::silent) {
                continue;
            }
            std::vector<unsigned char> reply = {'+', 0x12, 0x34};
            if (byte == version_command) {
                reply = {version_reply_id, static_cast<unsigned char>(expected_version)};
            }
            if (mode == behaviour::surplus) {
                reply.push_back(0);
            }
            ASSERT_EQ(write(master, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
        }
    }

    // Stale input the next transaction must throw away; returns once it is queued.
    void queue_stale_bytes() {
        const unsigned char stale[] = {'-', 0x55, 0x66};
        ASSERT_EQ(write(master, stale, sizeof stale), static_cast<ssize_t>(sizeof stale));
        int count = 0;
        for (int i = 0; i < 200 && count < 3; ++i) {
            ioctl(serial_fd, FIONREAD, &count);
            usleep(10000);
        }
        ASSERT_EQ(count, 3);
    }

    int master = -1;
    std::thread unit;
    std::atomic<bool> stop{false};
    std::atomic<behaviour> mode{behaviour::answer};
    std::vector<unsigned char> received; // written by the unit thread only until it is joined
};

TEST_F(pty_unit, version_probe_and_reading_come_through) {
    EXPECT_EQ(get_version(), expected_version);
    server_opened = 1;
    int value = 0;
    EXPECT_EQ(get_reading(&value, 3), 1);
    EXPECT_EQ(value, 0x1234);
    stop = true;
    unit.join();
    EXPECT_EQ(received, (std::vector<unsigned char>{0x01, 0x76}));
}

TEST_F(pty_unit, stale_input_never_reaches_the_buffer) {
    for (int opened : {0, 1}) {
        SCOPED_TRACE(opened ? "server open" : "server closed");
        server_opened = opened;
        queue_stale_bytes();
        unsigned char buffer[reading_reply_length] = {};
        ASSERT_EQ(command(buffer, reading_reply_length, reading_command(3), conversion_ms), reading_reply_length);
        EXPECT_EQ(buffer[0], '+');
        EXPECT_EQ(buffer[1], 0x12);
        EXPECT_EQ(buffer[2], 0x34);
    }
}

TEST_F(pty_unit, surplus_stays_queued_until_the_next_flush) {
    server_opened = 1;
    mode = behaviour::surplus;
    unsigned char buffer[reading_reply_length] = {};
    EXPECT_EQ(command(buffer, reading_reply_length, reading_command(3), conversion_ms), 4);
    EXPECT_EQ(buffer[0], 0);
    mode = behaviour::answer;
    int value = 0;
    EXPECT_EQ(get_reading(&value, 3), 1);
    EXPECT_EQ(value, 0x1234);
}

TEST_F(pty_unit, silent_unit_gives_minus_one_within_the_timeout) {
    mode = behaviour::silent;
    conversion_ms = 210;
    for (int opened : {0, 1}) {
        SCOPED_TRACE(opened ? "server open" : "server closed");
        server_opened = opened;
        unsigned char buffer[reading_reply_length] = {};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(command(buffer, reading_reply_length, reading_command(3), conversion_ms), -1);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(200)); // the sleeps alone
        EXPECT_LT(elapsed, std::chrono::seconds(5));        // generous: shared machines
    }
}

} // namespace
