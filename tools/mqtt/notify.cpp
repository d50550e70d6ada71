#include "notify.h"

#include <systemd/sd-daemon.h>

void start_notifier(service_notifier &n) {
    uint64_t interval_us = 0;
    n.watchdog = sd_watchdog_enabled(0, &interval_us) > 0 && interval_us > 0;
    // Twice per interval, as systemd recommends.
    n.watchdog_every_ms = static_cast<int64_t>(interval_us / 2000);
}

void notify_ready() {
    sd_notify(0, "READY=1");
}

void notify_status(service_notifier &n, const std::string &status) {
    if (status == n.status) {
        return;
    }
    n.status = status;
    sd_notify(0, ("STATUS=" + status).c_str());
}

void notify_stopping() {
    sd_notify(0, "STOPPING=1");
}

void notify_watchdog(service_notifier &n, int64_t now_ms) {
    if (!n.watchdog || now_ms < n.next_watchdog_ms) {
        return;
    }
    n.next_watchdog_ms = now_ms + n.watchdog_every_ms;
    sd_notify(0, "WATCHDOG=1");
}
