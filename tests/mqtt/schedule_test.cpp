// When the bridge publishes and what it says about a target, driven through
// sequences of observations with a made-up clock.
#include <gtest/gtest.h>

#include "schedule.h"

namespace {

// One observation of the block at a time, and whether a scan is published.
struct tick {
    int64_t now_ms;
    int32_t scan_count;
    bool published;
};

void run_ticks(const std::vector<tick> &ticks, int64_t period_ms) {
    publish_clock clock;
    for (const tick &t : ticks) {
        SCOPED_TRACE("at " + std::to_string(t.now_ms) + " ms, scan " +
                     std::to_string(t.scan_count));
        const bool due = scan_due(clock, t.scan_count, period_ms, t.now_ms);
        EXPECT_EQ(due, t.published);
        if (due) {
            note_published(clock, t.scan_count, t.now_ms);
        }
    }
}

TEST(mqtt_schedule, every_scan_when_zeltad_scans_slower_than_the_limit) {
    // A scan every 250 ms, at most 10 a second: each one goes out.
    run_ticks({{0, 7, true},
               {10, 7, false},
               {250, 8, true},
               {260, 8, false},
               {500, 9, true},
               {750, 10, true}},
              100);
}

TEST(mqtt_schedule, at_most_the_rate_when_zeltad_scans_faster) {
    // A scan every 30 ms, at most 10 a second: the newest after each 100 ms.
    run_ticks({{0, 0, true},
               {30, 1, false},
               {60, 2, false},
               {90, 3, false},
               {100, 3, true},
               {120, 4, false},
               {199, 6, false},
               {200, 6, true},
               {200, 6, false}},
              100);
}

TEST(mqtt_schedule, the_first_scan_at_once_and_a_restarted_count) {
    run_ticks({{5000, 0, true}, {5001, 0, false}, {6000, 0, false}, {6001, 1, true}}, 100);
    // zeltad started again: its count begins anew, and differs.
    run_ticks({{0, 500, true}, {1000, 0, true}, {2000, 1, true}}, 100);
    // A count that wraps around stays a new scan.
    run_ticks({{0, 2147483647, true}, {100, -2147483647 - 1, true}}, 100);
}

TEST(mqtt_schedule, status_asked_for_each_scan_and_once_a_second) {
    struct status_case {
        bool scan_waiting;
        int64_t last_request_ms;
        bool requested_before;
        int64_t now_ms;
        bool due;
    };
    const status_case cases[] = {
        {false, 0, false, 0, true},       // nothing known yet
        {false, 1000, true, 1500, false}, // between refreshes
        {false, 1000, true, 1999, false},
        {false, 1000, true, 2000, true}, // a target that does not scan is still judged
        {true, 1000, true, 1010, true},  // a scan to publish needs its status
    };
    for (const status_case &c : cases) {
        EXPECT_EQ(status_due(c.scan_waiting, c.last_request_ms, c.requested_before, c.now_ms),
                  c.due)
            << c.last_request_ms << " " << c.now_ms;
    }
}

TEST(mqtt_schedule, a_reply_stands_through_zeltads_quiet_stretches) {
    // A reset of the unit and the pause between two probes leave zeltad
    // without an answer for up to about 1.7 s; a zeltad that is gone shows
    // after the reply's keep and one more time-out.
    EXPECT_FALSE(status_current(false, 0, 0));
    const std::pair<int64_t, bool> cases[] = {
        {0, true}, {1700, true}, {status_keep_ms, true}, {status_keep_ms + 1, false}};
    for (const auto &[since_ms, current] : cases) {
        EXPECT_EQ(status_current(true, 5000, 5000 + since_ms), current) << since_ms;
    }
    EXPECT_GE(status_keep_ms, 1700 + status_refresh_ms);
}

TEST(mqtt_schedule, health) {
    daemon_status ok;
    daemon_status silent;
    silent.state = unit_state::silent;
    daemon_status unplugged;
    unplugged.state = unit_state::unplugged;
    struct health_case {
        liveness live;
        bool attached;
        int32_t running;
        const daemon_status *status;
        target_health health;
    };
    const liveness up = liveness::up;
    const health_case cases[] = {
        {up, true, 1, &ok, target_health::online},
        {up, true, -5, &ok, target_health::online}, // any value but 0 runs
        {liveness::down, false, 1, &ok, target_health::no_block},
        {liveness::down, true, 0, &ok, target_health::stopped},
        {liveness::down, true, 1, nullptr, target_health::not_answering},
        {liveness::unknown, true, 1, nullptr, target_health::state_unknown},
        {up, true, 1, &silent, target_health::unit_silent},
        {up, true, 1, &unplugged, target_health::unit_unplugged},
        {liveness::down, false, 0, nullptr, target_health::no_block},
        {liveness::down, true, 0, &silent, target_health::stopped},
    };
    for (const health_case &c : cases) {
        const target_health h = judge_target(c.live, c.attached, c.running, c.status);
        EXPECT_EQ(h, c.health) << health_text(c.health) << " but " << health_text(h);
    }
    EXPECT_STREQ(health_text(target_health::online), "online");
    EXPECT_EQ(std::string(health_text(target_health::unit_silent)).rfind("offline: ", 0), 0U);
}

TEST(mqtt_schedule, reconnect_back_off) {
    const std::pair<int, int64_t> cases[] = {{0, 1000},  {1, 1000},     {2, 2000},
                                             {3, 4000},  {5, 16000},    {6, 30000},
                                             {7, 30000}, {1000, 30000}, {2147483647, 30000}};
    for (const auto &[failures, delay_ms] : cases) {
        EXPECT_EQ(reconnect_delay_ms(failures), delay_ms) << failures;
    }
}

TEST(mqtt_schedule, the_state_topics_word_for_each_health) {
    const std::pair<target_health, const char *> cases[] = {
        {target_health::online, "ok"},
        {target_health::unit_silent, "silent"},
        {target_health::unit_unplugged, "unplugged"},
        {target_health::state_unknown, "unknown"},
        {target_health::no_block, "down"},
        {target_health::stopped, "down"},
        {target_health::not_answering, "down"},
    };
    for (const auto &[health, word] : cases) {
        EXPECT_STREQ(state_text(health, nullptr), word) << health_text(health);
    }
    daemon_status late;
    late.state = unit_state::late;
    EXPECT_STREQ(state_text(target_health::online, &late), "late");
}

TEST(mqtt_schedule, on_change_publishes_a_move_beyond_the_deadband_or_a_heartbeat) {
    struct step {
        int64_t now_ms;
        double value;
        bool published;
    };
    // deadband 0.1, heartbeat 1 s
    const step steps[] = {
        {0, 1.0, true},      // the first one always
        {100, 1.05, false},  // within the deadband
        {200, 0.95, false},  // still: measured from the one published, 1.0
        {300, 1.11, true},   // beyond it
        {400, 1.0, true},    // and back
        {1399, 1.0, false},  // not yet a second
        {1400, 1.0, true},   // the heartbeat
        {1500, 1.09, false}, // from the heartbeat's 1.0: within
        {1600, -5.0, true},
    };
    channel_clock clock;
    for (const step &s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.now_ms) + " ms");
        const bool due = channel_due(clock, s.value, 0.1, 1000, s.now_ms);
        EXPECT_EQ(due, s.published);
        if (due) {
            note_channel_published(clock, s.value, s.now_ms);
        }
    }
}

} // namespace
