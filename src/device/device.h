// Device link: the serial line to the zelta unit, one timed request/reply
// transaction, and the unit's two queries.
//
// open_unit returns the open descriptor, locked for this process alone, or a
// negative value: unit_open_failed when open fails (errno tells why),
// unit_held when another process holds the line's lock, unit_not_a_device
// when the path names no character device (a regular file, a FIFO: nothing
// is written to it). open never waits for a carrier. line_hung_up tells
// whether fd is gone (negative, or the device hung up: an unplugged
// adapter); it does not wait. line_left_path tells whether path no longer
// names the device open on fd: the path is gone, or now resolves to another
// device (st_rdev: a stable link moved on to a replugged adapter, a reused
// pty number). reset_unit takes the unit through its modem-line reset on
// serial_fd (about 700 ms, serving no queries). close_unit makes RTS
// inactive, closes fd and returns close's result (0 or -1).
//
// command sends one byte and waits for expected_length reply bytes; it
// returns expected_length for a complete reply, more when surplus bytes wait
// (nothing read), fewer when a partial reply was read, and 0 or -1 when
// nothing came. Its wait is made of 10 ms steps on deadlines counted from the
// write, the last one ending at timeout_ms itself; the queue is checked at
// the end of each step. In each step one query datagram, at most, is served
// the moment it arrives. late_bytes_flushed tells how many bytes the latest
// command's flush discarded that had come after the command before it ended
// (a late reply, the late rest of one; a surplus that command reported is
// not counted); reply_completed_ms, for a command that read a reply, at
// which check the reply was complete, in ms after the write (the check's
// deadline). serve_queries_for spends timeout_ms in the same
// steps without touching the line. set_minimum_timer_slack makes the
// process's sleeps end as close to their deadlines as the kernel can.
// get_version returns 10 for a unit that answered its probe (one retry after
// a second), else 0. get_reading returns reading_good and stores the signed
// count for a good reading of channel; reading_failed, out_value untouched,
// when no good reply came (after one more time-out when none of the
// expected length came, so that a late reply lands before the next
// transaction's flush), when more bytes than a reply came while one was
// owed, or when the rest of an owed reply heads this one; reading_withheld,
// out_value untouched, for a reply that is certainly not this request's
// own: the unit still owed an earlier request its reply and this one came
// sooner than any reply the unit has given to a request of its own (bytes
// that are no reading, without a sign byte, fail all the same). A
// request owes its reply while nothing of it came; the owed reply discarded
// whole at a flush, or a good version probe, clears the debt.
// late_reply_bytes tells how many bytes of an owed reply the latest
// reading's flush discarded or found with its own (bytes that come after a
// reply was read are its surplus: not counted). A late reply seen:
// late_reply_bytes above 0, or reading_withheld. judge_replies_afresh forgets the debt
// and the unit's fastest reply (another unit may be on a reopened line).
//
// With trace_transactions set, command ends by calling trace_transaction,
// which logs one line: "zeltad: trace 76: 2b 12 34 after 10.042 ms: reply"
// (the command byte, the bytes read in hex, the time from the write to the
// end of the wait, and reply, partial, surplus or none).
//
// Apart from that line, none of them prints; none allocates; only the waits
// above block.
#pragma once

#include <cstddef>
#include <cstdint>

// Line settings.
constexpr int unit_line_flags = 0x1102; // O_RDWR | O_NOCTTY | O_DSYNC; O_NONBLOCK is added to them

// Results of open_unit other than a descriptor.
constexpr int unit_open_failed = -1;
constexpr int unit_held = -2;
constexpr int unit_not_a_device = -3;

// Modem-line reset.
constexpr unsigned reset_low_us = 500000;   // both lines inactive
constexpr unsigned reset_settle_us = 200000; // RTS active before the first request

// Transaction timing. A wait's deadlines are counted from the moment its
// command byte was written, on CLOCK_MONOTONIC.
constexpr int step_ms = 10;             // one wait step
constexpr unsigned step_us = 10000;
constexpr int us_per_ms = 1000;
constexpr int initial_wait_quarters = 3; // server closed: 3/4 of (timeout - 1 step) slept at once
constexpr unsigned long minimum_timer_slack_ns = 1; // 0 would restore the default (50 us)

// Unit protocol.
constexpr int version_command = 0x01;
constexpr int version_reply_length = 2;
constexpr unsigned char version_reply_id = 16; // first reply byte
constexpr int expected_version = 10;           // second reply byte
constexpr int version_timeout_ms = 50;
constexpr unsigned version_retry_s = 1;        // pause before the one retry
constexpr unsigned version_retry_us = version_retry_s * 1000000;
constexpr int reading_reply_length = 3;        // sign, magnitude high, low
constexpr unsigned char sign_plus = '+';
constexpr unsigned char sign_minus = '-';
constexpr char signed_type = 'S';              // type letter that sets bit 0 of a request
constexpr int channel_field = 32;              // channel number in bits 7 to 5 of a request
constexpr int resolution_field = 2;            // resolution - 1 in bits 4 to 1

// The settings of the line that open_unit and reset_unit make.
enum class line_setting { raw_9600, non_blocking, dtr_inactive, rts_inactive, rts_active, low_latency };
constexpr int line_setting_count = 6;

struct setting_failure {
    const char *call = nullptr; // the request that failed: "tcsetattr", "TIOCSSERIAL", ...
    int error = 0;              // its errno; 0 while the setting has not failed
    bool reported = false;
};

struct line_setup_record {
    setting_failure failures[line_setting_count];
};

extern line_setup_record line_setup;

int open_unit(const char *path);
void restore_line_settings(int fd);
int next_line_setup_report(const char *path, char *out, size_t size);
void reset_unit();
int close_unit(int fd);
bool line_hung_up(int fd);
bool line_left_path(int fd, const char *path);

// Results of get_reading.
constexpr int reading_failed = 0;
constexpr int reading_good = 1;
constexpr int reading_withheld = 2;

constexpr int max_trace_reply = 8; // reply bytes a trace line shows, at most

void trace_transaction(unsigned char command_byte, const unsigned char *reply, int expected_length,
                       int result, int64_t elapsed_us);
int command(unsigned char *buffer, int expected_length, int command_byte, int timeout_ms);
int late_bytes_flushed();
int reply_completed_ms();
void serve_queries_for(int timeout_ms);
void set_minimum_timer_slack();
int reading_command(int channel);
int get_version();
int get_reading(int *out_value, int channel);
int late_reply_bytes();
void judge_replies_afresh();
