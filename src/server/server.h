// Query server: a UDP socket that answers short text requests about the
// channel table, the latest values and the daemon's health.
//
// open_socket binds port (its low 16 bits) on every local IPv4 address, or
// on listen_address alone when --listen gave one (an IPv4 or IPv6 literal),
// non-blocking, prints "server ready\n" and sets server_opened. When no
// socket can be created ("get socket failed\n"), or listen_address is no
// address, or the socket cannot be bound (an address not of this host, a
// port in use) or made non-blocking ("zeltad: Unable to open UDP port %d\n"
// with the port bound), it prints why on standard output, the reason on
// standard error, and ends the process with status 4. Replies go to each
// sender's address, IPv4 or IPv6 as the socket is.
// poll_socket serves at most one waiting datagram and never blocks; it does
// nothing while server_opened is 0. A datagram is taken up to
// request_area_size bytes (the rest is dropped) and read up to its first zero
// byte.
// answer_request is the pure part: it writes the reply to request (a
// zero-terminated text) into reply, zero-terminated, and returns its length;
// it returns 0 when the request gets no reply, when the reply would be empty
// (no active channel) or when it would not fit in reply_size bytes. now_ms,
// the time of the request on CLOCK_MONOTONIC, is read by the status reply
// alone: name=value lines from the health record, ages and the uptime in ms,
// then the settings (key, resolution, filter factor, device path).
// None of them allocates; answer_request and poll_socket change no
// process-wide variable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelta/shared_block.h"

constexpr int request_area_size = 200; // received bytes kept of one datagram

constexpr int text_length(const char *text) {
    int length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// The device path in the status reply: at most status_device_length bytes.
// A longer path is sent as "..." and its last status_device_length - 3 bytes
// (the end of a /dev/serial/by-id name is the part that tells adapters
// apart); a control byte in it (a line feed would start a line of its own)
// is sent as '?'.
constexpr int status_device_length = 255;

// The status reply at its longest: each counter at 20 digits (2^64 - 1), the
// uptime and each age at 19 (2^63 - 1), the pid, key, resolution and factor
// as ints at 11 ("-2147483648"), the device path at its bound.
constexpr int counter_digits = 20;
constexpr int age_digits = 19;
constexpr int int_digits = 11;
constexpr int longest_status_reply =
    text_length("state=unplugged\n") + text_length("pid=\n") + int_digits +
    text_length("uptime_ms=\n") + age_digits +
    text_length("scans=\ngood=\nfailed=\nrecoveries=\nreopens=\n") + 5 * counter_digits +
    text_length("age_ms=\n") + ZELTA_CHANNELS * age_digits + (ZELTA_CHANNELS - 1) + // and the commas
    text_length("late=\n") + counter_digits +
    text_length("key=\nresolution=\nfilter=\n") + 3 * int_digits +
    text_length("device=\n") + status_device_length;
// The status reply is the longest; every other reply fits in 200 bytes.
constexpr int reply_area_size = longest_status_reply + 1;
static_assert(reply_area_size > 200);

void open_socket();
void poll_socket();
int answer_request(const char *request, char *reply, size_t reply_size, int64_t now_ms);
