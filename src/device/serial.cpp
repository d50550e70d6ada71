#include <fcntl.h>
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

namespace {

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
void set_modem_line(int fd, unsigned long request, int line) { ioctl(fd, request, &line); }

void make_raw_9600(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return; // not a terminal: leave it as it is
    }
    cfmakeraw(&settings);
    cfsetospeed(&settings, B9600);
    cfsetispeed(&settings, B0); // input follows the output speed
    tcsetattr(fd, TCSANOW, &settings);
}

void make_non_blocking(int fd) {
    int on = 1;
    ioctl(fd, FIONBIO, &on);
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
    make_raw_9600(fd);
    make_non_blocking(fd);
    return fd;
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
    set_modem_line(serial_fd, TIOCMBIC, TIOCM_DTR);
    set_modem_line(serial_fd, TIOCMBIC, TIOCM_RTS);
    line_sleep_us(reset_low_us);
    set_modem_line(serial_fd, TIOCMBIS, TIOCM_RTS);
    line_sleep_us(reset_settle_us);
}

int close_unit(int fd) {
    set_modem_line(fd, TIOCMBIC, TIOCM_RTS);
    return close(fd);
}
