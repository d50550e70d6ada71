#include "core/acquisition.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/globals.h"
#include "core/health.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/signals.h"
#include "device/device.h"
#include "filter/filter.h"
#include "shared/shared_memory.h"

namespace {

// Last good count of any channel; get_reading writes it only on success.
int reading;
// Failed readings in a row, across channels, since the last good one or recovery.
int failures;
// A stop signal has been turned into a 0 in running.
bool signal_noticed;

constexpr int log_line_size = device_path_size + 160; // a log line names the device
constexpr char reminder_variable[] = "ZELTAD_REMINDER_S";

void send_summary() {
    char status[status_text_size];
    if (format_summary(health, status, sizeof status) > 0) {
        notify_status(status);
    }
}

// One line on standard error for a change worth it; systemd hears of every
// change of state.
void report(const health_report &r) {
    if (r.change == health_change::none) {
        return;
    }
    char line[log_line_size];
    if (format_report(r, device, line, sizeof line) > 0) {
        log_line(line);
    }
    if (r.change != health_change::still_silent && r.change != health_change::still_gone &&
        r.change != health_change::still_late) {
        send_summary();
    }
}

// A second stop signal: no new step starts, the reading in progress ends the scan.
bool stop_is_urgent() {
    return stop_signal_count() > 1;
}

// A stop signal does what a client's 0 in running does, and says so once.
void notice_stop_signal() {
    const int signal_number = stop_signal();
    if (signal_number == 0 || signal_noticed) {
        return;
    }
    signal_noticed = true;
    block_store(sm_ptr->running, 0);
    char line[log_line_size];
    std::snprintf(line, sizeof line, "zeltad: stop requested by %s\n", signal_name(signal_number));
    log_line(line);
    notify_stopping();
}

// An unplugged adapter leaves a descriptor that reports hang-up for ever:
// close it and open the same path again, which a replugged adapter behind a
// stable name brings back. Until the path opens, serial_fd stays negative
// and every reading fails after its time-out, as with a silent unit.
bool reopen_unit() {
    if (serial_fd >= 0) {
        restore_line_settings(serial_fd);
        close(serial_fd);
    }
    serial_fd = open_unit(device);
    judge_replies_afresh();
    return serial_fd >= 0;
}

// Each step runs whole; after a second stop signal no further step starts.
// The watchdog hears after each step: a silent unit's recovery takes seconds.
void recover_unit() {
    const bool line_gone = line_hung_up(serial_fd) || line_left_path(serial_fd, device);
    report(note_recovery(health, line_gone, monotonic_ms()));
    if (line_gone) {
        if (reopen_unit()) {
            report(note_reopened(health, monotonic_ms()));
            reset_unit();
            log_line_setup();
            notify_alive(monotonic_ms());
            if (!stop_is_urgent()) {
                version = get_version();
            }
        }
        return;
    }
    version = get_version();
    notify_alive(monotonic_ms());
    if (version == 0 && !stop_is_urgent()) {
        reset_unit();
        notify_alive(monotonic_ms());
        if (!stop_is_urgent()) {
            version = get_version();
        }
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

// A reading withheld as another request's reply is no value and no
// failure: the unit answers, only late.
void read_channel(int channel) {
    const int result = get_reading(&reading, channel);
    const bool good = result == reading_good;
    if (result != reading_withheld) {
        report(note_reading(health, channel, good, monotonic_ms()));
    }
    if (result == reading_withheld || late_reply_bytes() > 0) {
        report(note_late(health, late_reply_bytes(), monotonic_ms()));
    }
    if (good) {
        filter_update(&channel_filters[channel], reading);
        failures = 0;
    } else if (result == reading_withheld) {
        failures = 0;
    } else if (++failures >= failures_before_recovery) {
        failures = 0;
        if (!stop_is_urgent()) {
            recover_unit();
        }
    }
    publish_channel(channel, good);
    notify_alive(monotonic_ms());
}

// In place, from whatever the block holds; wraps in two's complement.
// Released after the scan's channel words, so that a reader that loads the
// count with acquire sees at least this scan's values.
void count_scan() {
    const auto count = static_cast<uint32_t>(block_load(sm_ptr->scan_count));
    block_publish(sm_ptr->scan_count, static_cast<int32_t>(count + 1u));
    const int64_t now_ms = monotonic_ms();
    if (note_scan(health, now_ms)) {
        send_summary();
    }
    notify_alive(now_ms);
}

// One pass over the active channels; false when a second stop signal cut it
// short after a reading. Without an active channel a scan is one wait step
// that serves queries, so that the loop idles and answers instead of spinning.
bool scan_channels() {
    if (no_of_active == 0) {
        serve_queries_for(step_ms);
        return true;
    }
    for (int i = 0; i < channel_count; ++i) {
        if (channel_types[i] == inactive_type) {
            continue;
        }
        read_channel(i);
        notice_stop_signal();
        if (stop_is_urgent()) {
            log_line("zeltad: second stop signal, the scan in progress ends here\n");
            return false;
        }
    }
    return true;
}

} // namespace

void log_line_setup() {
    char line[log_line_size];
    while (next_line_setup_report(device, line, sizeof line) > 0) {
        log_line(line);
    }
}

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

int64_t reminder_ms_from(const char *seconds) {
    if (seconds == nullptr || *seconds < '0' || *seconds > '9') {
        return default_reminder_ms;
    }
    char *end = nullptr;
    const long long value = std::strtoll(seconds, &end, 10);
    if (*end != 0 || value < 1 || value > default_reminder_ms / 1000) {
        return default_reminder_ms;
    }
    return value * 1000;
}

void start_scanning() {
    failures = 0;
    signal_noticed = false;
    health_start(health, monotonic_ms(), getpid(),
                 reminder_ms_from(std::getenv(reminder_variable)));
    block_store(sm_ptr->scan_count, 0);
    block_store(sm_ptr->running, 1);
    char status[status_text_size];
    format_summary(health, status, sizeof status);
    notify_ready(status, health.ready_ms);
}

void run_scans() {
    for (;;) {
        notice_stop_signal();
        if (block_load(sm_ptr->running) == 0 || !scan_channels()) {
            break;
        }
        count_scan();
        check_block();
    }
    if (!signal_noticed) {
        log_line("zeltad: stop requested through the block\n");
        notify_stopping();
    }
}
