#include "core/notify.h"

#include <cstdio>
#include <cstdlib>

#include "core/globals.h"
#include "core/service_notify.h"
#include "device/device.h"

namespace {

// The loop calls notify_alive after every reading and every step of a
// recovery; the longest stretch between two calls is a failed reading with
// its one more time-out, or a version probe with its retry, and the queries
// served meanwhile. Pinging that much before half the interval is up keeps
// two pings at most half of WatchdogSec apart.
constexpr int64_t quiet_margin_ms = 200; // queries served and the process's scheduling
constexpr int64_t version_with_retry_ms =
    2 * version_timeout_ms + static_cast<int64_t>(version_retry_us / 1000);

int64_t longest_quiet_ms() {
    const int64_t reading_ms = 2 * static_cast<int64_t>(conversion_ms);
    return (reading_ms > version_with_retry_ms ? reading_ms : version_with_retry_ms) +
           quiet_margin_ms;
}

int64_t pinged_ms = -1;   // when the last ping went, on CLOCK_MONOTONIC
int64_t sender_ms = 0;    // the time the sender was given for it

// The sender pings when its interval has passed since the time it was last
// given: handing it sender_ms plus one interval makes it ping now.
void ping(int64_t now_ms) {
    sender_ms = pinged_ms < 0 ? now_ms : sender_ms + service_watchdog_ms();
    service_watchdog(sender_ms);
    pinged_ms = now_ms;
}

} // namespace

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
    if (service_watchdog_ms() > 0) {
        ping(now_ms);
    }
}

void notify_status(const char *status) {
    service_notify_status("", status);
}

void notify_stopping() {
    service_notify("STOPPING=1");
}

void notify_alive(int64_t now_ms) {
    const int64_t every_ms = service_watchdog_ms();
    if (every_ms == 0) {
        return;
    }
    if (pinged_ms < 0 || now_ms - pinged_ms >= every_ms - longest_quiet_ms()) {
        ping(now_ms);
    }
}
