#include "core/service_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int64_t us_per_ms = 1000;
constexpr int watchdog_share = 2; // ping at half the interval

int notify_fd = -1;
sockaddr_un manager{};
socklen_t manager_length = 0;
int64_t ping_every_ms = 0;
int64_t next_ping_ms = 0;

// The manager's address from NOTIFY_SOCKET; false for a name that cannot be one.
bool set_manager(const char *name) {
    const size_t length = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof manager.sun_path) {
        return false;
    }
    manager.sun_family = AF_UNIX;
    std::memcpy(manager.sun_path, name, length);
    if (name[0] == '@') {
        manager.sun_path[0] = 0; // abstract: the name's length counts, not a terminator
        manager_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    } else {
        manager.sun_path[length] = 0;
        manager_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
    }
    return true;
}

// A positive decimal number and nothing else; 0 for anything else.
uint64_t positive_number(const char *text) {
    if (text == nullptr || text[0] < '0' || text[0] > '9') {
        return 0;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == 0 ? value : 0;
}

int64_t watchdog_interval_ms() {
    const uint64_t usec = positive_number(std::getenv("WATCHDOG_USEC"));
    const char *pid_text = std::getenv("WATCHDOG_PID");
    if (usec == 0 ||
        (pid_text != nullptr && positive_number(pid_text) != static_cast<uint64_t>(getpid()))) {
        return 0;
    }
    const auto half_ms = static_cast<int64_t>(usec / us_per_ms / watchdog_share); // < 2^54
    return half_ms < min_watchdog_ping_ms ? min_watchdog_ping_ms : half_ms;
}

} // namespace

notify_setup service_notify_open() {
    if (notify_fd >= 0) {
        close(notify_fd); // opened again: the manager may have changed
        notify_fd = -1;
    }
    ping_every_ms = 0;
    next_ping_ms = 0;
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == 0) {
        return notify_setup::absent;
    }
    if (!set_manager(name)) {
        return notify_setup::unusable;
    }
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notify_fd < 0) {
        return notify_setup::unusable;
    }
    ping_every_ms = watchdog_interval_ms();
    return notify_setup::opened;
}

bool service_notify(const char *message) {
    if (notify_fd < 0) {
        return false;
    }
    const ssize_t sent = sendto(notify_fd, message, std::strlen(message), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr *>(&manager), manager_length);
    return sent >= 0;
}

bool service_notify_status(const char *prefix, const char *status) {
    char message[max_notify_message + 1];
    std::snprintf(message, sizeof message, "%sSTATUS=%s", prefix, status);
    return service_notify(message);
}

int64_t service_watchdog_ms() {
    return ping_every_ms;
}

int64_t service_watchdog(int64_t now_ms) {
    if (ping_every_ms == 0) {
        return 0;
    }
    if (now_ms >= next_ping_ms) {
        next_ping_ms = now_ms + ping_every_ms;
        service_notify("WATCHDOG=1");
    }
    return next_ping_ms;
}
