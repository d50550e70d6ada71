// Replays zelta-sim's request log against zeltad's recovery rule, to tell
// whether every recovery the simulator saw was due and every due one came.
//
// Each logged request is classed by what the daemon can have made of it: a
// good reply, a failed one, or either (a surplus byte that may not have
// arrived by the check, a request the busy unit ignored or queued, a
// transaction that a late or queued reply of an earlier request may have
// reached). The replay follows
// every count of failed readings in a row (0 to 3) that the classes allow:
// a run of version probes must come right after the reading that made the
// fourth failure, and never otherwise; and each run must have the shape of
// one recovery: a probe with its one retry after a failed attempt, then, if
// both failed, a reset and the same again. After the unit has been unplugged
// and replugged (its requests in between reach nobody) the first run is the
// reopening of the line: one probe with its retry.
#pragma once

#include <string>
#include <vector>

#include "support/daemon.h"

struct line_event {
    double t = 0;      // CLOCK_MONOTONIC seconds, as in the request log
    bool plugged = false; // false: unplugged at t; true: replugged at t
};

// The unit's late margin was set to margin_ms at t (CLOCK_MONOTONIC seconds);
// requests from then on use it.
struct margin_change {
    double t = 0;
    double margin_ms = 0;
};

struct replay_timing {
    double reading_timeout_ms = 0; // the daemon's wait for a reading
    double version_timeout_ms = 0; // and for a version reply
    double late_margin_ms = 0;     // a late reply starts this long after the time-out, until changed
    double slack_ms = 20;          // scheduling allowance around every transaction
};

struct replay_result {
    int readings = 0;
    int probes = 0;
    int recoveries = 0;        // after start-up, all kinds
    int reopen_recoveries = 0; // of them, after a replug
    int uncertain = 0;         // requests whose outcome the log cannot fix
    std::vector<std::string> errors;
};

replay_result replay_log(const std::vector<sim_request> &log, const std::vector<line_event> &events,
                         const replay_timing &timing, const std::vector<margin_change> &margins = {});
