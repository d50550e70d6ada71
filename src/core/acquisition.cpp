#include "core/acquisition.h"

#include <cctype>
#include <cstdint>
#include <unistd.h>

#include "core/globals.h"
#include "device/device.h"
#include "filter/filter.h"
#include "shared/shared_memory.h"

namespace {

// Last good count of any channel; get_reading writes it only on success.
int reading;
// Failed readings in a row, across channels, since the last good one or recovery.
int failures;

// An unplugged adapter leaves a descriptor that reports hang-up for ever:
// close it and open the same path again, which a replugged adapter behind a
// stable name brings back. Until the path opens, serial_fd stays negative
// and every reading fails after its time-out, as with a silent unit.
bool reopen_unit() {
    if (serial_fd >= 0) {
        close(serial_fd);
    }
    serial_fd = open_unit(device);
    return serial_fd >= 0;
}

void recover_unit() {
    if (line_hung_up(serial_fd) || line_left_path(serial_fd, device)) {
        if (reopen_unit()) {
            reset_unit();
            version = get_version();
        }
        return;
    }
    version = get_version();
    if (version == 0) {
        reset_unit();
        version = get_version();
    }
}

void publish_channel(int channel, bool good) {
    // After a failed reading the raw slot keeps its last good value of this
    // channel: reading may hold another channel's count by now.
    if (good) {
        block_store(sm_ptr->raw_mv[channel], millivolts(reading));
    }
    const int output = channel_filters[channel].output;
    block_store(sm_ptr->filtered_mv[channel], millivolts(output));
    values[channel] = output;
}

void read_channel(int channel) {
    const bool good = get_reading(&reading, channel) != 0;
    if (good) {
        filter_update(&channel_filters[channel], reading);
        failures = 0;
    } else if (++failures >= failures_before_recovery) {
        failures = 0;
        recover_unit();
    }
    publish_channel(channel, good);
}

// In place, from whatever the block holds; wraps in two's complement.
// Released after the scan's channel words, so that a reader that loads the
// count with acquire sees at least this scan's values.
void count_scan() {
    const auto count = static_cast<uint32_t>(block_load(sm_ptr->scan_count));
    block_publish(sm_ptr->scan_count, static_cast<int32_t>(count + 1u));
}

} // namespace

int millivolts(int count) { return count * ZELTA_FULL_SCALE_MV / max_value; }

void build_channel_table(int factor) {
    no_of_active = 0;
    for (int i = 0; i < channel_count; ++i) {
        filter_init(&channel_filters[i], factor);
        channel_types[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(channel_types[i])));
        if (channel_types[i] != inactive_type) {
            active[no_of_active++] = i;
        }
    }
}

void start_scanning() {
    failures = 0;
    block_store(sm_ptr->scan_count, 0);
    block_store(sm_ptr->running, 1);
}

void run_scans() {
    while (block_load(sm_ptr->running) != 0) {
        for (int i = 0; i < channel_count; ++i) {
            if (channel_types[i] != inactive_type) {
                read_channel(i);
            }
        }
        count_scan();
    }
}
