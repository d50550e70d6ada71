// The snapshot of one zeltad as one JSON object, as `zeltactl show --json`
// prints it and the exporter serves it:
//
//   {"key":1098,"daemon_attached":true,"other_attaches":1,"running":1,
//    "scan_count":42,"filtered_mv":[...8],"raw_mv":[...8],
//    "state":"ok","stale_ms":1000,"age_ms":[3,13,null,...8],"stale":[false,false,null,...8]}
//
// With a unit (zeltactl's, named or not) it ends in "unit" (its name, null
// when none was named) and "channels": per channel 1..8 its name, unit,
// scale, offset and "value", the engineering value of its filtered_mv (null
// for a channel that the status reply says is inactive).
//
// The block's words are given as read, inactive channels included. From the
// status reply: "state" (ok, silent, unplugged or late), "stale_ms" (the limit
// applied: stale_limit_ms of the status and the client's setting), per channel "age_ms" (ms since
// its last good reading) and "stale" (its age above stale_ms); both are null for an inactive
// channel. Without a status reply "state" and "stale_ms" are null and so is every entry of "age_ms"
// and "stale": nothing says whether the values are fresh. other_attaches is the number of attaches
// besides the reader's own
// ("daemon_attached" is true when it is above 0). No line feed at the end.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "client/block.h"
#include "client/status.h"
#include "client/unit_settings.h"

struct snapshot_report {
    key_t key = ZELTA_DEFAULT_KEY;
    int other_attaches = 0;
    block_snapshot block;
    std::optional<daemon_status> status;
    uint64_t stale_setting_ms = 0; // the client's own limit; 0 for the status's default
    const unit_settings *unit = nullptr;
};

void append_snapshot_json(std::string &out, const snapshot_report &report);
std::string snapshot_json(const snapshot_report &report);
// A number as JSON, to ten significant digits (more than any reading has);
// null when it is not finite.
std::string json_number(double value);

// The status reply alone, as `zeltactl status --json` prints it:
//   {"state":"ok","pid":12345,"uptime_ms":5012,"scans":61,"good":488,"failed":0,
//    "recoveries":0,"reopens":0,"stale_ms":1000,"age_ms":[...8],"stale":[...8],
//    "resolution":16,"filter":10,"filter_time_constant_s":2.44}
// with age_ms and stale as in the snapshot; the last three are null when the
// status does not say (filter_time_constant_ms in stale.h). No line feed at the end.
void append_status_json(std::string &out, const daemon_status &status, uint64_t stale_setting_ms);
