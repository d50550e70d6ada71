// Service notification to systemd through sd_notify, when zeltad runs under
// a manager that listens (NOTIFY_SOCKET is set); without it every call
// returns at once and nothing is sent.
//
// notify_connect, called once at start-up, looks for the manager: only when
// NOTIFY_SOCKET is set does it load libsystemd (so a daemon outside systemd
// maps none of it and its libraries), and it learns whether systemd asked
// for a watchdog (WATCHDOG_USEC). A library that cannot be loaded is said on
// standard error, and nothing is sent. notify_ready, called once when the
// daemon is ready, sends "READY=1" with "STATUS=" and status. notify_status sends "STATUS=" and status; notify_stopping
// "STOPPING=1". notify_alive sends "WATCHDOG=1" when a watchdog was asked for
// and half of its interval has passed since the last one (now_ms on
// CLOCK_MONOTONIC); the scan loop calls it after every reading and scan.
// Each message is one datagram to the manager; only notify_connect prints or
// allocates.
#pragma once

#include <cstdint>

constexpr int status_text_size = 64; // room for any status text and its terminator

void notify_connect();
void notify_ready(const char *status, int64_t now_ms);
void notify_status(const char *status);
void notify_stopping();
void notify_alive(int64_t now_ms);
