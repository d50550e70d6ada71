// Text pieces of zeltactl's views, free of any terminal or clock: the level
// bar, the history sparkline, the scan-rate meter, the layout of watch for a
// terminal width, and durations for a person.
//
// render_bar draws mv on a bar of 2 * half_cells + 1 cells spanning
// -2500..+2500 mV, filled from the centre mark; values beyond full scale fill
// the bar and end in '<' or '>'. render_sparkline draws one glyph per history
// sample (the newest max_samples of them), scaled to the samples' own minimum
// and maximum (a flat line when they differ by less than a few millivolts).
// scan_rate turns (time, scan_count) observations into scans per second over
// a sliding window. watch_layout_for gives the bar and history widths that
// let a row of watch fit the terminal's columns. human_duration writes a time
// as "850 ms", "12.5 s", "3 min 05 s", "2 h 03 min" or "4 d 07 h".
#pragma once

#include <cstdint>
#include <string>

constexpr int history_length = 20;   // samples shown per channel
constexpr int min_spark_span_mv = 4; // below this a history is drawn flat

std::string render_bar(int32_t mv, int half_cells);

struct history {
    int32_t samples[history_length] = {};
    int count = 0; // valid samples, up to history_length
    int next = 0;  // where the next sample goes
};

void push_sample(history &h, int32_t mv);
std::string render_sparkline(const history &h, bool unicode, int max_samples = history_length);

constexpr int rate_window_ms = 2000; // scans per second are averaged over this time
constexpr int rate_slots = 128;      // observations kept inside the window

struct rate_meter {
    int64_t time_ms[rate_slots] = {};
    uint32_t count[rate_slots] = {};
    int used = 0;
    int newest = -1;
};

// Records that scan_count was seen at now_ms. A count that went backwards
// (a restarted daemon) starts the meter afresh.
void observe_scan(rate_meter &meter, int64_t now_ms, int32_t scan_count);
// Scans per second over the window ending at now_ms; 0 when fewer than two
// observations fall inside it.
double scan_rate(const rate_meter &meter, int64_t now_ms);

// A row of watch: "ch  filtered mV   raw mV  age ms mark  value unit  name
// [bar]  history".
constexpr int watch_label_columns = 29; // " %9s %-5s %-12s": value, unit, name
constexpr int watch_row_fixed = 39 + watch_label_columns; // columns before the bar
constexpr int min_bar_half_cells = 5; // a narrower bar says too little
constexpr int max_bar_half_cells = 15;

struct watch_layout {
    int bar_half_cells; // 0: no bar (and no history)
    int history_cells;  // 0 to history_length
};

watch_layout watch_layout_for(int columns);
// The columns a row takes with this layout.
int watch_row_width(const watch_layout &layout);

std::string human_duration(uint64_t ms);

// text cut to at most width bytes, never inside a UTF-8 sequence, then
// padded with spaces to width bytes.
std::string fixed_width(const std::string &text, size_t width);
