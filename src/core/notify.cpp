#include "core/notify.h"

#include <cstdio>
#include <cstdlib>

#include "core/service_notify.h"

void notify_connect() {
    if (service_notify_open() == notify_setup::unusable) {
        std::fprintf(
            stderr,
            "zeltad: NOTIFY_SOCKET=%s is no socket zeltad can send to; systemd is not told\n",
            std::getenv("NOTIFY_SOCKET"));
    }
}

void notify_ready(const char *status, int64_t now_ms) {
    service_notify_status("READY=1\n", status);
    service_watchdog(now_ms);
}

void notify_status(const char *status) {
    service_notify_status("", status);
}

void notify_stopping() {
    service_notify("STOPPING=1");
}

void notify_alive(int64_t now_ms) {
    service_watchdog(now_ms);
}
