/*
 * Builds the text of one redraw and writes it in one go, and writes the plain line per scan.
 * note_scan feeds the view_state that draw_screen later reads: the histories go to the sparklines,
 * the meter and last_scan_ms to the header. draw_screen chooses one layout from the terminal's
 * width and hands it to both column_line and channel_line, whose field widths must stay equal for
 * the headings to stand over their values. A null status is allowed throughout and shows as
 * unknown state and ages.
 */
#include "watch_frame.h"

#include <cstdio>
#include <vector>

#include "client/stale.h"

namespace {

// An ASCII line cut to the terminal's width, one column spare.
std::string fitted(std::string line, int columns) {
    // At least 1, so that a width of zero or less cannot wrap to a huge size_t.
    const auto room = static_cast<size_t>(columns > 1 ? columns - 1 : 1);
    if (line.size() > room) {
        line.resize(room);
    }
    return line;
}

std::string phase_text(daemon_phase phase, const daemon_status *status) {
    switch (phase) {
    case daemon_phase::not_running:
        return "not running";
    case daemon_phase::stopping:
        return "stopping";
    case daemon_phase::ended:
        return "stopped";
    case daemon_phase::running:
        break;
    }
    // Only a running daemon gets this far; in the other phases the phase itself outranks whatever
    // the last status said.
    return status ? state_name(status->state) : "unknown";
}

std::string header_line(key_t key, int others, const block_snapshot &s, const view_state &v,
                        daemon_phase phase, const daemon_status *status, int64_t now_ms) {
    std::string rate = "no scans";
    // last_scan_ms is -1 until the first note_scan, so a view that has seen no new scan reads "no
    // scans".
    if (v.last_scan_ms >= 0 && now_ms - v.last_scan_ms < stalled_ms) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f scans/s", scan_rate(v.meter, now_ms));
        rate = text;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "zeltactl watch  key %d  state %s  daemon %s  running %d  scan %d  %s",
                  static_cast<int>(key), phase_text(phase, status).c_str(),
                  others > 0 ? "attached" : "not attached", s.running, s.scan_count, rate.c_str());
    return line;
}

std::string column_line(const watch_layout &layout) {
    char line[160];
    std::snprintf(line, sizeof line, "ch  %11s %8s %7s %-5s %9s %-5s %-12s", "filtered mV",
                  "raw mV", "age ms", "", "value", "unit", "name");
    std::string text = line;
    if (layout.bar_half_cells > 0) {
        const int cells = 2 * layout.bar_half_cells + 1;
        // As wide as the bar with its brackets, so '0' stands over the centre mark. With
        // bar_half_cells 5 the scale has 13 columns: "-2500" in 0 to 4, '0' in 6 and "+2500" in 8
        // to 12.
        std::string scale(static_cast<size_t>(cells + 2), ' ');
        scale.replace(0, 5, "-2500");
        scale[static_cast<size_t>(cells / 2 + 1)] = '0';
        scale.replace(static_cast<size_t>(cells + 2 - 5), 5, "+2500");
        text += " " + scale;
        if (layout.history_cells > 0) {
            text += "  history";
        }
    }
    return text;
}

// " value unit  name" of a row, watch_label_columns wide; a value too long
// for its nine columns is given to three significant digits.
std::string label_text(const channel_settings &channel, const int32_t *filtered_mv) {
    // A null filtered_mv gives "-", which is short enough never to reach the branch below that
    // dereferences the pointer. There a value such as 12345678.9 becomes "1.23e+07".
    std::string value = filtered_mv ? value_text(channel, *filtered_mv) : "-";
    char text[32];
    if (value.size() > 9) {
        std::snprintf(text, sizeof text, "%9.3g", engineering_value(channel, *filtered_mv));
    } else {
        std::snprintf(text, sizeof text, "%9s", value.c_str());
    }
    return std::string(" ") + text + " " + fixed_width(channel.unit, 5) + " " +
           fixed_width(channel.name, 12);
}

std::string channel_line(int i, const block_snapshot &s, const view_state &v,
                         const daemon_status *status, uint64_t limit_ms, const watch_layout &layout,
                         const channel_settings &channel) {
    char line[96];
    if (status != nullptr && !channel_active(*status, i)) {
        std::snprintf(line, sizeof line, "%2d  %11s %8s %7s %-5s", i + 1, "-", "-", "-", "");
        std::string text = line + label_text(channel, nullptr);
        // The name's padding is cut off first, so that "inactive" follows the last visible text
        // directly.
        return text.substr(0, text.find_last_not_of(' ') + 1) + " inactive";
    }
    std::string age = "?";
    const char *mark = "";
    if (status != nullptr) {
        // Both optionals are dereferenced untested: a channel that channel_active accepts must
        // have an age and a stale verdict in the status.
        age = std::to_string(*status->age_ms[static_cast<size_t>(i)]);
        mark = *channel_stale(*status, i, limit_ms) ? "stale" : "";
    }
    std::snprintf(line, sizeof line, "%2d  %11d %8d %7s %-5s", i + 1, s.filtered_mv[i], s.raw_mv[i],
                  age.c_str(), mark);
    // These fields and the label take 67 columns; with the space before '[' that makes
    // watch_row_fixed. A change to a width here has to be made there and in column_line too.
    std::string text = line + label_text(channel, &s.filtered_mv[i]);
    if (layout.bar_half_cells > 0) {
        text += " [" + render_bar(s.filtered_mv[i], layout.bar_half_cells) + "]";
        if (layout.history_cells > 0) {
            text += "  " + render_sparkline(v.channels[i], v.unicode, layout.history_cells);
        }
    }
    return text;
}

} // namespace

void draw_screen(const terminal &t, const command_line &options, const frame &f,
                 const view_state &v, int64_t now_ms) {
    const watch_layout layout = watch_layout_for(t.columns);
    const block_snapshot &s = f.block;
    const daemon_status *status = f.status;
    // The 0 is never compared with an age, since channel_line uses the limit only when there is a
    // status.
    const uint64_t limit_ms = status ? stale_limit_ms(*status, options.stale_ms) : 0;
    // Lines in order, the optional ones dropped first when rows are few.
    struct line {
        std::string text;
        bool optional;
    };
    std::vector<line> lines;
    lines.push_back(
        {fitted(header_line(options.key, f.others, s, v, f.phase, status, now_ms), t.columns),
         false});
    lines.push_back({fitted(f.note, t.columns), true});
    lines.push_back({fitted(column_line(layout), t.columns), false});
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        std::string row = channel_line(i, s, v, status, limit_ms, layout,
                                       options.unit.channels[static_cast<size_t>(i)]);
        // Rows with a bar fit by their layout; the narrowest ones are plain ASCII.
        lines.push_back({layout.bar_half_cells > 0 ? row : fitted(row, t.columns), false});
    }
    lines.push_back({"", true});
    lines.push_back({fitted("q or Ctrl-C: quit", t.columns), true});
    const size_t fixed = 11; // header, column names, eight channels
    size_t optional_room =
        t.rows > static_cast<int>(fixed) ? static_cast<size_t>(t.rows) - fixed : 0;
    // The frame is drawn over the previous one from the top left corner, not on a cleared screen;
    // watch_terminal clears it only after measuring the size.
    std::string out = cursor_home;
    int printed = 0;
    for (const auto &l : lines) {
        if (printed >= t.rows) {
            break;
        }
        // Optional lines take the places left in their order, so the note goes before the blank
        // line and the help. An empty note takes a place too.
        if (l.optional) {
            if (optional_room == 0) {
                continue;
            }
            --optional_room;
        }
        // The line break comes before each line but the first: one after the last line would
        // scroll a full terminal. clear_line_end wipes what a longer earlier text left behind.
        out += (printed > 0 ? "\n" : "") + l.text + clear_line_end;
        ++printed;
    }
    out += clear_below;
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

// Leaves the flush to the caller; watch_lines does it after each line and stops when it fails.
void print_scan_line(const block_snapshot &s, const unit_settings &unit) {
    std::printf("%d", s.scan_count);
    for (int32_t mv : s.filtered_mv) {
        std::printf(" %d", mv);
    }
    // After the millivolts, so that the fields scripts read stay where they are.
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        const channel_settings &channel = unit.channels[static_cast<size_t>(i)];
        if (channel_configured(channel, i)) {
            std::printf(" %d=%s %s", i + 1, value_text(channel, s.filtered_mv[i]).c_str(),
                        channel.unit.c_str());
        }
    }
    std::printf("\n");
}

// To be called once per new scan, as each call adds a sample to every channel. Scans that pass
// between two looks at the block are missing from the histories but still count in the rate, which
// comes from differences of scan_count.
void note_scan(view_state &v, const block_snapshot &s, int64_t now_ms) {
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        push_sample(v.channels[i], s.filtered_mv[i]);
    }
    observe_scan(v.meter, now_ms, s.scan_count);
    v.last_scan_ms = now_ms;
}
