// Service notification to systemd through sd_notify, when zelta-mqtt runs
// under it (NOTIFY_SOCKET set); without it every call does nothing.
//
// notify_ready once the bridge is set up ("READY=1"); notify_status with a
// line for `systemctl status` ("STATUS=..."), sent only when it changes;
// notify_stopping when the stop begins ("STOPPING=1"); notify_watchdog from
// the loop ("WATCHDOG=1"), at most every half of the interval systemd asked
// for, and not at all when it asked for none. Nothing here prints or blocks.
#pragma once

#include <cstdint>
#include <string>

struct service_notifier {
    bool watchdog = false;
    int64_t watchdog_every_ms = 0;
    int64_t next_watchdog_ms = 0;
    std::string status;
};

void start_notifier(service_notifier &n);
void notify_ready();
void notify_status(service_notifier &n, const std::string &status);
void notify_stopping();
void notify_watchdog(service_notifier &n, int64_t now_ms);
