// zelta-mqtt's messages to systemd, through zeltad's own sender
// (core/service_notify.h), when it runs under a manager that listens
// (NOTIFY_SOCKET set); without it every call does nothing.
//
// start_notifier opens the way at start-up; a NOTIFY_SOCKET that names no
// usable socket is said on standard error. notify_ready once the bridge is
// set up ("READY=1" with "STATUS=" and status); notify_status with a line
// for `systemctl status` ("STATUS=..."), sent only when it changes;
// notify_stopping when the stop begins ("STOPPING=1"); notify_watchdog from
// the loop ("WATCHDOG=1"), every half of the interval systemd asked for, and
// not at all when it asked for none. Nothing here blocks.
#pragma once

#include <cstdint>
#include <string>

struct service_notifier {
    std::string status; // the last one sent
};

void start_notifier(service_notifier &n);
void notify_ready(service_notifier &n, const std::string &status);
void notify_status(service_notifier &n, const std::string &status);
void notify_stopping();
void notify_watchdog(int64_t now_ms);
