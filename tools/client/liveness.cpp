/*
 * Weighs a block's running word, the movement of its scan_count and a status reply into one
 * verdict. watch_scans has to see each count before judge_liveness is asked, and both need now_ms
 * from the same clock.
 */
#include "client/liveness.h"

#include <algorithm>
#include <limits>

#include "client/stale.h"

bool status_of_block(const daemon_status &status, key_t key) {
    return !status.key || *status.key == key;
}

int64_t scan_window_ms(const daemon_status &status) {
    const uint64_t stale_ms = default_stale_ms(status);
    constexpr auto max_ms = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2);
    // Capped before doubling so the product fits int64_t. A stale limit of 1000 gives 2000, raised
    // to 3000 below; 5000 gives 10000.
    const auto twice = static_cast<int64_t>(std::min(stale_ms, max_ms) * 2);
    return std::max(min_scan_window_ms, twice);
}

void watch_scans(scan_watch &watch, int32_t scan_count, const daemon_status *status, key_t key,
                 int64_t now_ms) {
    // Any difference counts as a move, so a count that starts again lower or wraps does too.
    if (!watch.seen || scan_count != watch.scan_count) {
        watch.seen = true;
        watch.scan_count = scan_count;
        watch.moved_ms = now_ms;
    }
    if (status != nullptr && status_of_block(*status, key)) {
        watch.window_ms = scan_window_ms(*status);
    }
}

bool scans_moving(const scan_watch &watch, int64_t now_ms) {
    // With a window of 3000 and a move at 10000, 12999 still counts as moving and 13000 does not.
    return watch.seen && now_ms - watch.moved_ms < watch.window_ms;
}

liveness judge_liveness(bool block_found, int32_t running, const scan_watch &watch,
                        const daemon_status *status, key_t key, int64_t now_ms) {
    if (!block_found || running == 0) {
        return liveness::down;
    }
    if (status != nullptr && status_of_block(*status, key)) {
        return liveness::up;
    }
    return scans_moving(watch, now_ms) ? liveness::unknown : liveness::down;
}

const char *liveness_name(liveness value) {
    switch (value) {
    case liveness::unknown:
        return "unknown";
    case liveness::down:
        return "down";
    case liveness::up:
        break;
    }
    return "up";
}
