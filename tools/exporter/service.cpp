#include "service.h"

#include <csignal>
#include <cstring>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

void notify_ready(const std::string &status) {
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void notify_watchdog() {
    sd_notify(0, "WATCHDOG=1");
}

void notify_stopping() {
    sd_notify(0, "STOPPING=1");
}

int64_t watchdog_interval_ms() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) {
        return 0;
    }
    const auto half_ms = static_cast<int64_t>(usec / 2000);
    return half_ms > 0 ? half_ms : 1;
}

int catch_stop_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) {
        return -1;
    }
    return signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
}

std::string take_stop_signal(int signal_fd) {
    signalfd_siginfo info{};
    if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        return "a signal";
    }
    const char *name = sigabbrev_np(static_cast<int>(info.ssi_signo));
    return name != nullptr ? std::string("SIG") + name : "a signal";
}
