// The pieces of zeltactl's views: bar, sparkline, scan rate, the layout of
// watch for a terminal width, durations for a person.
#include <gtest/gtest.h>

#include "view.h"

namespace {

struct bar_case {
    int32_t mv;
    const char *bar; // five cells each side of the centre mark
};

// With five cells for 2500 mV a cell is 500 mV, rounded to the nearest: 249 gives none, 250 one,
// and 1250 (2.5 cells) three. Beyond full scale an arrow replaces the outermost cell. INT32_MIN is
// there because its negation does not fit in 32 bits.
TEST(view, bar_fills_from_the_centre_and_marks_over_range) {
    const bar_case cases[] = {
        {0, "     |     "},         {249, "     |     "},       {250, "     |#    "},
        {-250, "    #|     "},      {1250, "     |###  "},      {2500, "     |#####"},
        {-2500, "#####|     "},     {2501, "     |####>"},      {-40000, "<####|     "},
        {INT32_MIN, "<####|     "}, {INT32_MAX, "     |####>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mv);
        EXPECT_EQ(render_bar(c.mv, 5), c.bar);
    }
}

TEST(view, sparkline_scales_to_its_own_range_in_order_of_arrival) {
    history h;
    EXPECT_EQ(render_sparkline(h, false), "");
    // Eight samples 7 mV apart span 49 mV, so each one lands on the next of the eight levels.
    for (int32_t mv : {100, 107, 114, 121, 128, 135, 142, 149}) {
        push_sample(h, mv);
    }
    EXPECT_EQ(render_sparkline(h, false), "_.,-~=*#");
    EXPECT_EQ(render_sparkline(h, true), "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588");

    // Older samples fall out; the newest stays last.
    for (int i = 0; i < history_length; ++i) {
        push_sample(h, i < history_length - 1 ? -5 : 5);
    }
    const std::string line = render_sparkline(h, false);
    EXPECT_EQ(line, std::string(history_length - 1, '_') + "#");
}

TEST(view, sparkline_shows_only_the_newest_samples_that_fit) {
    history h;
    for (int32_t mv : {900, 100, 107, 114, 121}) {
        push_sample(h, mv);
    }
    // 107, 114 and 121 make their own scale. The middle one is at 3.5 of the 7 steps and is drawn
    // with level 3, counted from 0.
    EXPECT_EQ(render_sparkline(h, false, 3), "_-#") << "the 900 is no longer in the scale";
    EXPECT_EQ(render_sparkline(h, false, 0), "");
    EXPECT_EQ(render_sparkline(h, false, 99), render_sparkline(h, false));
}

TEST(view, the_watch_row_fits_every_terminal_width) {
    struct layout_case {
        int columns, half_cells, history_cells;
    };
    // The bar gives way first, two columns for each half cell, while the history keeps its 20
    // cells down to 109 columns. At 99 the bar holds at 5 and the history shrinks; at 82 the
    // history is gone, and at 81 the bar too.
    const layout_case cases[] = {
        {229, 15, 20}, {129, 15, 20}, {124, 15, 20}, {123, 14, 20}, {109, 7, 20}, {99, 5, 15},
        {89, 5, 5},    {82, 5, 0},    {81, 0, 0},    {69, 0, 0},    {10, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.columns);
        const watch_layout layout = watch_layout_for(c.columns);
        EXPECT_EQ(layout.bar_half_cells, c.half_cells);
        EXPECT_EQ(layout.history_cells, c.history_cells);
        if (c.columns > watch_row_fixed) {
            EXPECT_LT(watch_row_width(layout), c.columns) << "one column stays free";
        }
    }
    // Wider terminals never get a narrower row.
    for (int columns = watch_row_fixed + 2; columns < 229; ++columns) {
        EXPECT_GE(watch_row_width(watch_layout_for(columns + 1)),
                  watch_row_width(watch_layout_for(columns)))
            << columns;
    }
}

TEST(view, fixed_width_cuts_between_characters_and_pads) {
    EXPECT_EQ(fixed_width("bar", 5), "bar  ");
    EXPECT_EQ(fixed_width("pressure", 5), "press");
    // The width counts bytes, and the degree sign has two. The literal is split because C is a hex
    // digit and would be read as part of the escape.
    EXPECT_EQ(fixed_width("\xc2\xb0" "C", 2), "\xc2\xb0");  // "°C": the degree sign whole
    EXPECT_EQ(fixed_width("a\xc2\xb0" "C", 2), "a ");        // not half of it
    EXPECT_EQ(fixed_width("", 3), "   ");
}

TEST(view, durations_read_as_a_person_says_them) {
    const std::pair<uint64_t, const char *> cases[] = {
        {0, "0 ms"},
        {999, "999 ms"},
        {1000, "1.0 s"},
        {12549, "12.5 s"},
        {60000, "1 min 00 s"},
        {185000, "3 min 05 s"},
        {7380000, "2 h 03 min"},
        {86400000, "1 d 00 h"},
        {UINT64_MAX, "213503982334 d 14 h"},
    };
    for (const auto &[ms, text] : cases) {
        EXPECT_EQ(human_duration(ms), text) << ms;
    }
}

TEST(view, sparkline_of_a_steady_signal_is_flat) {
    history h;
    // A spread of 3 mV is drawn at the middle level instead of being stretched, so noise does not
    // look like a signal; a spread of 10 mV above does fill the scale.
    for (int32_t mv : {1000, 1002, 1001, 1003}) {
        push_sample(h, mv);
    }
    EXPECT_EQ(render_sparkline(h, false), "----");
}

TEST(view, scan_rate_counts_scans_over_the_window) {
    rate_meter m;
    EXPECT_EQ(scan_rate(m, 0), 0.0);
    observe_scan(m, 0, 10);
    EXPECT_EQ(scan_rate(m, 0), 0.0) << "one observation is no rate";
    // Polling can miss scans: the counter difference is what counts.
    observe_scan(m, 500, 15);
    // 30 - 10 scans in 1 s. At 2400 below, the observation at 0 has left the window, so the count
    // runs from the one at 500: 44 - 15 = 29 scans in 1.9 s.
    observe_scan(m, 1000, 30);
    EXPECT_DOUBLE_EQ(scan_rate(m, 1000), 20.0);
    // Observations older than the window drop out.
    observe_scan(m, 2400, 44);
    EXPECT_DOUBLE_EQ(scan_rate(m, 2400), 29.0 / 1.9);
    // Nothing new for a whole window.
    EXPECT_EQ(scan_rate(m, 2400 + rate_window_ms + 1), 0.0);
}

TEST(view, scan_rate_survives_the_counter_wrapping_and_restarts_on_a_new_daemon) {
    rate_meter m;
    observe_scan(m, 0, INT32_MAX - 4);
    // Ten steps on from INT32_MAX - 4: four to the maximum, one across to INT32_MIN and five more.
    observe_scan(m, 1000, INT32_MIN + 5);
    EXPECT_DOUBLE_EQ(scan_rate(m, 1000), 10.0);
    observe_scan(m, 1200, 5000);
    // The counter went back, so the earlier observations are dropped and this one alone gives no
    // rate. With the next, 7 - 2 scans in 0.5 s make 10 per second.
    observe_scan(m, 1500, 2); // a restarted daemon counts from 0 again
    EXPECT_EQ(scan_rate(m, 1500), 0.0);
    observe_scan(m, 2000, 7);
    EXPECT_DOUBLE_EQ(scan_rate(m, 2000), 10.0);
}

} // namespace
