// zeltad's messages to systemd, when it runs under a manager that listens
// (NOTIFY_SOCKET is set); without it every call returns at once and nothing
// is sent. They go through the one sender of core/service_notify.h.
//
// notify_connect, called once at start-up, opens the way to the manager and
// learns whether it asked for a watchdog (WATCHDOG_USEC); a NOTIFY_SOCKET
// that names no usable socket is said on standard error, and nothing is sent.
// notify_ready, called once when the daemon is ready, sends "READY=1" with
// "STATUS=" and status, and the first watchdog ping. notify_status sends
// "STATUS=" and status; notify_stopping "STOPPING=1". notify_alive sends
// "WATCHDOG=1" when a watchdog was asked for and half of its interval, less
// the longest time the loop can go without calling it (a failed reading and
// its one more time-out, or a version probe and its retry), has passed since
// the last one (now_ms on CLOCK_MONOTONIC): so two pings are at most half of
// WatchdogSec apart. The scan loop calls it after every reading, every step
// of a recovery and every scan. Each message is one datagram to the
// manager; only notify_connect prints, and nothing allocates.
#pragma once

#include <cstdint>

constexpr int status_text_size = 64; // room for any status text and its terminator

void notify_connect();
void notify_ready(const char *status, int64_t now_ms);
void notify_status(const char *status);
void notify_stopping();
void notify_alive(int64_t now_ms);
