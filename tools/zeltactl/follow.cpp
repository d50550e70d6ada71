#include "follow.h"

namespace {

void locate(daemon_follower &f, int64_t now_ms) {
    forget_daemon(f.daemon);
    f.daemon = locate_daemon(f.key, f.local ? latest_status(f.feed, now_ms) : nullptr);
    f.next_locate_ms = now_ms + locate_interval_ms;
}

bool process_ended(daemon_follower &f, int64_t now_ms) {
    if (f.daemon.how == daemon_found::none || now_ms < f.next_alive_ms) {
        return false;
    }
    f.next_alive_ms = now_ms + alive_check_ms;
    return !daemon_running(f.daemon);
}

} // namespace

bool start_following(daemon_follower &f, const command_line &options, std::string &error) {
    f.key = options.key;
    const int64_t now = monotonic_ms();
    f.last_change_ms = now;
    bool answered = false;
    if (open_status_feed(f.feed, options.target, status_interval_ms, error)) {
        answered = prime_status_feed(f.feed);
        error = f.feed.last_error;
        f.local = is_local_address(f.feed.addresses);
    }
    locate(f, monotonic_ms());
    return answered;
}

daemon_phase follow_daemon(daemon_follower &f, int32_t running, int32_t scan_count,
                           int64_t now_ms) {
    feed_status(f.feed, now_ms);
    if (scan_count != f.last_count) {
        f.last_count = scan_count;
        f.last_change_ms = now_ms;
    }
    if (f.daemon.how == daemon_found::none && now_ms >= f.next_locate_ms) {
        locate(f, now_ms); // a zeltad started since, or its status came only now
    }
    if (f.ended || process_ended(f, now_ms)) {
        f.ended = true;
        return daemon_phase::ended;
    }
    if (running != 0) {
        f.saw_running = true;
        return daemon_phase::running;
    }
    if (!f.saw_running) {
        return daemon_phase::not_running;
    }
    if (f.daemon.how == daemon_found::none && now_ms - f.last_change_ms >= unknown_stop_grace_ms) {
        f.ended = true;
        return daemon_phase::ended;
    }
    return daemon_phase::stopping;
}

const daemon_status *usable_status(daemon_follower &f, int64_t now_ms) {
    const daemon_status *status = latest_status(f.feed, now_ms);
    if (status != nullptr && f.local && f.daemon.how == daemon_found::key_holder &&
        status->pid != f.daemon.pid) {
        f.note = "the status on port " + std::to_string(f.feed.target.port) + " comes from pid " +
                 std::to_string(status->pid) + ", not from " + daemon_name(f.daemon) + " of key " +
                 std::to_string(f.key);
        return nullptr;
    }
    f.note.clear();
    return status;
}

void stop_following(daemon_follower &f) {
    close_status_feed(f.feed);
    forget_daemon(f.daemon);
}

std::string ended_message(const daemon_follower &f) {
    if (f.daemon.how == daemon_found::none) {
        return "zeltad has stopped (running is 0 in the block under key " + std::to_string(f.key) +
               ")";
    }
    return daemon_name(f.daemon) + " has stopped";
}
