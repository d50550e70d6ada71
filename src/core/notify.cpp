#include "core/notify.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <systemd/sd-daemon.h>

namespace {

constexpr int message_size = status_text_size + 32; // "READY=1\nSTATUS=" and the text
constexpr char library_name[] = "libsystemd.so.0";

decltype(&sd_notify) notify_call = nullptr; // set once libsystemd is loaded
int64_t watchdog_ping_ms = 0;               // 0: no watchdog; else the interval between pings
int64_t last_ping_ms = 0;

void send(const char *message) {
    if (notify_call != nullptr) {
        notify_call(0, message);
    }
}

bool load_library() {
    void *library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    void *notify_symbol = library == nullptr ? nullptr : dlsym(library, "sd_notify");
    void *watchdog_symbol = library == nullptr ? nullptr : dlsym(library, "sd_watchdog_enabled");
    if (notify_symbol == nullptr || watchdog_symbol == nullptr) {
        std::fprintf(stderr, "zeltad: NOTIFY_SOCKET is set, but %s: %s; systemd is not told\n",
                     library_name, dlerror());
        return false;
    }
    notify_call = reinterpret_cast<decltype(&sd_notify)>(notify_symbol);
    uint64_t watchdog_us = 0;
    if (reinterpret_cast<decltype(&sd_watchdog_enabled)>(watchdog_symbol)(0, &watchdog_us) > 0) {
        // Half the interval, as systemd recommends: a late ping still arrives in time.
        watchdog_ping_ms = static_cast<int64_t>(watchdog_us / 2000);
        if (watchdog_ping_ms < 1) {
            watchdog_ping_ms = 1;
        }
    }
    return true;
}

void send_with_status(const char *prefix, const char *status) {
    char message[message_size];
    const int length = std::snprintf(message, sizeof message, "%sSTATUS=%s", prefix, status);
    if (length > 0 && length < message_size) {
        send(message);
    }
}

} // namespace

void notify_connect() {
    if (std::getenv("NOTIFY_SOCKET") != nullptr) {
        load_library();
    }
}

void notify_ready(const char *status, int64_t now_ms) {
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
