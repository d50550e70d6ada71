// The exporter as a systemd service, through libsystemd's sd_notify: each
// call sends its message when NOTIFY_SOCKET is set and does nothing
// otherwise. watchdog_interval_ms is half the WATCHDOG_USEC that systemd set
// for this process, or 0 when it asked for no watchdog.
#pragma once

#include <cstdint>
#include <string>

void notify_ready(const std::string &status);
void notify_watchdog();
void notify_stopping();
int64_t watchdog_interval_ms();
