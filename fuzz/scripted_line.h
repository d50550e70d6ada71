// A scripted serial line, query socket and clock in virtual time, linked in
// place of line_io.cpp and the query server's poll_socket. The nth command
// byte written is answered by the nth scripted reply, whose bytes all reach
// the input queue a scripted number of milliseconds after the write. Query
// datagrams are either never there or always waiting (a flood). Only the
// sleeps and the wait for a query move the clock.
#pragma once

#include <cstdint>

namespace script {

constexpr int max_replies = 2;      // a version probe makes at most two attempts
constexpr int max_reply_length = 8; // bytes of one scripted reply
constexpr int max_stale = 4;        // bytes waiting before the first transaction
constexpr int max_checks = 256;     // checks recorded, more than two transactions make

struct counters {
    int flushes = 0;
    int writes = 0;
    int last_byte = -1; // the last command byte written
    int awaits = 0;     // waits for a query
    int polls = 0;
    bool write_before_flush = false; // a command byte went out without a flush first
    long last_write_us = 0;
    int checks = 0;
    int check_writes[max_checks]; // which write (0 for the first) each check followed
    long check_after_write_us[max_checks];
};

extern counters seen;
extern long now_us;

// Back to time 0; flood says whether a query datagram is always waiting.
void reset(bool flood);
// The reply to the nth write (0 for the first), arriving after_ms after it.
void set_reply(int n, const uint8_t *bytes, int length, int after_ms);
// Bytes already in the input queue when the first transaction starts.
void put_stale(int length);

} // namespace script
