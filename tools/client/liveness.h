// Whether a zeltad is behind a block: from the block first, its status
// reply second, so that a zeltad too busy to answer (a flood of queries, the
// pause of a reset) is not taken for one that is gone, and the reply of
// another zeltad on the same port is not taken for this block's.
//
// A client keeps one scan_watch per block and passes it every scan_count it
// reads (watch_scans), with the status reply of this block's zeltad when it
// has one: its mean scan period sets how long scan_count may stand still
// (scan_window_ms: twice the default stale limit, at least min_scan_window_ms;
// the last such reply's window is kept for when no reply comes). The first
// count seen counts as a move, so a block found standing still reads as down
// only after a window.
//
// judge_liveness, from what was last read:
//   down     no block, running is 0, or scan_count has not moved for the
//            window and no status reply of this block's zeltad is at hand;
//   up       the block is there, running is set and a status reply of this
//            block's zeltad is at hand (the unit's state is in it);
//   unknown  scan_count moves, but no status reply of this block's zeltad is
//            at hand: none came, or it names another key.
// status_of_block: a reply is this block's when its key= names key, or when
// it names none (an older zeltad). Pure functions: no clock, no allocation.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "client/status.h"

enum class liveness { up, unknown, down };

constexpr int64_t min_scan_window_ms = 3000; // above the longest stretch without a
                                             // scan of a healthy unit's recovery (~1 s)

struct scan_watch {
    bool seen = false;
    int32_t scan_count = 0;
    int64_t moved_ms = 0; // when scan_count last changed, or was first seen
    int64_t window_ms = min_scan_window_ms;
};

bool status_of_block(const daemon_status &status, key_t key);
int64_t scan_window_ms(const daemon_status &status);
// status: the reply at hand, or nullptr; only one of this block's sets the window.
void watch_scans(scan_watch &watch, int32_t scan_count, const daemon_status *status, key_t key,
                 int64_t now_ms);
bool scans_moving(const scan_watch &watch, int64_t now_ms);
liveness judge_liveness(bool block_found, int32_t running, const scan_watch &watch,
                        const daemon_status *status, key_t key, int64_t now_ms);
// "up", "unknown", "down".
const char *liveness_name(liveness value);
