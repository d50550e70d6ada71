#include "core/notify.h"

#include <cstdio>
#include <cstdlib>
#include <systemd/sd-daemon.h>

namespace {

constexpr int message_size = status_text_size + 32; // "READY=1\nSTATUS=" and the text

bool listening = false;       // NOTIFY_SOCKET was set at start-up
int64_t watchdog_ping_ms = 0; // 0: no watchdog; else the interval between pings
int64_t last_ping_ms = 0;

void send(const char *message) {
    if (listening) {
        sd_notify(0, message);
    }
}

void send_with_status(const char *prefix, const char *status) {
    char message[message_size];
    const int length = std::snprintf(message, sizeof message, "%sSTATUS=%s", prefix, status);
    if (length > 0 && length < message_size) {
        send(message);
    }
}

} // namespace

void notify_ready(const char *status, int64_t now_ms) {
    listening = std::getenv("NOTIFY_SOCKET") != nullptr;
    uint64_t watchdog_us = 0;
    if (listening && sd_watchdog_enabled(0, &watchdog_us) > 0) {
        // Half the interval, as systemd recommends: a late ping still arrives in time.
        watchdog_ping_ms = static_cast<int64_t>(watchdog_us / 2000);
        if (watchdog_ping_ms < 1) {
            watchdog_ping_ms = 1;
        }
    }
    last_ping_ms = now_ms;
    send_with_status("READY=1\n", status);
}

void notify_status(const char *status) {
    send_with_status("", status);
}

void notify_stopping() {
    send("STOPPING=1");
}

void notify_alive(int64_t now_ms) {
    if (watchdog_ping_ms == 0 || now_ms - last_ping_ms < watchdog_ping_ms) {
        return;
    }
    last_ping_ms = now_ms;
    send("WATCHDOG=1");
}
