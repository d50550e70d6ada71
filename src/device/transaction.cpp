// One request and reply with the unit: flush, one command byte, then a wait in
// 10 ms steps on deadlines counted from the write, and one non-blocking read.
// A query that arrives during a step is served at once, one per step. Every
// system call goes through line_io.h.
#include <cstdint>

#include "core/globals.h"
#include "device/device.h"
#include "device/line_io.h"
#include "server/server.h"

namespace {

// What the latest transaction saw, for the reading's judge (device.h).
int surplus_left;  // bytes it left waiting on purpose: a surplus it did not read
int late_flushed;  // bytes its flush discarded beyond that surplus
int completed_ms;  // when its check found the reply complete, ms after the write

// While no query can arrive, most of the time-out is slept in one piece:
// the whole steps in three quarters of (timeout_ms - 10) ms. The division
// truncates toward zero, so time-outs below 10 ms give no steps.
int initial_steps(int timeout_ms) {
    const int steps = (initial_wait_quarters * (timeout_ms - step_ms)) / (4 * step_ms);
    return steps > 0 ? steps : 0;
}

// Steps of a wait of timeout_ms: the whole 10 ms steps, and one more for a
// remainder. 64-bit, so that no time-out overflows on its way.
int wait_steps(int timeout_ms) {
    if (timeout_ms <= 0) {
        return 0;
    }
    return static_cast<int>((static_cast<int64_t>(timeout_ms) + step_ms - 1) / step_ms);
}

// The deadline of the kth step of a wait of timeout_ms that began at
// start_us: k steps after the start, the last one at the time-out itself.
// Every wait takes its deadlines from here, so none drifts with the time its
// steps spend awake.
int64_t step_deadline_us(int64_t start_us, int k, int timeout_ms) {
    const int64_t after_ms = static_cast<int64_t>(k) * step_ms;
    return start_us + (after_ms < timeout_ms ? after_ms : timeout_ms) * us_per_ms;
}

// One step: a query that is waiting or arrives before the deadline is served
// at once, and the rest of the step slept out, so a step serves one at most.
void wait_step(int64_t deadline_us) {
    if (server_opened == 0) {
        line_sleep_until_us(deadline_us);
        return;
    }
    if (line_await_input(socket_fd, deadline_us)) {
        poll_socket();
        line_sleep_until_us(deadline_us);
    }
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
    // Stale bytes must never be taken for the reply. Those the last
    // transaction did not know of came after it ended: a late reply.
    const int flushed = line_flush_input(serial_fd);
    late_flushed = flushed > surplus_left ? flushed - surplus_left : 0;
    surplus_left = 0;
    const unsigned char byte = static_cast<unsigned char>(command_byte & 0xFF);
    // The request time: the byte is on its way once write has copied it, even
    // when the process loses the CPU before the call returns.
    const int64_t start_us = line_now_us();
    line_write(serial_fd, &byte, 1); // a failed write shows up as a time-out

    const int steps = wait_steps(timeout_ms);
    int step = 0;
    if (server_opened == 0) {
        step = initial_steps(timeout_ms);
        if (step > 0) {
            line_sleep_until_us(step_deadline_us(start_us, step, timeout_ms));
        }
    }

    int waiting = 0;
    while (step < steps && waiting < expected_length) {
        ++step;
        wait_step(step_deadline_us(start_us, step, timeout_ms));
        waiting = bytes_waiting(waiting);
    }

    int result = waiting; // surplus: left for the next flush
    if (waiting > expected_length) {
        surplus_left = waiting;
    } else {
        const int64_t checked_ms = static_cast<int64_t>(step) * step_ms;
        completed_ms = static_cast<int>(checked_ms < timeout_ms ? checked_ms : timeout_ms);
        result = static_cast<int>(line_read(serial_fd, buffer, static_cast<size_t>(expected_length)));
    }
    if (trace_transactions) {
        trace_transaction(byte, buffer, expected_length, result, line_now_us() - start_us);
    }
    return result;
}

int late_bytes_flushed() {
    return late_flushed;
}

int reply_completed_ms() {
    return completed_ms;
}

void serve_queries_for(int timeout_ms) {
    const int64_t start_us = line_now_us();
    const int steps = wait_steps(timeout_ms);
    if (server_opened == 0) {
        if (steps > 0) {
            line_sleep_until_us(step_deadline_us(start_us, steps, timeout_ms));
        }
        return;
    }
    for (int k = 1; k <= steps; ++k) {
        wait_step(step_deadline_us(start_us, k, timeout_ms));
    }
}
