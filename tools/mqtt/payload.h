// What zelta-mqtt publishes for one scan of a target.
//
// scan_payload is the JSON object of the scan topic, for example
//
//   {"scan_count":42,"time":"2024-05-01T12:00:00.237Z","state":"ok","stale_ms":1000,
//    "channels":[{"channel":1,"name":"supply","unit":"V","value":2.5,"filtered_mv":2500,
//                 "raw_mv":2498,"age_ms":13,"stale":false},...]}
//
// scan_count is the block's word; time is when the scan's newest reading was
// taken (UTC, ms): the time the status reply came (received_ms, wall clock)
// less the smallest age in it. state and stale_ms come from that status
// reply. channels lists the active channels only, numbered 1..8: an inactive
// channel has no reading, and its words in the block are not one. A channel
// is stale when its age (ms since its last good reading) is above stale_ms
// (client/stale.h). name, unit and value are the channel's meaning
// (client/unit_settings.h): value = offset + scale x volts. No line feed at the end.
//
// unknown_scan_payload is the scan of a block that scans on while no status
// reply of its zeltad is at hand: state "unknown", stale_ms null and no
// channels (nothing says which are active, nor whether a value is fresh):
//
//   {"scan_count":43,"time":"2024-05-01T12:00:00.500Z","state":"unknown","stale_ms":null,
//    "channels":[]}
//
// channel_payload is channel/N's JSON, the reading of one channel:
//
//   {"value":2.5,"unit":"V","volts":2.5,"time":"2024-05-01T12:00:00.237Z","age_ms":13}
//
// with time the acquisition time of that channel's last good reading
// (received_ms less its age) and age_ms its age when the status was made.
// value_text is the value alone (channel/N/value): "2.5", "-0.5".
// Nothing here prints; out is cleared and refilled, so a caller that keeps
// it allocates only while it grows to the longest payload.
#pragma once

#include <cstdint>
#include <string>

#include "client/block.h"
#include "client/status.h"
#include "client/unit_settings.h"

// The engineering value of mv in the channel's unit, as JSON writes it.
std::string value_text(int32_t mv, const channel_settings &channel);

void scan_payload(std::string &out, const block_snapshot &block, const daemon_status &status,
                  const std::array<channel_settings, ZELTA_CHANNELS> &meanings, int64_t received_ms);
void unknown_scan_payload(std::string &out, const block_snapshot &block, int64_t unix_ms);
void channel_payload(std::string &out, int32_t mv, const channel_settings &meaning,
                     uint64_t age_ms, int64_t received_ms);
// ISO 8601 in UTC with milliseconds: 2024-05-01T12:00:00.250Z.
std::string utc_time_text(int64_t unix_ms);
// The wall clock in ms since 1970.
int64_t unix_time_ms();
