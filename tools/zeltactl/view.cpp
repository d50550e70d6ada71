/*
 * Turns numbers into strings and works the two ring buffers behind them. push_sample fills a
 * history, which render_sparkline reads oldest first; observe_scan fills a rate_meter, which
 * scan_rate reads newest first. The caller owns both structures and passes in the time, which must
 * not run backwards between observations. watch_layout_for picks the widths that render_bar and
 * render_sparkline are to be called with, and watch_row_width adds them up again.
 */
#include "view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "zelta/shared_block.h"

std::string render_bar(int32_t mv, int half_cells) {
    std::string bar(static_cast<size_t>(2 * half_cells + 1), ' ');
    const auto centre = static_cast<size_t>(half_cells);
    bar[centre] = '|';
    // Capped at full scale, so cells is at most half_cells and the writes below stay inside the
    // bar. With half_cells 10, 125 mV gives (1250 + 1250) / 2500 = 1 cell and 124 mV gives none.
    const int64_t magnitude = std::min<int64_t>(std::llabs(mv), ZELTA_FULL_SCALE_MV);
    // Rounded to the nearest cell, so that any value above half a cell shows.
    const auto cells = static_cast<size_t>((magnitude * half_cells + ZELTA_FULL_SCALE_MV / 2) /
                                           ZELTA_FULL_SCALE_MV);
    for (size_t i = 1; i <= cells; ++i) {
        bar[mv > 0 ? centre + i : centre - i] = '#';
    }
    // The mark replaces the outermost cell; a value of exactly full scale still ends in '#'.
    if (mv > ZELTA_FULL_SCALE_MV) {
        bar.back() = '>';
    } else if (mv < -ZELTA_FULL_SCALE_MV) {
        bar.front() = '<';
    }
    return bar;
}

// Once the ring is full, next points at the oldest sample, which the new one overwrites.
void push_sample(history &h, int32_t mv) {
    h.samples[h.next] = mv;
    h.next = (h.next + 1) % history_length;
    h.count = std::min(h.count + 1, history_length);
}

std::string render_sparkline(const history &h, bool unicode, int max_samples) {
    static const char *const unicode_levels[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                                 "\u2585", "\u2586", "\u2587", "\u2588"};
    static const char *const ascii_levels[] = {"_", ".", ",", "-", "~", "=", "*", "#"};
    constexpr int levels = 8;
    const char *const *glyphs = unicode ? unicode_levels : ascii_levels;

    const int count = std::clamp(max_samples, 0, h.count);
    // The oldest sample wanted: next 3 and count 5 give 18, so slots 18, 19, 0, 1 and 2 are read.
    // Adding history_length keeps the remainder from going negative.
    const int first = (h.next - count + history_length) % history_length;
    int64_t low = INT64_MAX;
    int64_t high = INT64_MIN;
    for (int i = 0; i < count; ++i) {
        const int64_t v = h.samples[(first + i) % history_length];
        low = std::min(low, v);
        high = std::max(high, v);
    }
    std::string line;
    for (int i = 0; i < count; ++i) {
        const int64_t v = h.samples[(first + i) % history_length];
        // A flat history is drawn at level 3 of 0 to 7. Otherwise the lowest sample gets 0 and the
        // highest 7: low 100, high 110 and v 105 give 35 / 10 = 3.
        int level = levels / 2 - 1;
        if (high - low >= min_spark_span_mv) {
            level = static_cast<int>((v - low) * (levels - 1) / (high - low));
        }
        line += glyphs[level];
    }
    return line;
}

void observe_scan(rate_meter &meter, int64_t now_ms, int32_t scan_count) {
    const auto count = static_cast<uint32_t>(scan_count);
    if (meter.used > 0) {
        // Unsigned difference: scan_count wraps in two's complement.
        const uint32_t step = count - meter.count[meter.newest];
        // More than half the range counts as a step backwards: 5 after 1000 gives 4294966301 and
        // empties the meter, while the wrap from 2147483647 to -2147483648 gives 1.
        if (step > UINT32_MAX / 2) {
            meter = rate_meter{};
        }
    }
    meter.newest = (meter.newest + 1) % rate_slots;
    meter.time_ms[meter.newest] = now_ms;
    meter.count[meter.newest] = count;
    meter.used = std::min(meter.used + 1, rate_slots);
}

double scan_rate(const rate_meter &meter, int64_t now_ms) {
    // Walks back from the newest observation and stops at the first one outside the window. Counts
    // 100 and 120 seen 1000 ms apart then give 20.0.
    int oldest = -1;
    for (int age = 0; age < meter.used; ++age) {
        const int slot = (meter.newest - age + rate_slots) % rate_slots;
        if (now_ms - meter.time_ms[slot] > rate_window_ms) {
            break;
        }
        oldest = slot;
    }
    if (oldest < 0 || oldest == meter.newest) {
        return 0.0;
    }
    const uint32_t scans = meter.count[meter.newest] - meter.count[oldest];
    const int64_t span_ms = meter.time_ms[meter.newest] - meter.time_ms[oldest];
    if (span_ms <= 0) {
        return 0.0;
    }
    return static_cast<double>(scans) * 1000.0 / static_cast<double>(span_ms);
}

// At 80 columns room is 9, less than the smallest bar's 11 cells, so there is no bar. At 100 it is
// 29: half_cells is 5, the history gets 29 - 11 - 2 = 16 cells, and the row takes 99 columns.
watch_layout watch_layout_for(int columns) {
    // Room right of the fixed part, one column spare so that no row wraps:
    // "[" bar "]", then two spaces and the history.
    const int room = columns - 1 - watch_row_fixed - 2;
    const int smallest_bar = 2 * min_bar_half_cells + 1;
    if (room < smallest_bar) {
        return {0, 0};
    }
    // The full history first, then the widest bar that still fits; a
    // narrower terminal shortens the history before the bar goes below its
    // smallest width.
    const int bar_room = room - 2 - history_length;
    const int half_cells = std::clamp((bar_room - 1) / 2, min_bar_half_cells, max_bar_half_cells);
    const int history_cells = std::clamp(room - (2 * half_cells + 1) - 2, 0, history_length);
    return {half_cells, history_cells};
}

int watch_row_width(const watch_layout &layout) {
    if (layout.bar_half_cells == 0) {
        return watch_row_fixed;
    }
    return watch_row_fixed + 2 * layout.bar_half_cells + 3 +
           (layout.history_cells > 0 ? 2 + layout.history_cells : 0);
}

// Fractions are cut, not rounded: 59999 ms reads "59.9 s", never "60.0 s".
std::string human_duration(uint64_t ms) {
    char text[48];
    constexpr uint64_t second = 1000, minute = 60 * second, hour = 60 * minute, day = 24 * hour;
    if (ms < second) {
        std::snprintf(text, sizeof text, "%llu ms", static_cast<unsigned long long>(ms));
    } else if (ms < minute) {
        std::snprintf(text, sizeof text, "%llu.%llu s",
                      static_cast<unsigned long long>(ms / second),
                      static_cast<unsigned long long>(ms % second / 100));
    } else if (ms < hour) {
        std::snprintf(text, sizeof text, "%llu min %02llu s",
                      static_cast<unsigned long long>(ms / minute),
                      static_cast<unsigned long long>(ms % minute / second));
    } else if (ms < day) {
        std::snprintf(text, sizeof text, "%llu h %02llu min",
                      static_cast<unsigned long long>(ms / hour),
                      static_cast<unsigned long long>(ms % hour / minute));
    } else {
        std::snprintf(text, sizeof text, "%llu d %02llu h",
                      static_cast<unsigned long long>(ms / day),
                      static_cast<unsigned long long>(ms % day / hour));
    }
    return text;
}

std::string fixed_width(const std::string &text, size_t width) {
    // end never exceeds width, so the padding count cannot wrap. Two letters and a two-byte
    // character cut to width 3 would split that character: end drops to 2 and one space fills up.
    size_t end = std::min(text.size(), width);
    // Back off continuation bytes (10xxxxxx) so that no character is split.
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return text.substr(0, end) + std::string(width - end, ' ');
}
