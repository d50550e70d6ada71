// The health record on a clock of the test's own: which readings, recoveries
// and reopens change the state, what is worth a log line, and how often a
// reminder comes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/acquisition.h"
#include "core/health.h"

namespace {

// One event of a script: a reading of a channel (good or not), a recovery
// (the line found gone or not), the line opened again, a reading withheld as
// another request's reply (3 late bytes), a completed scan.
enum class event { good, failed, recovery, gone, reopened, late, scan };

struct step {
    event what;
    int channel = 0; // readings only
};

struct script_case {
    const char *label;
    std::vector<step> steps;
    std::vector<health_change> changes; // every change other than none, in order
    unit_state final_state;
};

void PrintTo(const script_case &c, std::ostream *out) {
    *out << c.label;
}

constexpr int64_t start_ms = 5000;
constexpr int64_t step_ms = 100;

health_report apply(health_record &h, const step &s, int64_t now_ms) {
    switch (s.what) {
    case event::good:
        return note_reading(h, s.channel, true, now_ms);
    case event::failed:
        return note_reading(h, s.channel, false, now_ms);
    case event::recovery:
        return note_recovery(h, false, now_ms);
    case event::gone:
        return note_recovery(h, true, now_ms);
    case event::reopened:
        return note_reopened(h, now_ms);
    case event::late:
        return note_late(h, 3, now_ms);
    case event::scan:
        note_scan(h, now_ms);
        return {};
    }
    return {};
}

std::vector<step> repeat(std::vector<step> steps, int times) {
    std::vector<step> all;
    for (int i = 0; i < times; ++i) {
        all.insert(all.end(), steps.begin(), steps.end());
    }
    return all;
}

std::vector<step> join(std::vector<std::vector<step>> parts) {
    std::vector<step> all;
    for (const auto &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Four failed readings in a row and the recovery that the scan loop starts then.
const std::vector<step> silent_round = {
    {event::failed}, {event::failed}, {event::failed}, {event::failed}, {event::recovery}};
const std::vector<step> gone_round = {
    {event::failed}, {event::failed}, {event::failed}, {event::failed}, {event::gone}};

class health_script : public testing::TestWithParam<script_case> {};

TEST_P(health_script, changes_state_only_where_it_should) {
    const script_case &c = GetParam();
    health_record h;
    health_start(h, start_ms, 42, default_reminder_ms);
    std::vector<health_change> changes;
    int64_t now_ms = start_ms;
    for (const step &s : c.steps) {
        now_ms += step_ms;
        const health_report r = apply(h, s, now_ms);
        if (r.change != health_change::none) {
            changes.push_back(r.change);
        }
    }
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(h.state, c.final_state);
}

using hc = health_change;

INSTANTIATE_TEST_SUITE_P(
    table, health_script,
    testing::ValuesIn(std::vector<script_case>{
        {"good_readings", repeat({{event::good, 0}, {event::good, 3}}, 50), {}, unit_state::ok},
        {"three_failures_then_a_good_reading",
         join({repeat({{event::failed}}, 3),
               {{event::good}},
               repeat({{event::failed}}, 3),
               {{event::good}}}),
         {},
         unit_state::ok},
        {"silent_until_the_next_good_reading",
         join({{{event::good}}, repeat(silent_round, 5), {{event::good}}}),
         {hc::went_silent, hc::answered_again},
         unit_state::ok},
        {"still_silent_without_a_good_reading",
         join({repeat(silent_round, 3), {{event::failed}}}),
         {hc::went_silent},
         unit_state::silent},
        // Channel 2 never answers, channel 1 always does: the run of failures
        // never reaches four.
        {"one_silent_channel_among_good_ones",
         repeat({{event::good, 1}, {event::failed, 2}}, 40),
         {},
         unit_state::ok},
        {"unplugged_until_the_line_is_open_again",
         join({repeat(gone_round, 3),
               {{event::reopened}},
               repeat({{event::failed}}, 2),
               {{event::good}}}),
         {hc::hung_up, hc::reopened, hc::answered_again},
         unit_state::ok},
        {"reopened_line_with_a_unit_still_silent",
         join({gone_round, {{event::reopened}}, silent_round}),
         {hc::hung_up, hc::reopened},
         unit_state::silent},
        {"silent_first_then_the_line_goes",
         join({silent_round, gone_round, {{event::reopened}}, {{event::good}}}),
         {hc::went_silent, hc::hung_up, hc::reopened, hc::answered_again},
         unit_state::ok},
        // Late while it keeps happening: until two scans in a row without.
        {"late_until_two_scans_without",
         join({{{event::good}, {event::late}, {event::scan}},
               repeat({{event::good}, {event::good}, {event::scan}}, 1)}),
         {hc::went_late},
         unit_state::late},
        {"late_then_ok_after_two_scans_without",
         join({{{event::good}, {event::late}, {event::scan}},
               repeat({{event::good}, {event::good}, {event::scan}}, 2)}),
         {hc::went_late},
         unit_state::ok},
        {"late_in_every_scan_stays_late",
         repeat({{event::good}, {event::late}, {event::scan}}, 20),
         {hc::went_late},
         unit_state::late},
        // The unit answers, only late: that ends silent.
        {"late_after_silent", join({silent_round, {{event::late}}}),
         {hc::went_silent, hc::went_late},
         unit_state::late},
        // Late readings fail too: their recoveries leave the state late
        // until late replies stop.
        {"recovery_while_late", join({{{event::late}}, silent_round}),
         {hc::went_late},
         unit_state::late},
        {"silent_once_late_replies_stop",
         join({{{event::late}, {event::scan}, {event::scan}, {event::scan}}, silent_round}),
         {hc::went_late, hc::went_silent},
         unit_state::silent},
        {"unplugged_is_not_late", join({gone_round, {{event::late}}}),
         {hc::hung_up},
         unit_state::unplugged},
        // Back to late within a minute of the line: the state changes, no line.
        {"late_again_soon",
         join({{{event::late}, {event::scan}, {event::scan}, {event::scan}, {event::late}}}),
         {hc::went_late, hc::late_quiet},
         unit_state::late},
        {"line_gone_again_after_a_reopen",
         join({gone_round, {{event::reopened}}, gone_round}),
         {hc::hung_up, hc::reopened, hc::hung_up},
         unit_state::unplugged},
    }),
    [](const testing::TestParamInfo<script_case> &param_info) {
        return std::string(param_info.param.label);
    });

TEST(health_counters, count_every_reading_recovery_and_reopen) {
    health_record h;
    health_start(h, start_ms, 42, default_reminder_ms);
    note_reading(h, 0, true, start_ms + 10);
    note_reading(h, 1, false, start_ms + 20);
    note_reading(h, 1, false, start_ms + 30);
    note_recovery(h, true, start_ms + 40);
    note_reopened(h, start_ms + 50);
    note_recovery(h, false, start_ms + 60);
    note_scan(h, start_ms + 70);
    EXPECT_EQ(h.pid, 42);
    EXPECT_EQ(h.good, 1u);
    EXPECT_EQ(h.failed, 2u);
    EXPECT_EQ(h.recoveries, 2u);
    EXPECT_EQ(h.reopens, 1u);
    EXPECT_EQ(h.scans, 1u);
    // Each channel's last good reading; "server ready" for those without one.
    EXPECT_EQ(h.last_good_ms[0], start_ms + 10);
    for (int channel = 1; channel < ZELTA_CHANNELS; ++channel) {
        EXPECT_EQ(h.last_good_ms[channel], start_ms) << channel;
    }
}

TEST(health_reports, say_how_long_and_how_many) {
    health_record h;
    health_start(h, start_ms, 42, default_reminder_ms);
    note_reading(h, 0, true, 10000);
    for (int i = 0; i < 4; ++i) {
        note_reading(h, 0, false, 11000 + i * 1000);
    }
    const health_report silent = note_recovery(h, false, 14000);
    EXPECT_EQ(silent.change, health_change::went_silent);
    EXPECT_EQ(silent.failed, 4u);
    for (int i = 0; i < 4; ++i) {
        note_reading(h, 0, false, 15000 + i * 1000);
    }
    const health_report gone = note_recovery(h, true, 18500);
    EXPECT_EQ(gone.change, health_change::hung_up);
    const health_report reopened = note_reopened(h, 21000);
    EXPECT_EQ(reopened.change, health_change::reopened);
    EXPECT_EQ(reopened.duration_ms, 2500); // since the line was found gone
    note_reading(h, 0, false, 22000);
    const health_report back = note_reading(h, 0, true, 25300);
    EXPECT_EQ(back.change, health_change::answered_again);
    EXPECT_EQ(back.duration_ms, 15300); // since the last good reading
    EXPECT_EQ(back.failed, 9u);
    EXPECT_EQ(back.recoveries, 2u);
    // The next silence counts from zero.
    for (int i = 0; i < 4; ++i) {
        note_reading(h, 0, false, 26000 + i * 100);
    }
    const health_report again = note_recovery(h, false, 26400);
    EXPECT_EQ(again.failed, 4u);
    EXPECT_EQ(again.recoveries, 1u);
}

struct reminder_case {
    const char *label;
    bool line_gone;
    int64_t reminder_ms;
    int64_t reading_ms; // one failed reading per this time
    int64_t run_ms;     // how long the trouble lasts
    health_change first, reminder;
    int reminders;
};

class reminders : public testing::TestWithParam<reminder_case> {};

// A dead unit for the whole run, a recovery after every fourth reading: one
// line when it starts, then at most one reminder per interval.
TEST_P(reminders, come_at_most_once_per_interval) {
    const reminder_case &c = GetParam();
    health_record h;
    health_start(h, 0, 42, c.reminder_ms);
    std::vector<health_report> lines;
    std::vector<int64_t> times;
    int failures = 0;
    for (int64_t now_ms = c.reading_ms; now_ms <= c.run_ms; now_ms += c.reading_ms) {
        health_report r = note_reading(h, 0, false, now_ms);
        if (r.change == health_change::none && ++failures % 4 == 0) {
            r = note_recovery(h, c.line_gone, now_ms);
        }
        if (r.change != health_change::none) {
            lines.push_back(r);
            times.push_back(now_ms);
        }
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(1 + c.reminders));
    EXPECT_EQ(lines[0].change, c.first);
    for (size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].change, c.reminder);
        EXPECT_GE(times[i] - times[i - 1], c.reminder_ms);
        EXPECT_LT(times[i] - times[i - 1], c.reminder_ms + c.reading_ms * 4);
    }
}

INSTANTIATE_TEST_SUITE_P(table, reminders,
                         testing::ValuesIn(std::vector<reminder_case>{
                             // An hour of a silent unit at 16 bits: about 1.6 s a reading.
                             {"silent_hour", false, default_reminder_ms, 1600, 3600000,
                              health_change::went_silent, health_change::still_silent, 5},
                             {"unplugged_hour", true, default_reminder_ms, 810, 3600000,
                              health_change::hung_up, health_change::still_gone, 5},
                             {"short_interval", false, 1000, 60, 10000, health_change::went_silent,
                              health_change::still_silent, 9},
                         }),
                         [](const testing::TestParamInfo<reminder_case> &param_info) {
                             return std::string(param_info.param.label);
                         });

TEST(reminder_interval, comes_from_whole_seconds_or_is_the_default) {
    struct interval_case {
        const char *text;
        int64_t ms;
    };
    const interval_case cases[] = {
        {nullptr, default_reminder_ms},
        {"", default_reminder_ms},
        {"1", 1000},
        {"30", 30000},
        {"600", 600000},
        {"601", default_reminder_ms},
        {"0", default_reminder_ms},
        {"-5", default_reminder_ms},
        {"5s", default_reminder_ms},
        {" 5", default_reminder_ms},
        {"99999999999999999999", default_reminder_ms},
    };
    for (const interval_case &c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
        EXPECT_EQ(reminder_ms_from(c.text), c.ms);
    }
}

TEST(scan_rate, is_measured_over_each_window) {
    health_record h;
    health_start(h, 0, 42, default_reminder_ms);
    char text[64];
    format_summary(h, text, sizeof text);
    EXPECT_STREQ(text, "ok") << "no rate before the first window ends";
    struct window {
        int scans;
        int64_t length_ms;
        bool changed;
        const char *summary;
    };
    const window windows[] = {
        {20, rate_window_ms, true, "ok, 2.00 scans/s"},
        {20, rate_window_ms, false, "ok, 2.00 scans/s"},
        {2, rate_window_ms + 5000, true, "ok, 0.13 scans/s"}, // a window that a long scan stretches
        {1234, rate_window_ms, true, "ok, 123.40 scans/s"},
    };
    int64_t now_ms = 0;
    for (const window &w : windows) {
        SCOPED_TRACE(w.summary);
        const int64_t from_ms = now_ms;
        bool changed = false;
        for (int scan = 1; scan <= w.scans; ++scan) {
            now_ms = from_ms + w.length_ms * scan / w.scans;
            changed = note_scan(h, now_ms);
            if (scan < w.scans) {
                ASSERT_FALSE(changed) << "measured before the window ended, at scan " << scan;
            }
        }
        EXPECT_EQ(changed, w.changed);
        format_summary(h, text, sizeof text);
        EXPECT_STREQ(text, w.summary);
    }
    h.state = unit_state::unplugged;
    format_summary(h, text, sizeof text);
    EXPECT_STREQ(text, "unplugged, 123.40 scans/s");
    EXPECT_EQ(format_summary(h, text, 10), 0) << "does not fit";
}

// The first late reply gets a line; later ones one line a minute at most,
// with the count since the last line; a shorter reminder interval rules.
TEST(late_lines, come_at_most_once_a_minute_with_the_count) {
    for (const int64_t reminder_ms : {default_reminder_ms, int64_t{10000}}) {
        SCOPED_TRACE(reminder_ms);
        const int64_t interval_ms = reminder_ms < late_reminder_ms ? reminder_ms : late_reminder_ms;
        health_record h;
        health_start(h, start_ms, 42, reminder_ms);
        health_report r = note_late(h, 2, start_ms + 10);
        EXPECT_EQ(r.change, health_change::went_late);
        EXPECT_EQ(r.late, 1u);
        EXPECT_EQ(r.late_bytes, 2u);
        int lines = 1;
        uint64_t counted = 0;
        uint64_t all = 1;
        for (int64_t t = start_ms + 100; t <= start_ms + 3 * interval_ms + 300; t += 100) {
            r = note_late(h, 3, t);
            ++counted;
            ++all;
            if (r.change != health_change::none) {
                EXPECT_EQ(r.change, health_change::still_late);
                EXPECT_EQ(r.late, counted);
                EXPECT_EQ(r.late_bytes, 3 * counted);
                EXPECT_GE(r.duration_ms, interval_ms);
                counted = 0;
                ++lines;
            }
        }
        EXPECT_EQ(lines, 4);
        EXPECT_EQ(h.late, all);
        EXPECT_EQ(h.late_bytes, 2 + 3 * (all - 1));
        EXPECT_EQ(h.state, unit_state::late);
    }
}

TEST(report_lines, name_the_device_and_the_figures) {
    struct line_case {
        health_report report;
        const char *line;
    };
    const line_case cases[] = {
        {{health_change::none, 0, 0, 0}, ""},
        {{health_change::went_silent, 0, 4, 1},
         "zeltad: unit on /dev/zelta0 went silent after 4 failed readings in a row, recovery "
         "started\n"},
        {{health_change::answered_again, 15300, 9, 2},
         "zeltad: unit on /dev/zelta0 answered again after 15.3 s and 9 failed readings\n"},
        {{health_change::hung_up, 0, 4, 1},
         "zeltad: line /dev/zelta0 hung up or gone, opening it again at each recovery\n"},
        {{health_change::reopened, 2549, 12, 3},
         "zeltad: line /dev/zelta0 opened again after 2.5 s\n"},
        {{health_change::still_silent, 600012, 1500, 375},
         "zeltad: unit on /dev/zelta0 still silent after 600.0 s: 1500 failed readings, 375 "
         "recoveries\n"},
        {{health_change::still_gone, 1200999, 3000, 750},
         "zeltad: line /dev/zelta0 still gone after 1200.9 s\n"},
        {{health_change::went_late, 0, 0, 0, 1, 2},
         "zeltad: unit on /dev/zelta0 answers late: a reply not its request's own (2 late bytes "
         "discarded), withheld or thrown away\n"},
        {{health_change::late_quiet, 0, 0, 0, 1, 2}, ""},
        {{health_change::still_late, 60100, 0, 0, 600, 1200},
         "zeltad: unit on /dev/zelta0 still answers late: 600 replies not their request's own "
         "and 1200 late bytes in 60.1 s\n"},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.line);
        char line[200] = "untouched";
        const int length = format_report(c.report, "/dev/zelta0", line, sizeof line);
        EXPECT_EQ(std::string(line, static_cast<size_t>(length)), c.line);
    }
    char tiny[10];
    EXPECT_EQ(
        format_report({health_change::went_silent, 0, 4, 1}, "/dev/zelta0", tiny, sizeof tiny), 0);
}

} // namespace
