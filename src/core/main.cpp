// zeltad: driver daemon for the zelta converter unit. main is the start-up
// sequence, one step per call; each fatal step ends the process where it fails.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/acquisition.h"
#include "core/fatal.h"
#include "core/globals.h"
#include "core/options.h"
#include "core/notify.h"
#include "core/signals.h"
#include "core/startup.h"
#include "device/device.h"
#include "server/server.h"
#include "shared/shared_memory.h"

namespace {

constexpr int cannot_open_status = 3;
constexpr int not_found_status = 4;

void take_command_line(int argc, char **argv) {
    const options_outcome outcome = parse_options(argc, argv);
    if (outcome.message != nullptr) {
        std::fputs(outcome.message, stdout);
        std::exit(outcome.status);
    }
}

const char *open_failure_reason(int result, int error) {
    if (result == unit_held) {
        return "held by another process";
    }
    if (result == unit_not_a_device) {
        return "not a character device";
    }
    return std::strerror(error);
}

void open_serial_line() {
    serial_fd = open_unit(device);
    if (serial_fd < 0) {
        const int error = errno;
        std::printf("zeltad: Unable to open %s\n", device);
        exit_with_reason(cannot_open_status, open_failure_reason(serial_fd, error), "%s", device);
    }
}

// A fatal exit after this point closes the line as a stop does: RTS goes
// inactive, the unit is not left waiting on a line nobody reads.
void close_line_at_exit() {
    if (serial_fd >= 0) {
        close_unit(serial_fd);
        serial_fd = -1;
    }
}

void close_line_on_fatal_exit() {
    std::atexit(close_line_at_exit);
}

void probe_unit() {
    version = get_version();
    if (version == 0) {
        std::printf("zeltad: zelta not found on %s\n", device);
        exit_with_reason(not_found_status, "no valid reply to the version probe", "%s", device);
    }
}

// The exit status of an orderly stop. A line that vanished with its adapter
// was closed when it hung up, so there is nothing left to close.
int close_serial_line() {
    if (serial_fd < 0) {
        return 0;
    }
    const int result = close_unit(serial_fd);
    serial_fd = -1;
    return result;
}

} // namespace

int main(int argc, char **argv) {
    claim_standard_descriptors();
    ignore_broken_pipes();
    set_minimum_timer_slack();
    take_command_line(argc, argv);
    claim_block_key();
    get_shared_memory();
    catch_stop_signals();
    notify_connect();
    open_serial_line();
    close_line_on_fatal_exit();
    reset_unit();
    log_line_setup();
    probe_unit();
    derive_settings();
    open_socket();
    build_channel_table(filter_factor);
    start_scanning();
    run_scans();
    return close_serial_line();
}
