// The last 15 minutes of each channel of one target, for the live page's
// charts: one point every history_step_ms, in a ring of history_points
// allocated once (start_history), so that a target's memory is fixed from the
// start: history_points x sizeof(history_point), about 36 KiB.
//
// add_history_point stores the wall time and the eight filtered mV, each
// history_gap where the channel had no fresh value (inactive, stale, or the
// target not up), overwriting the oldest point once the ring is full.
// history_due says whether the next point is due at now_ms (monotonic), and
// note_history_step moves that time on.
//
// append_history_json writes {"time_ms":[...],"mv":[[...8 lists]]}: the
// points oldest first, a gap as null. Nothing here prints; only
// start_history allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelta/shared_block.h"

constexpr int64_t history_step_ms = 1000;
constexpr size_t history_points = 900; // 15 minutes of 1 s
constexpr int32_t history_gap = INT32_MIN;

struct history_point {
    int64_t time_ms = 0; // wall clock
    int32_t mv[ZELTA_CHANNELS] = {};
};

struct channel_history {
    std::vector<history_point> ring;
    size_t next = 0;  // where the next point goes
    size_t count = 0; // points held, at most ring.size()
    int64_t due_ms = 0;
};

void start_history(channel_history &history);
bool history_due(const channel_history &history, int64_t now_ms);
void note_history_step(channel_history &history, int64_t now_ms);
void add_history_point(channel_history &history, int64_t time_ms,
                       const int32_t (&mv)[ZELTA_CHANNELS]);
void append_history_json(std::string &out, const channel_history &history);
