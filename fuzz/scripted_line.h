// A scripted serial line and clock in virtual time, linked in place of
// line_io.cpp and the query server's poll_socket. The nth command byte
// written is answered by the nth scripted reply, whose bytes all reach the
// input queue a whole number of 10 ms steps after the write. Only
// line_sleep_us moves the clock.
#pragma once

#include <cstdint>

namespace script {

constexpr int max_replies = 2;      // a version probe makes at most two attempts
constexpr int max_reply_length = 8; // bytes of one scripted reply
constexpr int max_stale = 4;        // bytes waiting before the first transaction

struct counters {
    int flushes = 0;
    int writes = 0;
    int last_byte = -1;          // the last command byte written
    int polls = 0;
    long slept_us = 0;
    bool write_before_flush = false; // a command byte went out without a flush first
};

extern counters seen;

void reset();
// The reply to the nth write (0 for the first), arriving steps * 10 ms after it.
void set_reply(int n, const uint8_t *bytes, int length, int steps);
// Bytes already in the input queue when the first transaction starts.
void put_stale(int length);

} // namespace script
