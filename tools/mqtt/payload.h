// What zelta-mqtt publishes for one scan of a target.
//
// scan_payload is the JSON object of the scan topic, for example
//
//   {"scan_count":42,"time":"2024-05-01T12:00:00.250Z","state":"ok","stale_ms":1000,
//    "channels":[{"channel":1,"filtered_mv":1000,"raw_mv":998,"age_ms":13,"stale":false},...]}
//
// scan_count is the block's word, time the wall clock (UTC, milliseconds)
// when the scan was published, state and stale_ms come from the status reply
// that went with it. channels lists the active channels only, numbered 1..8:
// an inactive channel has no reading, and its words in the block are not one.
// A channel is stale when its age (ms since its last good reading) is above
// stale_ms (client/stale.h). No line feed at the end.
//
// unknown_scan_payload is the scan of a block that scans on while no status
// reply of its zeltad is at hand: state "unknown", stale_ms null and no
// channels (nothing says which are active, nor whether a value is fresh):
//
//   {"scan_count":43,"time":"2024-05-01T12:00:00.500Z","state":"unknown","stale_ms":null,
//    "channels":[]}
//
// channel_payload is a channel's filtered mV as a plain decimal number.
// Nothing here prints; out is cleared and refilled, so a caller that keeps
// it allocates only while it grows to the longest payload.
#pragma once

#include <cstdint>
#include <string>

#include "client/block.h"
#include "client/status.h"

void scan_payload(std::string &out, const block_snapshot &block, const daemon_status &status,
                  int64_t unix_ms);
void unknown_scan_payload(std::string &out, const block_snapshot &block, int64_t unix_ms);
std::string channel_payload(int32_t mv);
// ISO 8601 in UTC with milliseconds: 2024-05-01T12:00:00.250Z.
std::string utc_time_text(int64_t unix_ms);
// The wall clock in ms since 1970.
int64_t unix_time_ms();
