#include "service.h"

#include <systemd/sd-daemon.h>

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
