// The exporter as a systemd service, through libsystemd's sd_notify: each
// call sends its message when NOTIFY_SOCKET is set and does nothing
// otherwise. watchdog_interval_ms is half the WATCHDOG_USEC that systemd set
// for this process, or 0 when it asked for no watchdog.
//
// catch_stop_signals blocks SIGTERM, SIGINT and SIGHUP and returns a
// signalfd that becomes readable when one arrives (-1 on failure); SIGPIPE is
// ignored, so a client that goes away mid-answer ends only its connection.
#pragma once

#include <cstdint>
#include <string>

void notify_ready(const std::string &status);
void notify_watchdog();
void notify_stopping();
int64_t watchdog_interval_ms();

int catch_stop_signals();
// The name of the signal that arrived ("SIGTERM"), after the descriptor was readable.
std::string take_stop_signal(int signal_fd);
