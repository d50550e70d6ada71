#include "soak/log_replay.h"

#include <cstdio>

namespace {

constexpr int failures_before_recovery = 4;
constexpr unsigned can_be_good = 1;
constexpr unsigned can_fail = 2;
constexpr unsigned any_count = 0xF; // failure counts 0 to 3, one bit each
constexpr double character_ms = 1.041667;
constexpr int reply_characters = 3;  // the longest late reply

struct window {
    double from_s, to_s;
};

bool is_version(const sim_request &r) { return r.meaning == "version"; }
bool is_reading(const sim_request &r) { return r.meaning == "read"; }

double timeout_ms(const sim_request &r, const replay_timing &timing) {
    return is_version(r) ? timing.version_timeout_ms : timing.reading_timeout_ms;
}

double margin_at(double t, const replay_timing &timing, const std::vector<margin_change> &margins) {
    double margin = timing.late_margin_ms;
    for (const margin_change &m : margins) {
        if (m.t <= t) {
            margin = m.margin_ms;
        }
    }
    return margin;
}

// When the bytes of each late reply reach the line. A queued request's reply
// also waits for the replies ahead of it, however late those are: it may come
// any time up to two late replies after its request.
std::vector<window> late_windows(const std::vector<sim_request> &log, const replay_timing &timing,
                                 const std::vector<margin_change> &margins) {
    std::vector<window> windows;
    for (const sim_request &r : log) {
        const double late_ms = timeout_ms(r, timing) + margin_at(r.t, timing, margins);
        if (r.queued) {
            windows.push_back({r.t, r.t + (2 * late_ms + 2 * reply_characters * character_ms) / 1000});
        } else if (r.action == "late") {
            const double start = r.t + late_ms / 1000;
            windows.push_back({start, start + reply_characters * character_ms / 1000});
        }
    }
    return windows;
}

bool reached_by_late_reply(const sim_request &r, const std::vector<window> &windows, const replay_timing &timing) {
    const double from = r.t - timing.slack_ms / 1000;
    const double to = r.t + (timeout_ms(r, timing) + timing.slack_ms) / 1000;
    for (const window &w : windows) {
        if (w.from_s <= to && w.to_s >= from) {
            return true;
        }
    }
    return false;
}

unsigned outcome_of(const sim_request &r, const std::vector<window> &windows, const replay_timing &timing) {
    if (reached_by_late_reply(r, windows, timing)) {
        return can_be_good | can_fail;
    }
    if (r.queued) {
        return can_be_good | can_fail; // its reply may come too late for its transaction
    }
    if (r.action == "answered") {
        return can_be_good;
    }
    // A surplus byte may come after the check that finds the reply complete;
    // a reading the busy unit ignored gets the rest of the reply it is busy with.
    if (r.action == "surplus" || (is_reading(r) && r.action == "ignored-busy")) {
        return can_be_good | can_fail;
    }
    return can_fail;
}

// An answered request whose next request came just after the whole time-out:
// the daemon may have waited it out and counted a failure. On a busy machine
// the simulator can be held up between logging a request and writing its
// reply, which then reaches the daemon too late; the daemon, not held up,
// sends its next request as soon as the time-out is over.
bool waited_out(const std::vector<sim_request> &log, size_t at, const replay_timing &timing) {
    constexpr double receipt_ms = 2; // the request's byte on the line before the log's time
    if (at + 1 >= log.size()) {
        return false;
    }
    const double gap_ms = (log[at + 1].t - log[at].t) * 1000;
    const double wait_ms = timeout_ms(log[at], timing);
    return gap_ms >= wait_ms - receipt_ms && gap_ms <= wait_ms + timing.slack_ms;
}

unsigned observed_outcome(const std::vector<sim_request> &log, size_t at,
                          const std::vector<window> &windows, const replay_timing &timing) {
    const unsigned outcome = outcome_of(log[at], windows, timing);
    return outcome == can_be_good && waited_out(log, at, timing) ? can_be_good | can_fail : outcome;
}

// Counts of failures in a row after one reading, split by whether this
// reading started a recovery.
struct step {
    unsigned without_recovery = 0;
    bool recovery_possible = false;
};

step after_reading(unsigned counts, unsigned outcome) {
    step s;
    for (int count = 0; count < failures_before_recovery; ++count) {
        if ((counts >> count & 1) == 0) {
            continue;
        }
        if ((outcome & can_be_good) != 0) {
            s.without_recovery |= 1;
        }
        if ((outcome & can_fail) != 0) {
            if (count + 1 == failures_before_recovery) {
                s.recovery_possible = true;
            } else {
                s.without_recovery |= 1u << (count + 1);
            }
        }
    }
    return s;
}

// Probe counts one get_version can take from outcomes[at...]: one probe when
// it is good, two when the first fails (the second decides). Each entry is
// (probes taken, result good). Beyond the end of a cut-off run anything goes.
struct version_call {
    size_t next;
    bool good;
};

std::vector<version_call> get_version_calls(const std::vector<unsigned> &outcomes, size_t at, bool cut_off) {
    std::vector<version_call> calls;
    if (at >= outcomes.size()) {
        if (cut_off) {
            calls.push_back({at, true});
            calls.push_back({at, false});
        }
        return calls;
    }
    if ((outcomes[at] & can_be_good) != 0) {
        calls.push_back({at + 1, true});
    }
    if ((outcomes[at] & can_fail) != 0) {
        if (at + 1 < outcomes.size()) {
            if ((outcomes[at + 1] & can_be_good) != 0) {
                calls.push_back({at + 2, true});
            }
            if ((outcomes[at + 1] & can_fail) != 0) {
                calls.push_back({at + 2, false});
            }
        } else if (cut_off) {
            calls.push_back({at + 1, true});
            calls.push_back({at + 1, false});
        }
    }
    return calls;
}

// Whether the probes of one run fit one recovery. A scan recovery probes,
// and when that fails resets and probes again; start-up and the reopening
// of a replugged line probe once.
bool fits_recovery(const std::vector<unsigned> &outcomes, bool probe_twice, bool cut_off) {
    const size_t n = outcomes.size();
    for (const version_call &first : get_version_calls(outcomes, 0, cut_off)) {
        if (first.good || !probe_twice) {
            if (first.next == n || (cut_off && first.next > n)) {
                return true;
            }
            continue;
        }
        for (const version_call &second : get_version_calls(outcomes, first.next, cut_off)) {
            if (second.next == n || (cut_off && second.next > n)) {
                return true;
            }
        }
    }
    return false;
}

std::string describe(const char *what, const sim_request &r) {
    char text[200];
    std::snprintf(text, sizeof text, "%s: request 0x%02x (%s %s) at %.6f", what, r.byte, r.meaning.c_str(),
                  r.action.c_str(), r.t);
    return text;
}

// Whether a line event falls between two times.
bool event_between(const std::vector<line_event> &events, double from, double to, bool plugged) {
    for (const line_event &e : events) {
        if (e.plugged == plugged && e.t > from && e.t <= to) {
            return true;
        }
    }
    return false;
}

} // namespace

replay_result replay_log(const std::vector<sim_request> &all, const std::vector<line_event> &events,
                         const replay_timing &timing, const std::vector<margin_change> &margins) {
    std::vector<sim_request> log;
    for (const sim_request &r : all) {
        if (is_version(r) || is_reading(r)) {
            log.push_back(r);
        }
    }
    const std::vector<window> windows = late_windows(log, timing, margins);
    const double after_end = 1e300;
    auto time_of = [&](size_t at) { return at < log.size() ? log[at].t : after_end; };
    auto unplugged_between = [&](size_t a, size_t b) { return event_between(events, time_of(a), time_of(b), false); };
    auto replugged_between = [&](size_t a, size_t b) { return event_between(events, time_of(a), time_of(b), true); };

    replay_result result;
    unsigned counts = 1;          // failures in a row the daemon may hold: none yet
    bool scan_recovery = false;   // the reading before the next probe started a recovery
    bool started = false;
    size_t i = 0;
    while (i < log.size()) {
        const bool after_replug = i > 0 && replugged_between(i - 1, i);
        if (i > 0 && unplugged_between(i - 1, i)) {
            counts = any_count; // readings on the lost line failed unseen
        }
        if (is_reading(log[i])) {
            if (!started || after_replug) {
                result.errors.push_back(describe(started ? "reading on a replugged line before it was reopened"
                                                         : "reading before the start-up probe",
                                                 log[i]));
                started = true;
            }
            ++result.readings;
            const unsigned outcome = observed_outcome(log, i, windows, timing);
            result.uncertain += outcome == (can_be_good | can_fail) ? 1 : 0;
            const step s = after_reading(counts, outcome);
            const bool boundary = unplugged_between(i, i + 1) || replugged_between(i, i + 1);
            if (boundary) {
                counts = any_count;
            } else if (i + 1 < log.size() && is_version(log[i + 1])) {
                if (!s.recovery_possible) {
                    result.errors.push_back(describe("recovery without four failed readings before it", log[i + 1]));
                }
                scan_recovery = true;
            } else if (s.without_recovery == 0) {
                result.errors.push_back(describe("no recovery after the fourth failed reading", log[i]));
                counts = 1;
            } else {
                counts = s.without_recovery;
            }
            ++i;
            continue;
        }
        // A run of probes, up to the next reading or the line's loss.
        size_t end = i + 1;
        while (end < log.size() && is_version(log[end]) && !unplugged_between(end - 1, end)) {
            ++end;
        }
        std::vector<unsigned> outcomes;
        for (size_t p = i; p < end; ++p) {
            outcomes.push_back(observed_outcome(log, p, windows, timing));
        }
        const bool cut_off = unplugged_between(end - 1, end);
        const bool probe_twice = started && !after_replug;
        if (started) {
            ++result.recoveries;
            if (after_replug) {
                ++result.reopen_recoveries;
            } else if (!scan_recovery) {
                result.errors.push_back(describe("version probe outside any recovery", log[i]));
            }
        }
        if (!fits_recovery(outcomes, probe_twice, cut_off)) {
            result.errors.push_back(describe("probes that fit no recovery, from", log[i]));
        }
        result.probes += static_cast<int>(outcomes.size());
        started = true;
        scan_recovery = false;
        counts = 1;
        i = end;
    }
    return result;
}
