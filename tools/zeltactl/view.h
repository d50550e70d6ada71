// Text pieces of zeltactl's live view, free of any terminal or clock: the
// level bar, the history sparkline and the scan-rate meter.
//
// render_bar draws mv on a bar of 2 * half_cells + 1 cells spanning
// -2500..+2500 mV, filled from the centre mark; values beyond full scale fill
// the bar and end in '<' or '>'. render_sparkline draws one glyph per history
// sample, scaled to the samples' own minimum and maximum (a flat line when
// they differ by less than a few millivolts). scan_rate turns (time, scan_count)
// observations into scans per second over a sliding window.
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
std::string render_sparkline(const history &h, bool unicode);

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
