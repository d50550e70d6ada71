/*
 * Decides, on each pass of a caller's loop, whether a block's zeltad is running, stopping or
 * ended, from the words read in the block, the status replies gathered in the feed and the process
 * that was located. start_following comes first, since it sets the key and primes the feed;
 * follow_daemon then polls the feed, and usable_status reads what that poll brought. An end is
 * latched in the follower, so later passes repeat it, and ended_message words it from the same
 * state.
 */
#include "follow.h"

namespace {

// The newest status reply, when it is this block's.
const daemon_status *status_of_this_block(const daemon_follower &f, int64_t now_ms) {
    const daemon_status *status = latest_status(f.feed, now_ms);
    return status != nullptr && status_of_block(*status, f.key) ? status : nullptr;
}

// Nobody is behind the block: it stands still and no status reply of its
// zeltad comes (killed, or stopped before the watch began).
bool nobody_behind(daemon_follower &f, int32_t running, int64_t now_ms) {
    const daemon_status *status = status_of_this_block(f, now_ms);
    // With running set, the liveness judgement decides. With running 0, the block counts as
    // abandoned only if it was never seen running, has no status reply of its own and its scans do
    // not move.
    const bool down = running != 0
                          ? judge_liveness(true, running, f.scans, status, f.key, now_ms) ==
                                liveness::down
                          : !f.saw_running && status == nullptr && !scans_moving(f.scans, now_ms);
    if (down) {
        f.gone_reason = "no new scan under key " + std::to_string(f.key) + " for " +
                        std::to_string(f.scans.window_ms / 1000) + " s and no status reply of its zeltad" +
                        (running != 0 ? ": it was killed or hangs" : ": zeltad is not running");
    }
    return down;
}

void locate(daemon_follower &f, int64_t now_ms) {
    forget_daemon(f.daemon);
    f.daemon = locate_daemon(f.key, f.local ? latest_status(f.feed, now_ms) : nullptr);
    f.next_locate_ms = now_ms + locate_interval_ms;
}

bool process_ended(daemon_follower &f, int64_t now_ms) {
    // With no process located the answer is false, since not knowing the process proves no end.
    // Between two checks it is false as well, so an end may be noticed up to alive_check_ms late.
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
    // A feed that cannot be opened leaves local false, and the search below then goes by the key
    // alone.
    if (open_status_feed(f.feed, options.target, status_interval_ms, error)) {
        answered = prime_status_feed(f.feed);
        error = f.feed.last_error;
        f.local = is_local_address(f.feed.addresses);
    }
    // The clock is read afresh because priming may have waited for a reply.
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
    // This comes before nobody_behind, which judges by the scan watch updated here.
    watch_scans(f.scans, scan_count, latest_status(f.feed, now_ms), f.key, now_ms);
    if (f.ended || process_ended(f, now_ms)) {
        f.ended = true;
        return daemon_phase::ended;
    }
    // Running that went to 0 after being seen set is left out: that is an orderly stop, handled
    // further down.
    if ((running != 0 || !f.saw_running) && nobody_behind(f, running, now_ms)) {
        f.ended = true;
        f.gone = true;
        return daemon_phase::ended;
    }
    if (running != 0) {
        f.saw_running = true;
        return daemon_phase::running;
    }
    if (!f.saw_running) {
        return daemon_phase::not_running;
    }
    // The grace counts from the last change of scan_count: last changed at 5000 ms, the phase
    // turns from stopping to ended at 8000 ms.
    if (f.daemon.how == daemon_found::none && now_ms - f.last_change_ms >= unknown_stop_grace_ms) {
        f.ended = true;
        return daemon_phase::ended;
    }
    return daemon_phase::stopping;
}

const daemon_status *usable_status(daemon_follower &f, int64_t now_ms) {
    const daemon_status *status = latest_status(f.feed, now_ms);
    if (status != nullptr && !status_of_block(*status, f.key)) {
        f.note = "the status on port " + std::to_string(f.feed.target.port) + " is of key " +
                 std::to_string(*status->key) + ", not of key " + std::to_string(f.key);
        return nullptr;
    }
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
    if (f.gone) {
        return f.gone_reason;
    }
    if (f.daemon.how == daemon_found::none) {
        return "zeltad has stopped (running is 0 in the block under key " + std::to_string(f.key) +
               ")";
    }
    return daemon_name(f.daemon) + " has stopped";
}
