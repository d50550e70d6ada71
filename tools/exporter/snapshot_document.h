// GET /api/v1/snapshot: every target as one JSON document.
//
//   {"time_ms":1717000000123,"targets":[
//     {"name":"zelta","key":1098,"port":1050,"up":true,"liveness":"up","error":null,
//      "snapshot":{...}},
//     ...]}
//
// time_ms is the wall clock (ms since 1970) of the reading. "snapshot" is the
// object of `zeltactl show --json` (client/snapshot_json.h), or null when the
// block does not exist; "liveness" is "up", "unknown" or "down" (targets.h),
// "up" is false only for down; "error" says why a target is not up (null
// when it is). A target that is not up has no status in its snapshot, so its
// state, ages and stale marks are null. No line feed at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/json_text.h"
#include "targets.h"

constexpr const char snapshot_content_type[] = "application/json";

std::string snapshot_document(const std::vector<target_reading> &readings, int64_t time_ms);

