// Staleness: the default limit from the mean scan period, a client's own
// limit, and which channels it marks.
#include <gtest/gtest.h>

#include "client/stale.h"

namespace {

daemon_status with_scans(uint64_t uptime_ms, uint64_t scans) {
    daemon_status s;
    s.uptime_ms = uptime_ms;
    s.scans = scans;
    return s;
}

TEST(client_stale, the_default_is_three_mean_scan_periods_and_at_least_a_second) {
    struct limit_case {
        uint64_t uptime_ms, scans, stale_ms;
    };
    const limit_case cases[] = {
        {5012, 61, 1000},            // 82 ms a scan: the floor
        {0, 0, 1000},                // before the first scan
        {900, 0, 1000},              // the first scan still running
        {100000, 10, 30000},         // 10 s a scan
        {3340, 10, 1002},            // 334 ms a scan: just above the floor
        {3330, 10, 1000},            // 333 ms a scan: 999, under the floor
        {UINT64_MAX, 1, UINT64_MAX}, // no overflow
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.uptime_ms) + " ms, " + std::to_string(c.scans) + " scans");
        EXPECT_EQ(default_stale_ms(with_scans(c.uptime_ms, c.scans)), c.stale_ms);
    }
    EXPECT_EQ(stale_limit_ms(with_scans(100000, 10), 0), 30000u);
    EXPECT_EQ(stale_limit_ms(with_scans(100000, 10), 250), 250u) << "the client's own limit";
}

TEST(client_stale, a_channel_is_stale_once_its_age_exceeds_the_limit) {
    daemon_status s;
    s.age_ms = {0, 999, 1000, 1001, std::nullopt, UINT64_MAX, 0, std::nullopt};
    const std::optional<bool> expected[] = {false,        false, false, true,
                                            std::nullopt, true,  false, std::nullopt};
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(channel_stale(s, i, 1000), expected[i]);
    }
}

} // namespace
