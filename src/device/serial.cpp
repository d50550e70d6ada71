#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "core/globals.h"
#include "device/device.h"
#include "device/line_io.h"

static_assert((O_RDWR | O_NOCTTY | O_DSYNC) == unit_line_flags, "open flags 0x1102");

line_setup_record line_setup;

namespace {

// What each set-up step is called in its log line.
constexpr const char *setting_names[line_setting_count] = {
    "set raw 9600 baud", "set non-blocking mode", "make DTR inactive", "make RTS inactive",
    "make RTS active", "set low latency"};

// The serial settings as open_unit found them, while it has changed them.
serial_struct settings_found;
bool settings_changed;

void note_failure(line_setting setting, const char *call, int error) {
    setting_failure &failure = line_setup.failures[static_cast<int>(setting)];
    if (failure.error == 0) {
        failure.call = call;
        failure.error = error;
    }
}

// Without O_NONBLOCK, open of a port whose CLOCAL is off waits for a carrier
// that a unit without DCD never raises: start-up, or the reopen after a
// hang-up, would wait for ever. CLOCAL itself is left as it was found.
constexpr int unit_open_flags = unit_line_flags | O_NONBLOCK;

// Only a character device can be a serial line. Anything else (a regular
// file, a FIFO, a block device) would take the unit's command bytes as data.
bool is_character_device(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISCHR(info.st_mode);
}

// One modem line per request: request is TIOCMBIS (active) or TIOCMBIC (inactive).
// A failure is noted against setting; close_unit passes none.
void set_modem_line(int fd, unsigned long request, int line, const line_setting *setting) {
    if (ioctl(fd, request, &line) != 0 && setting != nullptr) {
        note_failure(*setting, request == TIOCMBIS ? "TIOCMBIS" : "TIOCMBIC", errno);
    }
}

void make_raw_9600(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        note_failure(line_setting::raw_9600, "tcgetattr", errno);
        return; // not a terminal: leave it as it is
    }
    cfmakeraw(&settings);
    cfsetospeed(&settings, B9600);
    cfsetispeed(&settings, B0); // input follows the output speed
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        note_failure(line_setting::raw_9600, "tcsetattr", errno);
    }
}

void make_non_blocking(int fd) {
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) {
        note_failure(line_setting::non_blocking, "FIONBIO", errno);
    }
}

// A USB serial adapter holds received bytes until its latency timer ticks
// (16 ms on FTDI chips) unless the port is in low-latency mode (1 ms).
void ask_low_latency(int fd) {
    serial_struct settings{};
    if (line_get_serial(fd, &settings) != 0) {
        note_failure(line_setting::low_latency, "TIOCGSERIAL", errno);
        return; // a pty, or a driver without serial settings
    }
    const auto flags = static_cast<unsigned>(settings.flags);
    if ((flags & ASYNC_LOW_LATENCY) != 0) {
        return;
    }
    settings_found = settings;
    settings.flags = static_cast<int>(flags | ASYNC_LOW_LATENCY);
    if (line_set_serial(fd, &settings) != 0) {
        note_failure(line_setting::low_latency, "TIOCSSERIAL", errno);
        return;
    }
    settings_changed = true;
}

} // namespace

int open_unit(const char *path) {
    const int fd = open(path, unit_open_flags);
    if (fd < 0) {
        return unit_open_failed;
    }
    if (!is_character_device(fd)) {
        close(fd);
        return unit_not_a_device;
    }
    // Two processes on one unit would interleave their requests and replies.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return unit_held;
    }
    line_setup = line_setup_record{};
    settings_changed = false;
    make_raw_9600(fd);
    make_non_blocking(fd);
    ask_low_latency(fd);
    return fd;
}

void restore_line_settings(int fd) {
    if (settings_changed) {
        line_set_serial(fd, &settings_found);
        settings_changed = false;
    }
}

int next_line_setup_report(const char *path, char *out, size_t size) {
    for (int i = 0; i < line_setting_count; ++i) {
        setting_failure &failure = line_setup.failures[i];
        if (failure.error == 0 || failure.reported) {
            continue;
        }
        failure.reported = true;
        const int length = std::snprintf(out, size, "zeltad: %s: cannot %s (%s): %s\n", path,
                                         setting_names[i], failure.call, std::strerror(failure.error));
        if (length > 0 && static_cast<size_t>(length) < size) {
            return length;
        }
    }
    return 0;
}

bool line_hung_up(int fd) {
    if (fd < 0) {
        return true;
    }
    pollfd line{fd, 0, 0}; // hang-up and errors are reported without asking
    return poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool line_left_path(int fd, const char *path) {
    struct stat line {};
    struct stat named {};
    if (fstat(fd, &line) != 0 || stat(path, &named) != 0) {
        return true;
    }
    return !S_ISCHR(named.st_mode) || named.st_rdev != line.st_rdev;
}

void reset_unit() {
    constexpr line_setting dtr_inactive = line_setting::dtr_inactive;
    constexpr line_setting rts_inactive = line_setting::rts_inactive;
    constexpr line_setting rts_active = line_setting::rts_active;
    set_modem_line(serial_fd, TIOCMBIC, TIOCM_DTR, &dtr_inactive);
    set_modem_line(serial_fd, TIOCMBIC, TIOCM_RTS, &rts_inactive);
    line_sleep_us(reset_low_us);
    set_modem_line(serial_fd, TIOCMBIS, TIOCM_RTS, &rts_active);
    line_sleep_us(reset_settle_us);
}

int close_unit(int fd) {
    restore_line_settings(fd);
    set_modem_line(fd, TIOCMBIC, TIOCM_RTS, nullptr);
    return close(fd);
}
