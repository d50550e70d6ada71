/*
 * Passes the bridge's state to systemd through the core sender, and remembers the last status line
 * so that the loop can offer it on every pass.
 */
#include "notify.h"

#include <cstdio>
#include <cstdlib>

#include "core/service_notify.h"

void start_notifier(service_notifier &n) {
    n.status.clear();
    if (service_notify_open() == notify_setup::unusable) {
        std::fprintf(stderr,
                     "zelta-mqtt: NOTIFY_SOCKET=%s is no socket to send to; systemd is not told\n",
                     std::getenv("NOTIFY_SOCKET"));
    }
}

void notify_ready(service_notifier &n, const std::string &status) {
    // Stored here too, so that a following notify_status with the same text sends nothing.
    n.status = status;
    service_notify_status("READY=1\n", status.c_str());
}

void notify_status(service_notifier &n, const std::string &status) {
    if (status == n.status) {
        return;
    }
    n.status = status;
    service_notify_status("", status.c_str());
}

void notify_stopping() {
    service_notify("STOPPING=1");
}

void notify_watchdog(int64_t now_ms) {
    service_watchdog(now_ms);
}
