// zeltactl record: one CSV row per new scan, with zeltad's state and each
// channel's age from its newest status reply.
//
// Every file (or standard output) starts with a comment block that says what
// was recorded (unit, key, channels with their names, units and calibration,
// the daemon's resolution and filter) and a header row. Each row is written
// with one write(), so a record killed at any moment leaves whole rows.
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "client/block.h"
#include "client/stale.h"
#include "client/stop_signals.h"
#include "commands.h"
#include "follow.h"
#include "record_output.h"

namespace {

constexpr int record_poll_ms = 2; // record looks for a new scan this often

struct clock_reading {
    int64_t wall_ms;   // since the epoch
    double monotonic_s; // CLOCK_MONOTONIC
};

clock_reading read_clocks() {
    timespec wall{};
    timespec steady{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &steady);
    return {static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000,
            static_cast<double>(steady.tv_sec) + static_cast<double>(steady.tv_nsec) / 1e9};
}

// ISO 8601 in UTC with milliseconds, e.g. 2024-05-01T12:00:00.250Z.
std::string iso_time(int64_t wall_ms) {
    const time_t seconds = static_cast<time_t>(wall_ms / 1000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ",
                  static_cast<int>(wall_ms % 1000));
    return text;
}

void append_format(std::string &out, const char *format, auto... values) {
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    out += text;
}

// A text in the comment block: in double quotes, with \" and \\.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string comment_block(const command_line &options, const daemon_status *status) {
    std::string out = "# zeltactl record\n";
    out += "# unit: " + (options.unit.name.empty() ? std::string("-") : options.unit.name) + "\n";
    out += "# key: " + std::to_string(options.key) + "\n";
    out += "# values: " + std::string(options.raw ? "raw readings" : "filtered") + "\n";
    out += "# resolution: " +
           (status && status->resolution ? std::to_string(*status->resolution) + " bits"
                                         : std::string("unknown")) +
           "\n";
    out += "# filter: ";
    if (status && status->filter) {
        out += "factor " + std::to_string(*status->filter);
        if (const auto tau_ms = filter_time_constant_ms(*status)) {
            append_format(out, ", time constant %.2f s", static_cast<double>(*tau_ms) / 1000.0);
        }
    } else {
        out += "unknown";
    }
    out += "\n";
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        const channel_settings &c = options.unit.channels[static_cast<size_t>(i)];
        append_format(out, "# channel %d: name=", i + 1);
        out += quoted(c.name) + " unit=" + quoted(c.unit);
        append_format(out, " scale=%.10g offset=%.10g\n", c.scale, c.offset);
    }
    return out;
}

std::string header_row(bool raw) {
    std::string out = "time,monotonic_s,scan_count";
    for (const char *column : {raw ? "raw_mv_" : "filtered_mv_", "value_"}) {
        for (int i = 1; i <= ZELTA_CHANNELS; ++i) {
            out += "," + std::string(column) + std::to_string(i);
        }
    }
    if (!raw) {
        for (int i = 1; i <= ZELTA_CHANNELS; ++i) {
            out += ",raw_mv_" + std::to_string(i);
        }
    }
    out += ",state";
    for (int i = 1; i <= ZELTA_CHANNELS; ++i) {
        out += ",age_ms_" + std::to_string(i);
    }
    return out + "\n";
}

// The state and ages stay empty when nothing is known; an inactive
// channel's age is empty too.
std::string row_text(const command_line &options, const block_snapshot &s,
                     const clock_reading &clocks, const daemon_status *status) {
    std::string out = iso_time(clocks.wall_ms);
    append_format(out, ",%.3f,%d", clocks.monotonic_s, s.scan_count);
    const int32_t *mv = options.raw ? s.raw_mv : s.filtered_mv;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        append_format(out, ",%d", mv[i]);
    }
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        append_format(out, ",%.9g",
                      engineering_value(options.unit.channels[static_cast<size_t>(i)], mv[i]));
    }
    if (!options.raw) {
        for (int32_t raw : s.raw_mv) {
            append_format(out, ",%d", raw);
        }
    }
    out += ",";
    out += status ? state_name(status->state) : "";
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        out += ",";
        if (status != nullptr && status->age_ms[static_cast<size_t>(i)]) {
            append_format(out, "%" PRIu64, *status->age_ms[static_cast<size_t>(i)]);
        }
    }
    return out + "\n";
}

// Standard output, or the file being written and when it is to be cut.
struct record_sink {
    int fd = STDOUT_FILENO;
    const char *path = nullptr; // -o
    rotate_rule rule;
    std::string head; // the comment block and the header row, at the top of every file
    int64_t file_end_ms = INT64_MAX;
    uint64_t bytes = 0;
};

// Closes the current file and creates the next one for a row at wall_ms.
bool open_next_file(record_sink &sink, int64_t wall_ms) {
    if (sink.fd != STDOUT_FILENO) {
        close(sink.fd);
        sink.fd = STDOUT_FILENO;
    }
    std::string created;
    std::string error;
    const int fd = create_new_file(rotated_name(sink.path, sink.rule, wall_ms), created, error);
    if (fd < 0) {
        report("cannot create a file to record into: " + error);
        return false;
    }
    sink.fd = fd;
    sink.file_end_ms = period_end_ms(sink.rule, wall_ms);
    sink.bytes = 0;
    report("recording into " + created);
    if (!write_all(sink.fd, sink.head)) {
        report(created + ": cannot write");
        return false;
    }
    sink.bytes = sink.head.size();
    return true;
}

bool write_row(record_sink &sink, const std::string &row, int64_t wall_ms) {
    if (sink.path != nullptr && cut_before_row(sink.rule, sink.file_end_ms, sink.bytes, wall_ms) &&
        !open_next_file(sink, wall_ms)) {
        return false;
    }
    if (!write_all(sink.fd, row)) {
        return false;
    }
    sink.bytes += row.size();
    return true;
}

struct recorder {
    const command_line &options;
    attached_block &attached; // follows a block that zeltad made again
    const shared_block *block;
    daemon_follower follower;
    record_sink sink;
    int32_t last_count = 0;
    long rows = 0;
    bool note_reported = false; // why the status is not used, said once
};

// Writes a row when the block holds a new scan; false when the output
// cannot be written (the reader went away, the disk is full).
bool record_new_scan(recorder &r, int64_t now_ms) {
    if (read_scan_count(*r.block) == r.last_count) {
        return true;
    }
    const block_snapshot s = read_snapshot(*r.block);
    const clock_reading clocks = read_clocks();
    r.last_count = s.scan_count;
    const std::string row = row_text(r.options, s, clocks, usable_status(r.follower, now_ms));
    if (!r.follower.note.empty() && !r.note_reported) {
        report(r.follower.note + ": its state and ages are not recorded");
        r.note_reported = true;
    }
    if (!write_row(r.sink, row, clocks.wall_ms)) {
        return false;
    }
    ++r.rows;
    return true;
}

std::string rows_text(long rows) {
    return std::to_string(rows) + " row" + (rows == 1 ? "" : "s");
}

int follow_and_record(recorder &r) {
    const int64_t end_ms = r.options.seconds > 0
                               ? monotonic_ms() + static_cast<int64_t>(r.options.seconds * 1000.0)
                               : 0;
    while (stop_signal() == 0 && (r.options.count == 0 || r.rows < r.options.count)) {
        const int64_t now = monotonic_ms();
        if (end_ms != 0 && now >= end_ms) {
            break;
        }
        if (follow_block(r.attached)) {
            r.block = r.attached.block;
        }
        if (!record_new_scan(r, now)) {
            return status_failed; // the reader went away
        }
        const daemon_phase phase =
            follow_daemon(r.follower, read_running(*r.block), r.last_count, now);
        if (phase == daemon_phase::ended) {
            // Its last scan, published before it ended, is still due.
            if (r.options.count == 0 || r.rows < r.options.count) {
                record_new_scan(r, now);
            }
            report(ended_message(r.follower) + ": the record ends early after " +
                   rows_text(r.rows));
            return status_failed;
        }
        // A stop signal, or the reply's socket when a request is in flight.
        pollfd waiting[] = {{stop_signal_fd(), POLLIN, 0},
                            {feed_descriptor(r.follower.feed), POLLIN, 0}};
        poll(waiting, waiting[1].fd >= 0 ? 2 : 1, record_poll_ms);
    }
    return status_ok;
}

} // namespace

int run_record(const command_line &options) {
    attached_block attached;
    if (!attach_to_follow(options, attached)) {
        return status_failed;
    }
    recorder r{options, attached, attached.block, {}, {}};
    std::string error;
    if (!start_following(r.follower, options, error)) {
        report(error + ": the state and age columns stay empty until zeltad answers");
    }
    int status = status_ok;
    const bool stopped = read_running(*r.block) == 0 && r.follower.daemon.how == daemon_found::none;
    if (stopped) {
        // Nothing will ever come: a stopped zeltad's block, and no process on the key.
        report("zeltad is not running (running is 0 in the block under key " +
               std::to_string(options.key) + ", and no process holds the key): nothing to record");
        status = status_failed;
    } else {
        // Scans from here on are new; the head tells a reader that we are watching.
        r.last_count = read_scan_count(*r.block);
        r.follower.last_count = r.last_count;
        r.sink.head = comment_block(options, latest_status(r.follower.feed, monotonic_ms())) +
                      header_row(options.raw);
        r.sink.path = options.output;
        r.sink.rule = options.rotate;
        const bool opened = options.output != nullptr
                                ? open_next_file(r.sink, read_clocks().wall_ms)
                                : write_all(STDOUT_FILENO, r.sink.head);
        status = opened ? follow_and_record(r) : status_failed;
    }
    if (r.sink.fd != STDOUT_FILENO) {
        close(r.sink.fd);
    }
    stop_following(r.follower);
    detach_block(attached);
    return status;
}
