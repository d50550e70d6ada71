/*
 * Decides when scans, status requests and channels are due, and turns what was observed of a
 * target into a health and its words. The due functions only read the clocks the caller keeps; the
 * note functions update them and belong after a publication, or the same item stays due. All times
 * given for one clock must come from the same time source.
 */
#include "schedule.h"

#include <algorithm>
#include <cmath>

bool scan_due(const publish_clock &clock, int32_t scan_count, int64_t period_ms, int64_t now_ms) {
    if (!clock.published) {
        return true;
    }
    // The counts are compared for difference, not order, so a counter that starts again lower
    // still brings a new scan. With a period of 100 ms and a publication at 1000, a new count seen
    // at 1060 waits until 1100.
    return scan_count != clock.scan_count && now_ms - clock.at_ms >= period_ms;
}

void note_published(publish_clock &clock, int32_t scan_count, int64_t now_ms) {
    clock.published = true;
    clock.scan_count = scan_count;
    clock.at_ms = now_ms;
}

bool status_due(bool scan_waiting, int64_t last_request_ms, bool requested_before, int64_t now_ms) {
    // Before the first request last_request_ms means nothing, so requested_before is tested ahead
    // of it.
    return scan_waiting || !requested_before || now_ms - last_request_ms >= status_refresh_ms;
}

bool status_current(bool answered_once, int64_t received_ms, int64_t now_ms) {
    return answered_once && now_ms - received_ms <= status_keep_ms;
}

target_health judge_target(liveness live, bool block_attached, int32_t running,
                           const daemon_status *status) {
    // The order of the tests picks the reason reported: a missing block hides all others, and an
    // unknown liveness wins over a missing status.
    if (!block_attached) {
        return target_health::no_block;
    }
    if (running == 0) {
        return target_health::stopped;
    }
    if (live == liveness::unknown) {
        return target_health::state_unknown;
    }
    // The null test must stay ahead of the switch, which reads status->state.
    if (status == nullptr || live == liveness::down) {
        return target_health::not_answering;
    }
    switch (status->state) {
    case unit_state::silent:
        return target_health::unit_silent;
    case unit_state::unplugged:
        return target_health::unit_unplugged;
    case unit_state::late: // readings come; the payload's state says they may be late
    case unit_state::ok:
        break;
    }
    return target_health::online;
}

const char *health_text(target_health health) {
    switch (health) {
    case target_health::online:
        return "online";
    case target_health::state_unknown:
        return "online, state unknown: its block scans but no status reply of its zeltad came";
    case target_health::no_block:
        return "offline: no shared block (is zeltad running?)";
    case target_health::stopped:
        return "offline: zeltad has stopped (running is 0)";
    case target_health::not_answering:
        return "offline: no new scan and no status reply of its zeltad";
    case target_health::unit_silent:
        return "offline: the unit is silent";
    case target_health::unit_unplugged:
        return "offline: the unit's line is unplugged";
    }
    return "offline";
}

int64_t reconnect_delay_ms(int failures) {
    int64_t delay_ms = first_reconnect_ms;
    // Stopping at the maximum also keeps the doubling from overflowing after many failures.
    // Failures 1 to 5 give 1, 2, 4, 8 and 16 s; the sixth reaches 32 s, which is cut to 30.
    for (int i = 1; i < failures && delay_ms < max_reconnect_ms; ++i) {
        delay_ms *= 2;
    }
    return std::min(delay_ms, max_reconnect_ms);
}

const char *state_text(target_health health, const daemon_status *status) {
    switch (health) {
    case target_health::online:
        return status != nullptr && status->state == unit_state::late ? "late" : "ok";
    case target_health::unit_silent:
        return "silent";
    case target_health::unit_unplugged:
        return "unplugged";
    case target_health::state_unknown:
        return "unknown";
    case target_health::no_block:
    case target_health::stopped:
    case target_health::not_answering:
        break;
    }
    return "down";
}

bool channel_due(const channel_clock &clock, double value, double deadband, int64_t heartbeat_ms,
                 int64_t now_ms) {
    // The comparison is with the value last published, so slow drift adds up: after 2.5 with a
    // deadband of 0.1, 2.55 waits and 2.61 goes out. A deadband of 0 lets every change through.
    return !clock.published || std::fabs(value - clock.value) > deadband ||
           now_ms - clock.at_ms >= heartbeat_ms;
}

// Call it only for a value that went out; noting skipped ones would move the base along with a
// slow drift and hide it.
void note_channel_published(channel_clock &clock, double value, int64_t now_ms) {
    clock.published = true;
    clock.value = value;
    clock.at_ms = now_ms;
}
