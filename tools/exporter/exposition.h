// The readings of every target in the Prometheus text exposition format
// 0.0.4: each metric family once, with its HELP and TYPE lines, then one
// sample per target (and channel) with the label target:
//
//   zelta_build_info              version="<this exporter's>": always 1
//   zelta_up                      1 when the target is up or unknown (targets.h),
//                                 else 0
//   zelta_target_info             device, resolution (status reply), version
//                                 (zeltad's version reply; "" when unknown): 1
//   zelta_scans_total             counter: scans since zeltad started
//   zelta_readings_total          counter, result="good" | "failed"
//   zelta_recoveries_total        counter
//   zelta_reopens_total           counter
//   zelta_unit_state              state="ok" | "silent" | "unplugged" | "late" |
//                                 "unknown": 1 for the current state, 0 for
//                                 the others; unknown while the block scans
//                                 without a status reply of its zeltad
//   zelta_channel_info            channel="1".."8", name, unit (settings): 1
//   zelta_channel_filtered_volts  channel: the block's filtered mV / 1000
//   zelta_channel_raw_volts       channel: the block's raw mV / 1000
//   zelta_channel_value           channel: offset + scale x filtered volts
//   zelta_channel_last_reading_timestamp_seconds
//                                 channel: when its last good reading was
//                                 taken (the status reply's arrival less its age)
//   zelta_channel_stale           channel: 1 when its age is above the stale limit
//
// A target that is down has zelta_up 0 and no other sample; one whose state
// is unknown has zelta_up 1 and zelta_unit_state only (without a status
// reply nothing says which values are fresh); a channel that is inactive has
// none. Counters, times and staleness come from zeltad's status reply, the
// volts from the block. Label values are escaped as the format wants (\\,
// \", \n). Numbers are written exactly: whole counts, and
// thousandths as decimal text (1234 mV is 1.234, -5 mV is -0.005).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "targets.h"

constexpr const char exposition_content_type[] = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const std::vector<target_reading> &readings);

// value / 1000 with three decimals: 1234 -> "1.234", -5 -> "-0.005", 0 -> "0.000".
std::string thousandths(int64_t value);
std::string thousandths(uint64_t value);
