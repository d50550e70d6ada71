// zeltactl record: one CSV row per new scan, with zeltad's state and each
// channel's age from its newest status reply.
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <string>

#include "client/block.h"
#include "client/stop_signals.h"
#include "commands.h"
#include "follow.h"

namespace {

constexpr int record_poll_ms = 2; // record looks for a new scan this often

// ISO 8601 in UTC with milliseconds, e.g. 2024-05-01T12:00:00.250Z.
std::string wall_clock_stamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ",
                  static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

void print_header() {
    std::printf("time,scan_count");
    for (const char *column : {"filtered_mv_", "raw_mv_"}) {
        for (int i = 1; i <= ZELTA_CHANNELS; ++i) {
            std::printf(",%s%d", column, i);
        }
    }
    std::printf(",state");
    for (int i = 1; i <= ZELTA_CHANNELS; ++i) {
        std::printf(",age_ms_%d", i);
    }
    std::printf("\n");
}

// The state and ages stay empty when nothing is known; an inactive
// channel's age is empty too.
void print_row(const block_snapshot &s, const daemon_status *status) {
    std::printf("%s,%d", wall_clock_stamp().c_str(), s.scan_count);
    for (int32_t mv : s.filtered_mv) {
        std::printf(",%d", mv);
    }
    for (int32_t mv : s.raw_mv) {
        std::printf(",%d", mv);
    }
    std::printf(",%s", status ? state_name(status->state) : "");
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        const auto age = status ? status->age_ms[static_cast<size_t>(i)] : std::nullopt;
        if (age) {
            std::printf(",%llu", static_cast<unsigned long long>(*age));
        } else {
            std::printf(",");
        }
    }
    std::printf("\n");
}

struct recorder {
    const shared_block *block;
    daemon_follower follower;
    int32_t last_count = 0;
    long rows = 0;
    bool note_reported = false; // why the status is not used, said once
};

// Writes a row when the block holds a new scan; false when the reader of
// the output has gone.
bool record_new_scan(recorder &r, int64_t now_ms) {
    if (read_scan_count(*r.block) == r.last_count) {
        return true;
    }
    const block_snapshot s = read_snapshot(*r.block);
    r.last_count = s.scan_count;
    print_row(s, usable_status(r.follower, now_ms));
    if (!r.follower.note.empty() && !r.note_reported) {
        report(r.follower.note + ": its state and ages are not recorded");
        r.note_reported = true;
    }
    ++r.rows;
    return std::fflush(stdout) == 0;
}

} // namespace

int run_record(const command_line &options) {
    attached_block attached;
    if (!attach_for_command(options, false, attached)) {
        return status_failed;
    }
    if (!catch_stop_signals_or_report()) {
        detach_block(attached);
        return status_failed;
    }
    recorder r{attached.block, {}};
    std::string error;
    if (!start_following(r.follower, options, error)) {
        report(error + ": the state and age columns stay empty until zeltad answers");
    }
    const int64_t end_ms =
        options.seconds > 0 ? monotonic_ms() + static_cast<int64_t>(options.seconds * 1000.0) : 0;
    // Scans from here on are new; the header tells a reader that we are watching.
    r.last_count = read_scan_count(*r.block);
    r.follower.last_count = r.last_count;
    print_header();
    std::fflush(stdout);
    int status = status_ok;
    while (stop_signal() == 0 && (options.count == 0 || r.rows < options.count)) {
        const int64_t now = monotonic_ms();
        if (end_ms != 0 && now >= end_ms) {
            break;
        }
        if (!record_new_scan(r, now)) {
            status = status_failed; // the reader went away
            break;
        }
        const daemon_phase phase =
            follow_daemon(r.follower, read_running(*r.block), r.last_count, now);
        if (phase == daemon_phase::ended) {
            // Its last scan, published before it ended, is still due.
            if (options.count == 0 || r.rows < options.count) {
                record_new_scan(r, now);
            }
            report(ended_message(r.follower) + ": the record ends early after " +
                   std::to_string(r.rows) + " row" + (r.rows == 1 ? "" : "s"));
            status = status_failed;
            break;
        }
        // A stop signal, or the reply's socket when a request is in flight.
        pollfd waiting[] = {{stop_signal_fd(), POLLIN, 0},
                            {feed_descriptor(r.follower.feed), POLLIN, 0}};
        poll(waiting, waiting[1].fd >= 0 ? 2 : 1, record_poll_ms);
    }
    stop_following(r.follower);
    detach_block(attached);
    return status;
}
