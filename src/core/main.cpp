// zeltad: driver daemon for the zelta converter unit. main is the start-up
// sequence, one step per call; each fatal step ends the process where it fails.
#include <cstdio>
#include <cstdlib>

#include "core/acquisition.h"
#include "core/globals.h"
#include "core/options.h"
#include "device/device.h"
#include "server/server.h"
#include "shared/shared_memory.h"

namespace {

constexpr int cannot_open_status = 3;
constexpr int not_found_status = 4;

[[noreturn]] void refuse(const char *message) {
    std::fputs(message, stdout);
    std::exit(options_refused);
}

void open_serial_line() {
    serial_fd = open_unit(device);
    if (serial_fd < 0) {
        std::printf("zeltad: Unable to open %s\n", device);
        std::exit(cannot_open_status);
    }
}

void probe_unit() {
    version = get_version();
    if (version == 0) {
        std::printf("zeltad: zelta not found on %s\n", device);
        std::exit(not_found_status);
    }
}

// The exit status of an orderly stop. A line that vanished with its adapter
// was closed when it hung up, so there is nothing left to close.
int close_serial_line() {
    if (serial_fd < 0) {
        return 0;
    }
    return close_unit(serial_fd);
}

} // namespace

int main(int argc, char **argv) {
    set_minimum_timer_slack();
    const char *refusal = parse_options(argc, argv);
    if (refusal != nullptr) {
        refuse(refusal);
    }
    get_shared_memory();
    open_serial_line();
    reset_unit();
    probe_unit();
    derive_settings();
    open_socket();
    build_channel_table(filter_factor);
    start_scanning();
    run_scans();
    return close_serial_line();
}
