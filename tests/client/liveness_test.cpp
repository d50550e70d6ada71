// Liveness from the block first: which reading of block, scans and status
// gives up, unknown or down, and how long scan_count may stand still.
#include <gtest/gtest.h>

#include "client/liveness.h"

namespace {

constexpr key_t block_key = 1098;

daemon_status status_naming(std::optional<int> key, uint64_t uptime_ms = 5000,
                            uint64_t scans = 20) {
    daemon_status s;
    s.key = key;
    s.uptime_ms = uptime_ms;
    s.scans = scans;
    return s;
}

TEST(client_liveness, a_reply_is_the_blocks_when_it_names_its_key_or_none) {
    EXPECT_TRUE(status_of_block(status_naming(1098), block_key));
    EXPECT_TRUE(status_of_block(status_naming(std::nullopt), block_key)) << "an older zeltad";
    EXPECT_FALSE(status_of_block(status_naming(1099), block_key));
}

TEST(client_liveness, the_window_is_twice_the_stale_limit_and_at_least_three_seconds) {
    EXPECT_EQ(scan_window_ms(status_naming(1098, 5000, 20)), 3000) << "250 ms a scan";
    EXPECT_EQ(scan_window_ms(status_naming(1098, 0, 0)), 3000) << "no scan yet";
    EXPECT_EQ(scan_window_ms(status_naming(1098, 64000, 10)), 38400) << "6.4 s a scan";
    EXPECT_GT(scan_window_ms(status_naming(1098, UINT64_MAX, 1)), 0) << "no overflow";
}

TEST(client_liveness, block_first_then_the_status_of_this_block) {
    const daemon_status ours = status_naming(1098);
    const daemon_status older = status_naming(std::nullopt);
    const daemon_status other = status_naming(2000);
    struct reading {
        const char *name;
        bool block_found;
        int32_t running;
        int64_t still_ms; // since scan_count last moved
        const daemon_status *status;
        liveness expected;
    };
    const reading cases[] = {
        {"scanning, answered", true, 1, 100, &ours, liveness::up},
        {"scanning, answered by an older zeltad", true, 1, 100, &older, liveness::up},
        {"standing, answered (a slow or silent unit)", true, 1, 60000, &ours, liveness::up},
        {"scanning, no reply (a flood)", true, 1, 100, nullptr, liveness::unknown},
        {"scanning, another key's reply", true, 1, 100, &other, liveness::unknown},
        {"standing, no reply (killed)", true, 1, 3000, nullptr, liveness::down},
        {"standing, another key's reply (killed, port taken)", true, 1, 3000, &other,
         liveness::down},
        {"just inside the window", true, 1, 2999, nullptr, liveness::unknown},
        {"stopped", true, 0, 100, &ours, liveness::down},
        {"no block", false, 0, 0, &ours, liveness::down},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scan_watch watch;
        watch_scans(watch, 41, nullptr, block_key, 1000);
        EXPECT_EQ(judge_liveness(c.block_found, c.running, watch, c.status, block_key,
                                 1000 + c.still_ms),
                  c.expected);
    }
}

TEST(client_liveness, only_a_move_or_this_blocks_reply_keeps_a_block_alive) {
    scan_watch watch;
    watch_scans(watch, 7, nullptr, block_key, 0);
    EXPECT_EQ(judge_liveness(true, 1, watch, nullptr, block_key, 2000), liveness::unknown)
        << "the first count seen counts as a move";
    watch_scans(watch, 8, nullptr, block_key, 2500);
    watch_scans(watch, 8, nullptr, block_key, 5000);
    EXPECT_EQ(judge_liveness(true, 1, watch, nullptr, block_key, 5000), liveness::unknown);
    EXPECT_EQ(judge_liveness(true, 1, watch, nullptr, block_key, 5500), liveness::down);

    // A slow unit's reply widens the window, kept after the replies stop;
    // a reply of another key's zeltad does not.
    const daemon_status slow = status_naming(1098, 64000, 10);
    const daemon_status other_fast = status_naming(2000, 1000, 100);
    watch_scans(watch, 9, &slow, block_key, 10000);
    watch_scans(watch, 9, &other_fast, block_key, 11000);
    EXPECT_EQ(watch.window_ms, 38400);
    EXPECT_EQ(judge_liveness(true, 1, watch, nullptr, block_key, 48000), liveness::unknown);
    EXPECT_EQ(judge_liveness(true, 1, watch, nullptr, block_key, 48400), liveness::down);
}

} // namespace
