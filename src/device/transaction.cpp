// One request and reply with the unit: flush, one command byte, then a wait in
// 10 ms steps that each serve the query server first, and one non-blocking
// read. Every system call goes through line_io.h.
#include "core/globals.h"
#include "device/device.h"
#include "device/line_io.h"
#include "server/server.h"

namespace {

// While no query can arrive, most of the time-out is slept in one piece:
// the whole steps in three quarters of (timeout_ms - 10) ms. The division
// truncates toward zero, so time-outs below 10 ms give no steps.
int initial_steps(int timeout_ms) {
    const int steps = (initial_wait_quarters * (timeout_ms - step_ms)) / (4 * step_ms);
    return steps > 0 ? steps : 0;
}

// Number of bytes waiting on the line, or previous when the request fails.
int bytes_waiting(int previous) {
    int count = 0;
    if (line_waiting(serial_fd, &count) != 0) {
        return previous;
    }
    return count;
}

} // namespace

int command(unsigned char *buffer, int expected_length, int command_byte, int timeout_ms) {
    line_flush_input(serial_fd); // stale bytes must never be taken for the reply
    const unsigned char byte = static_cast<unsigned char>(command_byte & 0xFF);
    line_write(serial_fd, &byte, 1); // a failed write shows up as a time-out

    const int step_limit = timeout_ms / step_ms;
    int step = 0;
    if (server_opened == 0) {
        step = initial_steps(timeout_ms);
        if (step > 0) {
            line_sleep_us(static_cast<unsigned>(step) * step_us);
        }
    }

    int waiting = 0;
    while (step < step_limit && waiting < expected_length) {
        poll_socket();
        line_sleep_us(step_us);
        waiting = bytes_waiting(waiting);
        ++step;
    }

    if (waiting > expected_length) {
        return waiting; // surplus: left for the next flush
    }
    return static_cast<int>(line_read(serial_fd, buffer, static_cast<size_t>(expected_length)));
}
