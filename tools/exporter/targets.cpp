#include "targets.h"

#include <algorithm>
#include <ctime>

#include "client/block.h"
#include "client/json_text.h"
#include "client/stale.h"

namespace {

// The status to use now, or nullptr with the reason.
const daemon_status *usable_status(const followed_target &followed, int64_t now_ms,
                                   std::string &why) {
    const status_feed &feed = followed.feed;
    const daemon_status *status = latest_status(feed, now_ms);
    if (!feed.last_error.empty()) {
        why = feed.last_error; // the last request failed: an older reply says nothing now
        return nullptr;
    }
    if (status == nullptr) {
        why = feed.answered_once ? "no status reply for too long" : "no status reply yet";
    } else if (!status_of_block(*status, followed.target.key)) {
        why = "the status on port " + std::to_string(followed.target.port) + " is of key " +
              std::to_string(*status->key) + ", not of this target's block";
        return nullptr;
    }
    return status;
}

int64_t wall_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Asks "version" of each new zeltad process, and takes the reply.
void follow_version(followed_target &followed) {
    query_exchange &q = followed.version_query;
    if (q.fd >= 0) {
        std::string reply;
        std::string error;
        const query_result result = poll_query(q, reply, error);
        if (result == query_result::waiting) {
            return;
        }
        end_query(q);
        followed.version =
            result == query_result::answered ? reply.substr(0, reply.find('\n')) : "";
        return;
    }
    const std::optional<daemon_status> &status = followed.feed.status;
    if (!status || status->pid == followed.version_pid) {
        return;
    }
    followed.version_pid = status->pid;
    followed.version.clear();
    std::string error;
    start_query(q, followed.feed.target, followed.feed.addresses, "version\n", error);
}

// The block's scan_count, for its liveness.
void look_at_block(followed_target &followed, int64_t now_ms) {
    if (now_ms < followed.next_look_ms) {
        return;
    }
    followed.next_look_ms = now_ms + status_interval_ms;
    attached_block attached;
    std::string ignored;
    if (attach_block(followed.target.key, false, attached, ignored)) {
        watch_scans(followed.scans, read_scan_count(*attached.block),
                    latest_status(followed.feed, now_ms), followed.target.key, now_ms);
        detach_block(attached);
    }
}

// One point of the target's history: the filtered mV of its fresh channels.
void record_history(followed_target &followed, uint64_t stale_ms, int64_t now_ms) {
    if (!history_due(followed.history, now_ms)) {
        return;
    }
    note_history_step(followed.history, now_ms);
    int32_t mv[ZELTA_CHANNELS];
    std::fill(std::begin(mv), std::end(mv), history_gap);
    const target_reading r = read_target(followed, stale_ms, now_ms);
    if (r.report && r.report->status) {
        const daemon_status &s = *r.report->status;
        const uint64_t limit_ms = stale_limit_ms(s, stale_ms);
        for (int c = 0; c < ZELTA_CHANNELS; ++c) {
            if (channel_stale(s, c, limit_ms) == std::optional<bool>(false)) {
                mv[c] = r.report->block.filtered_mv[c];
            }
        }
    }
    add_history_point(followed.history, wall_clock_ms(), mv);
}

} // namespace

bool follow_targets(followed_targets &targets, const std::vector<daemon_target> &list,
                    int timeout_ms, uint64_t stale_ms, std::string &error) {
    targets.stale_ms = stale_ms;
    targets.list.clear();
    targets.list.reserve(list.size());
    for (const daemon_target &target : list) {
        followed_target followed;
        followed.target = target;
        followed.settings.channels = target.channels; // a --unit's names, units and calibration
        targets.list.push_back(followed);
    }
    for (followed_target &followed : targets.list) {
        start_history(followed.history);
        if (!open_status_feed(followed.feed, target_query(followed.target, timeout_ms),
                              status_interval_ms, error)) {
            error = "target " + target_text(followed.target) + ": " + error;
            return false;
        }
    }
    return true;
}

int64_t feed_targets(followed_targets &targets, int64_t now_ms) {
    int64_t next_ms = now_ms + status_interval_ms;
    for (followed_target &followed : targets.list) {
        feed_status(followed.feed, now_ms);
        follow_version(followed);
        look_at_block(followed, now_ms);
        record_history(followed, targets.stale_ms, now_ms);
        const status_feed &feed = followed.feed;
        next_ms = std::min(next_ms, feed.exchange.fd >= 0 ? next_query_event_ms(feed.exchange)
                                                          : feed.next_request_ms);
        next_ms = std::min(next_ms, followed.next_look_ms);
        next_ms = std::min(next_ms, followed.history.due_ms);
    }
    return next_ms;
}

void add_target_descriptors(const followed_targets &targets, std::vector<pollfd> &fds) {
    for (const followed_target &followed : targets.list) {
        for (const int fd : {feed_descriptor(followed.feed), followed.version_query.fd}) {
            if (fd >= 0) {
                fds.push_back(pollfd{fd, POLLIN, 0});
            }
        }
    }
}

void close_targets(followed_targets &targets) {
    for (followed_target &followed : targets.list) {
        close_status_feed(followed.feed);
        end_query(followed.version_query);
    }
}

target_reading read_target(const followed_target &followed, uint64_t stale_ms, int64_t now_ms) {
    target_reading reading;
    reading.target = &followed.target;
    reading.channels = followed.settings.channels;
    reading.version = followed.version;
    attached_block attached;
    std::string why;
    if (!attach_block(followed.target.key, false, attached, why)) {
        reading.error = why;
        return reading;
    }
    snapshot_report report;
    report.key = followed.target.key;
    report.block = read_snapshot(*attached.block);
    report.other_attaches = std::max(0, attach_count(attached) - 1);
    report.stale_setting_ms = stale_ms;
    report.unit = &followed.settings;
    detach_block(attached);

    const daemon_status *status = usable_status(followed, now_ms, why);
    reading.state = judge_liveness(true, report.block.running, followed.scans, status,
                                   followed.target.key, now_ms);
    reading.up = reading.state != liveness::down;
    if (report.block.running == 0) {
        reading.error =
            "zeltad has stopped: running is 0 in the block under " + key_name(followed.target.key);
    } else if (reading.state == liveness::up) {
        report.status = *status;
        reading.status_wall_ms = wall_clock_ms() - (now_ms - followed.feed.received_ms);
    } else if (reading.state == liveness::unknown) {
        reading.error = "state unknown, the block scans: " + why;
    } else {
        reading.error = "no new scan for " + std::to_string(followed.scans.window_ms / 1000) +
                        " s and " + why;
    }
    reading.report = report;
    return reading;
}

std::vector<target_reading> read_targets(const followed_targets &targets, int64_t now_ms) {
    std::vector<target_reading> readings;
    readings.reserve(targets.list.size());
    for (const followed_target &followed : targets.list) {
        readings.push_back(read_target(followed, targets.stale_ms, now_ms));
    }
    return readings;
}

std::vector<std::string> note_target_changes(followed_targets &targets, int64_t now_ms) {
    std::vector<std::string> lines;
    for (followed_target &followed : targets.list) {
        std::string why;
        const bool answering = usable_status(followed, now_ms, why) != nullptr;
        const bool asked = followed.feed.answered_once || !followed.feed.last_error.empty();
        if (answering == followed.reported_answering || !asked) {
            continue;
        }
        followed.reported_answering = answering;
        lines.push_back("target " + followed.target.name +
                        (answering ? " answers again" : ": " + why));
    }
    return lines;
}

std::string history_document(const followed_targets &targets) {
    std::string out;
    out.reserve(64 + targets.list.size() * history_points * 48);
    out += "{\"step_ms\":" + std::to_string(history_step_ms) + ",\"targets\":[";
    bool first = true;
    for (const followed_target &followed : targets.list) {
        out += first ? "{" : ",{";
        first = false;
        out += "\"name\":" + json_string(followed.target.name) + ",\"history\":";
        append_history_json(out, followed.history);
        out += "}";
    }
    out += "]}";
    return out;
}
