#include "core/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int stderr_fd = 2;
constexpr char own_stderr_path[] = "/proc/self/fd/2";
constexpr size_t dropped_notice_size = 96;

enum class log_kind { unknown, socket, own_descriptor, plain };

log_kind kind = log_kind::unknown;
int log_fd = stderr_fd;
unsigned long long dropped;

// A socket (the journal's stream) takes MSG_DONTWAIT. A pipe or a terminal
// is opened again, non-blocking: a description of zeltad's own, so the
// flag does not reach whoever shares standard error. A regular file, or
// anything that cannot be opened again, is written as it is, once poll says
// it takes data.
void choose_kind() {
    struct stat about {};
    kind = log_kind::plain;
    if (fstat(stderr_fd, &about) != 0) {
        return;
    }
    if (S_ISSOCK(about.st_mode)) {
        kind = log_kind::socket;
        return;
    }
    if (S_ISFIFO(about.st_mode) || S_ISCHR(about.st_mode)) {
        const int fd = open(own_stderr_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            log_fd = fd;
            kind = log_kind::own_descriptor;
        }
    }
}

bool takes_data_now() {
    pollfd ready{log_fd, POLLOUT, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

// The whole text at once, or false; a text cut short by a full pipe is
// ended with a line feed where it can be.
bool write_now(const char *text, size_t length) {
    ssize_t written = -1;
    do {
        written = kind == log_kind::socket
                      ? send(log_fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                      : write(log_fd, text, length);
    } while (written < 0 && errno == EINTR);
    if (written > 0 && static_cast<size_t>(written) < length && write(log_fd, "\n", 1) < 0) {
        return false;
    }
    return written == static_cast<ssize_t>(length);
}

} // namespace

void log_line(const char *line) {
    if (kind == log_kind::unknown) {
        choose_kind();
    }
    if (!takes_data_now()) {
        ++dropped;
        return;
    }
    if (dropped > 0) {
        char notice[dropped_notice_size];
        const int length = std::snprintf(notice, sizeof notice,
                                         "zeltad: %llu log lines dropped: standard error "
                                         "did not take them\n",
                                         dropped);
        if (length <= 0 || !write_now(notice, static_cast<size_t>(length))) {
            ++dropped;
            return;
        }
        dropped = 0;
    }
    if (!write_now(line, std::strlen(line))) {
        ++dropped;
    }
}

unsigned long long log_lines_dropped() {
    return dropped;
}
