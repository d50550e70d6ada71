// When zelta-mqtt publishes, and what it says about a target: pure rules on
// what the caller observed, with the time passed in, so that tests can drive
// them through any sequence without a clock.
//
// scan_due: a scan is published when the block's scan_count differs from the
// one published last (or nothing was published yet) and at least period_ms
// have passed since the last publication. status_due: the status is asked
// for each scan to publish, and otherwise every status_refresh_ms, so that a
// target that stopped scanning is still judged. status_current: a reply
// stands for status_keep_ms after it came, so that the stretches in which
// zeltad answers nothing (a reset of the unit, the pause between two probes
// of its version: up to about 1.7 s) do not read as a zeltad that is gone;
// one that is gone reads so within status_keep_ms plus a time-out. A scan is
// published with the reply asked for it, or without one while the state is
// unknown. judge_target gives the target's health from its liveness
// (client/liveness.h), the block and the latest status reply of its zeltad
// (nullptr when the last request was not answered or the reply is another
// block's): online while the block is there, running is not 0, zeltad
// answered and its unit is ok; state_unknown while the block scans on without
// such a reply (a zeltad too busy to answer is not taken for one that is
// gone). state_text is the state topic's word for a health: ok (late when
// the status that made it online says late), silent, unplugged, unknown
// (the block scans, no status of its zeltad), or down when zeltad or its
// block is not there, or the block stands still and nothing answers.
//
// channel_due (with --on-change): a fresh channel is published when it was
// not yet published in this session of the link, when its value moved by
// more than deadband from the one published last, or when heartbeat_ms have
// passed since then.
// reconnect_delay_ms: how long the broker link waits before it tries again
// after failures failed tries in a row: 1 s, doubling, at most 30 s.
#pragma once

#include <cstdint>

#include "client/liveness.h"
#include "client/status.h"

constexpr int64_t status_refresh_ms = 1000; // status asked at least this often
constexpr int status_timeout_ms = 2000;     // zeltad answers within about 10 ms, but not
                                            // while it resets the unit or pauses a probe
constexpr int64_t status_keep_ms = status_timeout_ms + status_refresh_ms;
constexpr int64_t block_check_ms = 1000; // the block is looked up again this often
constexpr int64_t first_reconnect_ms = 1000;
constexpr int64_t max_reconnect_ms = 30000;

struct publish_clock {
    bool published = false;
    int32_t scan_count = 0;
    int64_t at_ms = 0;
};

bool scan_due(const publish_clock &clock, int32_t scan_count, int64_t period_ms, int64_t now_ms);
void note_published(publish_clock &clock, int32_t scan_count, int64_t now_ms);
bool status_due(bool scan_waiting, int64_t last_request_ms, bool requested_before, int64_t now_ms);
bool status_current(bool answered_once, int64_t received_ms, int64_t now_ms);

enum class target_health {
    online,
    state_unknown,
    no_block,
    stopped,
    not_answering,
    unit_silent,
    unit_unplugged
};

target_health judge_target(liveness live, bool block_attached, int32_t running,
                           const daemon_status *status);
// "online", "online, state unknown: ...", "offline: no shared block ...", ...
const char *health_text(target_health health);

const char *state_text(target_health health, const daemon_status *status);

struct channel_clock {
    bool published = false;
    double value = 0;
    int64_t at_ms = 0;
};

bool channel_due(const channel_clock &clock, double value, double deadband, int64_t heartbeat_ms,
                 int64_t now_ms);
void note_channel_published(channel_clock &clock, double value, int64_t now_ms);

int64_t reconnect_delay_ms(int failures);
