#include "device/line_io.h"

#include <cerrno>
#include <ctime>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include "device/device.h"

namespace {

constexpr int64_t us_per_s = 1000000;
constexpr long ns_per_us = 1000;

timespec to_timespec(int64_t us) {
    return {static_cast<time_t>(us / us_per_s), static_cast<long>(us % us_per_s) * ns_per_us};
}

} // namespace

int line_flush_input(int fd) {
    int discarded = 0;
    if (ioctl(fd, FIONREAD, &discarded) != 0) {
        discarded = 0;
    }
    return tcflush(fd, TCIFLUSH) == 0 ? discarded : -1;
}

ssize_t line_write(int fd, const void *data, size_t length) {
    return write(fd, data, length);
}

ssize_t line_read(int fd, void *data, size_t length) {
    return read(fd, data, length);
}

int line_waiting(int fd, int *count) {
    return ioctl(fd, FIONREAD, count);
}

int line_get_serial(int fd, serial_struct *settings) {
    return ioctl(fd, TIOCGSERIAL, settings);
}

int line_set_serial(int fd, const serial_struct *settings) {
    return ioctl(fd, TIOCSSERIAL, settings);
}

// The vDSO reads the clock without entering the kernel.
int64_t line_now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * us_per_s + now.tv_nsec / ns_per_us;
}

// An absolute deadline survives EINTR unchanged: sleeping again ends on time.
void line_sleep_until_us(int64_t deadline_us) {
    const timespec deadline = to_timespec(deadline_us);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void line_sleep_us(unsigned microseconds) {
    line_sleep_until_us(line_now_us() + microseconds);
}

bool line_await_input(int fd, int64_t deadline_us) {
    pollfd watched{fd, POLLIN, 0};
    for (;;) {
        const int64_t left_us = deadline_us - line_now_us();
        if (left_us <= 0) {
            return false;
        }
        const timespec left = to_timespec(left_us);
        const int ready = ppoll(&watched, 1, &left, nullptr);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false; // ppoll's wait began after the clock was read: the deadline is past
        }
        if (errno != EINTR) {
            line_sleep_until_us(deadline_us); // no way to wait on fd: the step still lasts
            return false;
        }
    }
}

void set_minimum_timer_slack() {
    prctl(PR_SET_TIMERSLACK, minimum_timer_slack_ns);
}
