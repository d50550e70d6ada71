// Health of the acquisition as clients and the log see it: counters since
// start-up, the unit's state, each channel's last good reading, the scan rate,
// and the changes worth one line of the log.
//
// Times are CLOCK_MONOTONIC milliseconds passed in by the caller;
// monotonic_ms reads that clock, and nothing else here reads one. Nothing
// here prints, blocks or allocates.
//
// health_start resets the record at "server ready". note_reading counts one
// reading of channel (0..7); note_recovery counts one recovery as it starts,
// line_gone telling whether the line was found hung up or gone;
// note_reopened counts the line opened again; note_late counts one reading
// withheld or one late reply seen (late_bytes of it discarded at a flush);
// note_scan counts one completed scan and returns true when the scan rate,
// measured over each window of rate_window_ms, has changed, or the state
// late has ended (late_clear_scans scans without a late reply).
// A good reading ends silent and unplugged, not late; a recovery turns ok
// into silent, not late: a unit that answers late fails readings too, and
// it is silent only once late replies have stopped. The log has a line for the first late reply and then at
// most one per late_reminder_ms (or the reminder interval, if shorter) with
// the count since the last.
// The three note_ functions of the unit return what is worth a log line: a
// change of state, or a reminder while the unit stays silent or the line
// gone (at most one per reminder_ms since the last line about it), else a
// report whose change is none.
//
// format_report writes the log line of a report ("zeltad: ..." and a line
// feed); format_summary writes the state and the scan rate ("ok, 2.04
// scans/s"). Both write a zero-terminated text into out and return its
// length, 0 when it does not fit in size bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "zelta/shared_block.h"

// ok: readings come; silent: from the fourth failed reading in a row until
// the next good one; unplugged: from the recovery that finds the line hung up
// or gone until it is open again; late: replies come, but some are not their
// request's own, from the first such reply until late_clear_scans scans in a
// row have none.
enum class unit_state { ok, silent, unplugged, late };

constexpr const char *state_name(unit_state state) {
    switch (state) {
    case unit_state::ok:
        return "ok";
    case unit_state::silent:
        return "silent";
    case unit_state::unplugged:
        return "unplugged";
    case unit_state::late:
        return "late";
    }
    return "ok";
}

constexpr int64_t default_reminder_ms = 600000; // one reminder per 10 minutes of trouble
constexpr int64_t late_reminder_ms = 60000;     // late replies: a line a minute at most
// Late replies "keep happening" while each scan, or the one after it, has
// one: the state is late until two whole scans in a row went without.
constexpr uint64_t late_clear_scans = 2;
constexpr int64_t rate_window_ms = 10000;       // the scan rate is measured over 10 s

struct health_record {
    unit_state state = unit_state::ok;
    int pid = 0;
    int64_t ready_ms = 0; // "server ready": the origin of the uptime and of ages
    uint64_t scans = 0;
    uint64_t good = 0;
    uint64_t failed = 0;
    uint64_t recoveries = 0;
    uint64_t reopens = 0;
    uint64_t late = 0; // readings withheld or replies seen late: not their request's own
    uint64_t late_bytes = 0;           // bytes of late replies that flushes discarded
    uint64_t late_at_scans = 0;        // scans completed when the last late reply came
    int64_t late_reported_ms = -1;     // last log line about late replies; -1: none yet
    uint64_t late_unreported = 0;      // late readings since that line
    uint64_t late_bytes_unreported = 0; // and late bytes
    int64_t last_good_ms[ZELTA_CHANNELS] = {}; // ready_ms until the channel's first good reading
    int64_t any_good_ms = 0;                   // last good reading of any channel, or ready_ms
    uint64_t failed_in_row = 0;                // failed readings since the last good one
    uint64_t recoveries_at_good = 0;           // recoveries before the last good reading
    int64_t line_lost_ms = 0;                  // when the line was found gone
    int64_t reported_ms = 0;                   // last log line about the trouble in progress
    int64_t reminder_ms = default_reminder_ms;
    int64_t rate_since_ms = 0;      // start of the scan rate's window
    uint64_t rate_since_scans = 0;  // scans at that start
    int64_t centi_scans_per_s = -1; // last measured rate x 100; -1 until the first window ends
};

enum class health_change {
    none,
    went_silent,
    answered_again,
    hung_up,
    reopened,
    still_silent,
    still_gone,
    went_late,   // the first late reply for a while: a line
    late_quiet,  // state late again within a minute of the last line: no line
    still_late   // a reminder with the count since the last line
};

struct health_report {
    health_change change = health_change::none;
    int64_t duration_ms =
        0; // since the last good reading, or since the line went (reopened, still_gone)
    uint64_t failed = 0;     // failed readings in a row so far
    uint64_t recoveries = 0; // recoveries since the last good reading
    uint64_t late = 0;       // late readings since the last line about them
    uint64_t late_bytes = 0; // late bytes discarded since then
};

inline int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void health_start(health_record &h, int64_t now_ms, int pid, int64_t reminder_ms);
health_report note_reading(health_record &h, int channel, bool good, int64_t now_ms);
health_report note_recovery(health_record &h, bool line_gone, int64_t now_ms);
health_report note_reopened(health_record &h, int64_t now_ms);
health_report note_late(health_record &h, int late_bytes, int64_t now_ms);
bool note_scan(health_record &h, int64_t now_ms);

int format_report(const health_report &report, const char *device, char *out, size_t size);
int format_summary(const health_record &h, char *out, size_t size);
