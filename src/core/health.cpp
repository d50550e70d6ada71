/*
 * Turns the events of a scan loop into state changes of one health_record and into reports that
 * may become log lines. The note_ functions update the counters first, then decide whether the
 * event changes the state, is due a reminder, or yields an empty report. A report is a snapshot by
 * value, so format_report needs only that and not the record. health_start has to run first,
 * because durations, reminders and the rate window are measured from the times it sets. The record
 * has no lock here, so callers sharing it between threads must serialise access themselves.
 */
#include "core/health.h"

#include <cstdio>

namespace {

constexpr int64_t ms_per_s = 1000;
constexpr int64_t centi = 100;

// Reads the record without changing it, so callers must take the report before they overwrite the
// times and counters it draws on.
health_report report_of(const health_record &h, health_change change, int64_t now_ms) {
    health_report report;
    report.change = change;
    // These two changes are about the line, so their duration runs from its loss; the others count
    // from the last good reading, which may be much earlier.
    const bool about_line =
        change == health_change::reopened || change == health_change::still_gone;
    report.duration_ms = now_ms - (about_line ? h.line_lost_ms : h.any_good_ms);
    report.failed = h.failed_in_row;
    report.recoveries = h.recoveries - h.recoveries_at_good;
    report.late = h.late_unreported;
    report.late_bytes = h.late_bytes_unreported;
    return report;
}

int64_t late_interval_ms(const health_record &h) {
    return h.reminder_ms < late_reminder_ms ? h.reminder_ms : late_reminder_ms;
}

// A negative late_reported_ms means no such line has been written yet, so the first is due at
// once.
bool late_line_due(const health_record &h, int64_t now_ms) {
    return h.late_reported_ms < 0 || now_ms - h.late_reported_ms >= late_interval_ms(h);
}

// A line about late replies: it reports the count since the last one.
health_report late_reported(health_record &h, health_change change, int64_t now_ms) {
    // The snapshot comes before the counters are zeroed; the other way round the line would report
    // no late replies. reported_ms stays untouched, so late lines do not postpone reminders about
    // silence or a lost line.
    health_report report = report_of(h, change, now_ms);
    report.duration_ms = h.late_reported_ms < 0 ? 0 : now_ms - h.late_reported_ms;
    h.late_reported_ms = now_ms;
    h.late_unreported = 0;
    h.late_bytes_unreported = 0;
    return report;
}

// A state-change line also starts the wait for the next reminder.
health_report reported(health_record &h, health_change change, int64_t now_ms) {
    h.reported_ms = now_ms;
    return report_of(h, change, now_ms);
}

health_report reminder_if_due(health_record &h, int64_t now_ms) {
    // The late state is left out because note_late paces its own lines; here it gives an empty
    // report, as ok does.
    const bool trouble = h.state == unit_state::silent || h.state == unit_state::unplugged;
    if (!trouble || now_ms - h.reported_ms < h.reminder_ms) {
        return {};
    }
    return reported(h,
                    h.state == unit_state::unplugged ? health_change::still_gone
                                                     : health_change::still_silent,
                    now_ms);
}

// Whole seconds and tenths of a non-negative duration.
long long whole_seconds(int64_t ms) {
    return static_cast<long long>((ms < 0 ? 0 : ms) / ms_per_s);
}
// Cuts off rather than rounds: 2370 ms gives 2 whole seconds and 370 / 100 = 3 tenths, printed as
// 2.3.
long long tenths(int64_t ms) {
    return static_cast<long long>((ms < 0 ? 0 : ms) % ms_per_s / centi);
}

unsigned long long count(uint64_t n) {
    return static_cast<unsigned long long>(n);
}

// snprintf returns the length the full text needs, without the terminator. With size 64 a result
// of 63 fits, while 64 means the text was cut and becomes 0, as does a negative error result.
int fitted(int written, size_t size) {
    return written < 0 || static_cast<size_t>(written) >= size ? 0 : written;
}

} // namespace

void health_start(health_record &h, int64_t now_ms, int pid, int64_t reminder_ms) {
    h = health_record{};
    h.pid = pid;
    h.ready_ms = now_ms;
    // Until a channel has its first good reading, its age counts from the start rather than from
    // clock zero.
    for (int64_t &last : h.last_good_ms) {
        last = now_ms;
    }
    h.any_good_ms = now_ms;
    h.reported_ms = now_ms;
    h.reminder_ms = reminder_ms;
    h.rate_since_ms = now_ms;
}

// A good reading uses channel as an index without a check, so it must lie within last_good_ms; a
// failed one ignores it.
health_report note_reading(health_record &h, int channel, bool good, int64_t now_ms) {
    if (!good) {
        ++h.failed;
        ++h.failed_in_row;
        return reminder_if_due(h, now_ms);
    }
    ++h.good;
    h.last_good_ms[channel] = now_ms;
    health_report report;
    if (h.state == unit_state::silent || h.state == unit_state::unplugged) {
        // Built before any_good_ms, failed_in_row and recoveries_at_good are reset below, so it
        // still describes the trouble that just ended.
        report = report_of(h, health_change::answered_again, now_ms);
        h.state = unit_state::ok;
    }
    h.any_good_ms = now_ms;
    h.failed_in_row = 0;
    h.recoveries_at_good = h.recoveries;
    return report;
}

health_report note_recovery(health_record &h, bool line_gone, int64_t now_ms) {
    ++h.recoveries;
    // Only the first recovery that finds the line gone sets line_lost_ms; later ones fall through
    // to the reminder, so the outage keeps its true start.
    if (line_gone && h.state != unit_state::unplugged) {
        h.state = unit_state::unplugged;
        h.line_lost_ms = now_ms;
        return reported(h, health_change::hung_up, now_ms);
    }
    if (!line_gone && h.state == unit_state::ok) {
        h.state = unit_state::silent;
        return reported(h, health_change::went_silent, now_ms);
    }
    return reminder_if_due(h, now_ms);
}

// line_lost_ms is kept, as the report measures the outage from it. The next reminder then waits a
// full interval and counts from the last good reading.
health_report note_reopened(health_record &h, int64_t now_ms) {
    ++h.reopens;
    // The unit has not answered since the line went: silent until it does.
    h.state = unit_state::silent;
    return reported(h, health_change::reopened, now_ms);
}

health_report note_late(health_record &h, int late_bytes, int64_t now_ms) {
    ++h.late;
    ++h.late_unreported;
    const auto bytes = static_cast<uint64_t>(late_bytes < 0 ? 0 : late_bytes);
    h.late_bytes += bytes;
    h.late_bytes_unreported += bytes;
    h.late_at_scans = h.scans;
    // While unplugged the reply is counted but neither changes the state nor yields a line; the
    // unreported counts wait for the next late line.
    if (h.state == unit_state::unplugged) {
        return {};
    }
    const bool entering = h.state != unit_state::late;
    h.state = unit_state::late;
    if (late_line_due(h, now_ms)) {
        return late_reported(h, entering ? health_change::went_late : health_change::still_late,
                             now_ms);
    }
    // The state changed too soon after the last late line for another. The caller still learns of
    // it through late_quiet, and the unreported counts are kept.
    if (entering) {
        return report_of(h, health_change::late_quiet, now_ms);
    }
    return {};
}

bool note_scan(health_record &h, int64_t now_ms) {
    ++h.scans;
    bool late_over = false;
    // The scan in progress when the late reply came does not count as clear. With late_at_scans
    // 10, scan 11 held the reply, 12 and 13 are clear, and 13 - 10 = 3 exceeds 2.
    if (h.state == unit_state::late && h.scans - h.late_at_scans > late_clear_scans) {
        h.state = unit_state::ok;
        late_over = true;
    }
    const int64_t elapsed_ms = now_ms - h.rate_since_ms;
    if (elapsed_ms < rate_window_ms) {
        return late_over;
    }
    const auto scans = static_cast<int64_t>(h.scans - h.rate_since_scans);
    // Multiplying before dividing keeps two decimals in integers: 21 scans in 10290 ms give
    // 2100000 / 10290 = 204, or 2.04 scans/s. The window check above keeps the divisor from being
    // zero.
    const int64_t rate = scans * centi * ms_per_s / elapsed_ms;
    h.rate_since_ms = now_ms;
    h.rate_since_scans = h.scans;
    const bool changed = rate != h.centi_scans_per_s;
    h.centi_scans_per_s = rate;
    return changed || late_over;
}

int format_report(const health_report &r, const char *device, char *out, size_t size) {
    const long long s = whole_seconds(r.duration_ms);
    const long long t = tenths(r.duration_ms);
    // A change that matches no case leaves this at -1, which fitted turns into 0.
    int written = -1;
    switch (r.change) {
    case health_change::none:
        return 0;
    case health_change::went_silent:
        written =
            std::snprintf(out, size,
                          "zeltad: unit on %s went silent after %llu failed readings in a row, "
                          "recovery started\n",
                          device, count(r.failed));
        break;
    case health_change::answered_again:
        written =
            std::snprintf(out, size,
                          "zeltad: unit on %s answered again after %lld.%lld s and %llu failed "
                          "readings\n",
                          device, s, t, count(r.failed));
        break;
    case health_change::hung_up:
        written = std::snprintf(
            out, size, "zeltad: line %s hung up or gone, opening it again at each recovery\n",
            device);
        break;
    case health_change::reopened:
        written = std::snprintf(out, size, "zeltad: line %s opened again after %lld.%lld s\n",
                                device, s, t);
        break;
    case health_change::still_silent:
        written = std::snprintf(
            out, size,
            "zeltad: unit on %s still silent after %lld.%lld s: %llu failed readings, "
            "%llu recoveries\n",
            device, s, t, count(r.failed), count(r.recoveries));
        break;
    case health_change::still_gone:
        written = std::snprintf(out, size, "zeltad: line %s still gone after %lld.%lld s\n", device,
                                s, t);
        break;
    case health_change::went_late:
        written = std::snprintf(out, size,
                                "zeltad: unit on %s answers late: a reply not its request's own "
                                "(%llu late bytes discarded), withheld or thrown away\n",
                                device, count(r.late_bytes));
        break;
    case health_change::late_quiet:
        return 0;
    case health_change::still_late:
        written = std::snprintf(out, size,
                                "zeltad: unit on %s still answers late: %llu replies not their "
                                "request's own and %llu late bytes in %lld.%lld s\n",
                                device, count(r.late), count(r.late_bytes), s, t);
        break;
    }
    return fitted(written, size);
}

// A negative rate means no window has ended yet, so only the state is written. The two-digit
// padding matters: 1005 must read 10.05, not 10.5.
int format_summary(const health_record &h, char *out, size_t size) {
    if (h.centi_scans_per_s < 0) {
        return fitted(std::snprintf(out, size, "%s", state_name(h.state)), size);
    }
    return fitted(std::snprintf(out, size, "%s, %lld.%02lld scans/s", state_name(h.state),
                                static_cast<long long>(h.centi_scans_per_s / centi),
                                static_cast<long long>(h.centi_scans_per_s % centi)),
                  size);
}
