/*
 * Derives timing figures from the counters of a status reply: the mean scan period, the age beyond
 * which a reading is stale, and the filter's time constant.
 */
#include "client/stale.h"

#include <algorithm>
#include <limits>

uint64_t default_stale_ms(const daemon_status &status) {
    if (status.scans == 0) {
        return min_stale_ms;
    }
    const uint64_t mean_period_ms = status.uptime_ms / status.scans;
    // Keeps the product below from wrapping round to a small limit.
    if (mean_period_ms > std::numeric_limits<uint64_t>::max() / stale_periods) {
        return std::numeric_limits<uint64_t>::max();
    }
    // 60000 ms over 100 scans is a mean of 600 ms and a limit of 1800 ms; a mean of 100 ms gives
    // 300, raised to 1000.
    return std::max(min_stale_ms, stale_periods * mean_period_ms);
}

std::optional<uint64_t> mean_scan_period_ms(const daemon_status &status) {
    if (status.scans == 0) {
        return std::nullopt;
    }
    return status.uptime_ms / status.scans;
}

std::optional<uint64_t> filter_time_constant_ms(const daemon_status &status) {
    const auto period_ms = mean_scan_period_ms(status);
    if (!period_ms || !status.filter || *status.filter <= 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(*status.filter) * *period_ms;
}

uint64_t stale_limit_ms(const daemon_status &status, uint64_t configured_ms) {
    return configured_ms > 0 ? configured_ms : default_stale_ms(status);
}

std::optional<bool> channel_stale(const daemon_status &status, int channel, uint64_t limit_ms) {
    if (!channel_active(status, channel)) {
        return std::nullopt;
    }
    // channel_active has made sure the age exists. An age equal to the limit is still fresh.
    return *status.age_ms[static_cast<size_t>(channel)] > limit_ms;
}
