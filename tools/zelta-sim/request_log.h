// zelta-sim: the request log, one line per received byte:
//
//   <seconds>.<nanoseconds> 0x<byte> <meaning> [queued ]<action>[ value=<count>]
//
// The time is CLOCK_MONOTONIC when the byte was read. The meaning is
// "version", "read channel=C resolution=R type=T" (C from 1 to 8: the request
// bits 7-5 plus 1) or "unknown"; the action is one of receive_byte's
// (answered, a fault name, ignored, ignored-in-reset, ignored-busy); "queued"
// marks a request taken while the unit was busy, to be answered in turn;
// value is the reading's count, clamped, when one was drawn. Each line is
// written with a single write, so a reader never sees half of it.
#pragma once

#include <cstddef>
#include <string>

#include "unit.h"

constexpr std::size_t log_line_size = 160; // longest line plus its terminator, with room to spare

// Writes the line with its newline into buffer; returns its length.
std::size_t format_log_line(char *buffer, std::size_t size, long long now_ns, unsigned char byte,
                            const byte_outcome &outcome);

// -1 when the file cannot be opened; an existing log is truncated.
int open_request_log(const std::string &path);
void log_request(int fd, long long now_ns, unsigned char byte, const byte_outcome &outcome);
