// Device link: the serial line to the zelta unit, one timed request/reply
// transaction, and the unit's two queries.
//
// open_unit returns the open descriptor, or a negative value when the device
// cannot be opened. reset_unit takes the unit through its modem-line reset on
// serial_fd (about 700 ms, serving no queries). close_unit makes RTS inactive,
// closes fd and returns close's result (0 or -1).
//
// command sends one byte and waits for expected_length reply bytes, in 10 ms
// steps that each begin with poll_socket; it returns expected_length for a
// complete reply, more when surplus bytes wait (nothing read), fewer when a
// partial reply was read, and 0 or -1 when nothing came.
// get_version returns 10 for a unit that answered its probe (one retry after
// a second), else 0. get_reading returns 1 and stores the signed count for a
// good reading of channel, else 0 with out_value untouched.
//
// None of them prints or allocates; only the waits above block.
#pragma once

#include <cstdint>

// Line settings.
constexpr int unit_open_flags = 0x1102; // O_RDWR | O_NOCTTY | O_DSYNC

// Modem-line reset.
constexpr unsigned reset_low_us = 500000;   // both lines inactive
constexpr unsigned reset_settle_us = 200000; // RTS active before the first request

// Transaction timing.
constexpr int step_ms = 10;             // one wait step
constexpr unsigned step_us = 10000;

// Unit protocol.
constexpr int version_command = 0x01;
constexpr int version_reply_length = 2;
constexpr unsigned char version_reply_id = 16; // first reply byte
constexpr int expected_version = 10;           // second reply byte
constexpr int version_timeout_ms = 50;
constexpr unsigned version_retry_s = 1;        // pause before the one retry
constexpr int reading_reply_length = 3;        // sign, magnitude high, low
constexpr unsigned char sign_plus = '+';
constexpr unsigned char sign_minus = '-';
constexpr char signed_type = 'S';              // type letter that sets bit 0 of a request

int open_unit(const char *path);
void reset_unit();
int close_unit(int fd);

int command(unsigned char *buffer, int expected_length, int command_byte, int timeout_ms);
int reading_command(int channel);
int get_version();
int get_reading(int *out_value, int channel);
