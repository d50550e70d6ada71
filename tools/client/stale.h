// When a channel's value is stale: its age (ms since its last good reading,
// from the status reply) exceeds stale_ms.
//
// default_stale_ms is three times the mean scan period, uptime_ms / scans,
// and at least min_stale_ms (also before the first scan has completed).
// stale_limit_ms is the limit a client applies: its own setting when it has
// one (above 0), the default of this status otherwise. channel_stale is empty
// for an inactive channel, which has no reading to be fresh or stale.
//
// filter_time_constant_ms is the smoothing filter's time constant: the filter
// factor (filter= of the status) times the mean scan period. A step in the
// signal reaches about 63 % of its height after that time, and a signal
// that changes faster than that is smoothed away. Empty when the status has
// no filter= (an older zeltad) or no scan has completed. Pure functions: no
// clock, no allocation.
#pragma once

#include <cstdint>
#include <optional>

#include "client/status.h"

constexpr uint64_t min_stale_ms = 1000;
constexpr uint64_t stale_periods = 3; // mean scan periods a channel may go without a reading

uint64_t default_stale_ms(const daemon_status &status);
uint64_t stale_limit_ms(const daemon_status &status, uint64_t configured_ms);
std::optional<uint64_t> mean_scan_period_ms(const daemon_status &status);
std::optional<uint64_t> filter_time_constant_ms(const daemon_status &status);
std::optional<bool> channel_stale(const daemon_status &status, int channel, uint64_t limit_ms);
