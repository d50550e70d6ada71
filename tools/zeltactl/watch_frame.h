// The frame of zeltactl watch: what one redraw shows, and the line per scan
// written when standard output is no terminal.
//
// note_scan adds a new scan to each channel's history and to the scan-rate
// meter. draw_screen draws the frame at the top of the terminal: a header
// (key, state, attach state, running, scan_count, scan rate, or "no scans"
// after stalled_ms without one), a note that says why the state is not
// known, the column names, one row per channel (values, age and stale mark,
// engineering value and name, then a bar and a history where the width
// allows) and a help line; the optional lines go first when rows are few.
// print_scan_line writes scan_count and the eight filtered values, then
// " N=VALUE UNIT" for each channel N that the unit gives a meaning of its own
// (channel_configured): nothing more without one.
#pragma once

#include <cstdint>
#include <string>

#include "client/block.h"
#include "client/status.h"
#include "commands.h"
#include "follow.h"
#include "terminal.h"
#include "view.h"

constexpr int64_t stalled_ms = 2000; // no new scan for this long reads "no scans"

struct view_state {
    history channels[ZELTA_CHANNELS];
    rate_meter meter;
    int64_t last_scan_ms = -1;
    bool unicode = false;
};

struct frame {
    int others;
    block_snapshot block;
    daemon_phase phase;
    const daemon_status *status;
    std::string note;
};

void note_scan(view_state &v, const block_snapshot &s, int64_t now_ms);
void draw_screen(const terminal &t, const command_line &options, const frame &f,
                 const view_state &v, int64_t now_ms);
void print_scan_line(const block_snapshot &s, const unit_settings &unit);
