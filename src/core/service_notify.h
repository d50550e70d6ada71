// The service manager's notification socket (systemd's sd_notify protocol),
// written here so that nothing links or loads libsystemd. One small library,
// zelta_service_notify, kept under src/core because zeltad starts with it and
// shared with zelta-exporter and zelta-mqtt: it needs only libc.
//
// The protocol: each message is one datagram of "NAME=value" lines on the
// Unix datagram socket named by NOTIFY_SOCKET, an absolute path, or an
// abstract name when it starts with '@' (sent with a leading NUL).
//
// service_notify_open, called once at start-up, reads NOTIFY_SOCKET,
// WATCHDOG_USEC and WATCHDOG_PID and opens the sending socket. It returns
// notify_absent when NOTIFY_SOCKET is unset or empty (every later call then
// does nothing), notify_opened, or notify_unusable when the name is neither
// absolute nor abstract, is too long for a socket address, or no socket can
// be had; it prints nothing, the caller says it. Called again, it closes the
// earlier socket and reads the environment afresh.
//
// service_notify sends one message and service_notify_status sends prefix
// followed by "STATUS=" and status ("READY=1\n" and "ok" give
// "READY=1\nSTATUS=ok"), truncated to max_notify_message bytes. Both return
// true when the datagram was sent; false when there is no socket, or when
// the manager's socket has gone: the caller goes on, nothing is retried.
//
// service_watchdog_ms is the time between two watchdog pings: half of
// WATCHDOG_USEC (so that a ping a little late still comes in time), at least
// min_watchdog_ping_ms; 0 when no watchdog was asked for, WATCHDOG_USEC is
// not a number above 0, or WATCHDOG_PID names another process.
// service_watchdog sends "WATCHDOG=1" when that time has passed since its
// last ping (now_ms on CLOCK_MONOTONIC; the first call pings) and returns
// when the next ping is due, 0 when there is no watchdog.
//
// Nothing here allocates, blocks (the socket is non-blocking) or prints.
#pragma once

#include <cstdint>

constexpr int max_notify_message = 256;     // bytes of one datagram, status included
constexpr int64_t min_watchdog_ping_ms = 1; // however short WATCHDOG_USEC is

enum class notify_setup { absent, opened, unusable };

notify_setup service_notify_open();
bool service_notify(const char *message);
bool service_notify_status(const char *prefix, const char *status);
int64_t service_watchdog_ms();
int64_t service_watchdog(int64_t now_ms);
