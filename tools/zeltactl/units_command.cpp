// zeltactl units: the units configured in the settings directory, each with
// its key, where it answers and its state.
//
// The state is the status reply's (ok, silent, unplugged, late) when the
// unit answers; without a reply, or with one that names another key, it is
// unknown while the block's scan_count moves (a zeltad scans but does not
// answer there) and down otherwise (no block, or one that does not move).
#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "client/block.h"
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

} // namespace

int run_units(const command_line &options) {
    const std::vector<std::string> names = list_units();
    if (names.empty()) {
        report("no unit is configured: no NAME.conf in " + config_dir());
        return status_failed;
    }
    const int timeout_ms = std::min(options.target.timeout_ms, max_units_timeout_ms);
    std::printf("%-20s %-10s %-22s %s\n", "unit", "key", "queries", "state");
    int status = status_ok;
    for (const std::string &name : names) {
        unit_settings unit;
        std::string error;
        if (!load_unit(name, unit, error)) {
            report(error);
            std::printf("%-20s %-10s %-22s %s\n", name.c_str(), "-", "-", "invalid");
            status = status_failed;
            continue;
        }
        const std::string where = unit.host + ":" + std::to_string(unit.port);
        std::printf("%-20s %-10d %-22s %s\n", name.c_str(), static_cast<int>(unit.key),
                    where.c_str(), unit_state_text(unit, timeout_ms).c_str());
        std::fflush(stdout);
    }
    return status;
}
