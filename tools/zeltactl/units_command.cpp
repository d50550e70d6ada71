// zeltactl units: the units configured in the settings directory, each with
// its key, where it answers and its state.
//
// The state is the status reply's (ok, silent, unplugged, late) when the
// unit answers; without a reply, or with one that names another key, it is
// unknown while the block's scan_count moves (a zeltad scans but does not
// answer there) and down otherwise (no block, or one that does not move).
// With --json the same as one JSON array, printed once every unit is known.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "client/block.h"
#include "client/json_text.h"
#include "commands.h"

namespace {

constexpr int max_units_timeout_ms = 1000; // a unit that does not answer in this time is not ok
constexpr int moving_wait_ms = 1500;       // longer than a scan at 16 bits of one channel
constexpr int moving_poll_ms = 20;

bool block_moves(key_t key) {
    attached_block attached;
    std::string error;
    if (!attach_block(key, false, attached, error)) {
        return false;
    }
    const int32_t first = read_scan_count(*attached.block);
    bool moved = false;
    for (int waited = 0; waited < moving_wait_ms && !moved; waited += moving_poll_ms) {
        usleep(moving_poll_ms * 1000);
        moved = read_scan_count(*attached.block) != first;
    }
    detach_block(attached);
    return moved;
}

std::string unit_state_text(const unit_settings &unit, int timeout_ms) {
    daemon_status status;
    std::string error;
    // A reply that names another key comes from another zeltad than the unit's.
    if (ask_status(unit_query_target(unit, timeout_ms), status, error) &&
        (!status.key || *status.key == unit.key)) {
        return state_name(status.state);
    }
    return block_moves(unit.key) ? "unknown" : "down";
}

// One unit as listed: its settings when its file could be read, and its state.
struct unit_row {
    std::string name;
    bool valid = false;
    unit_settings unit;
    std::string state = "invalid";
};

unit_row look_at_unit(const std::string &name, int timeout_ms) {
    unit_row row;
    row.name = name;
    std::string error;
    if (!load_unit(name, row.unit, error)) {
        report(error);
        return row;
    }
    row.valid = true;
    row.state = unit_state_text(row.unit, timeout_ms);
    return row;
}

void print_unit_line(const unit_row &row) {
    if (!row.valid) {
        std::printf("%-20s %-10s %-22s %s\n", row.name.c_str(), "-", "-", row.state.c_str());
        return;
    }
    const std::string where = row.unit.host + ":" + std::to_string(row.unit.port);
    std::printf("%-20s %-10d %-22s %s\n", row.name.c_str(), static_cast<int>(row.unit.key),
                where.c_str(), row.state.c_str());
}

// {"unit":"lab-a","key":1101,"port":1051,"host":"localhost","device":null,"state":"ok"};
// an invalid file's settings are null, and so is a DEVICE that is not set.
void append_unit_json(std::string &out, const unit_row &row) {
    const unit_settings &u = row.unit;
    out += "{\"unit\":" + json_string(row.name);
    out += ",\"key\":" + (row.valid ? std::to_string(u.key) : "null");
    out += ",\"port\":" + (row.valid ? std::to_string(u.port) : "null");
    out += ",\"host\":" + (row.valid ? json_string(u.host) : "null");
    out += ",\"device\":" + (row.valid && !u.device.empty() ? json_string(u.device) : "null");
    out += ",\"state\":" + json_string(row.state) + "}";
}

} // namespace

int run_units(const command_line &options) {
    const std::vector<std::string> names = list_units();
    if (names.empty()) {
        report("no unit is configured: no NAME.conf in " + config_dir());
        if (options.json) {
            std::printf("[]\n");
        }
        return status_failed;
    }
    const int timeout_ms = std::min(options.target.timeout_ms, max_units_timeout_ms);
    if (!options.json) {
        std::printf("%-20s %-10s %-22s %s\n", "unit", "key", "queries", "state");
    }
    std::string json = "[";
    int status = status_ok;
    for (const std::string &name : names) {
        const unit_row row = look_at_unit(name, timeout_ms);
        if (!row.valid) {
            status = status_failed;
        }
        if (options.json) {
            json += json.size() > 1 ? "," : "";
            append_unit_json(json, row);
        } else {
            // A line as soon as its state is known: a unit that does not answer takes a while.
            print_unit_line(row);
            std::fflush(stdout);
        }
    }
    if (options.json) {
        std::printf("%s]\n", json.c_str());
    }
    return status;
}
