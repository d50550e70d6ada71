// zelta-sim: the simulated unit, without any I/O.
//
// receive_byte decides what the unit does with one byte received at now_ns:
// it decodes the request, draws the channel's value, applies the fault rule
// and schedules the reply. take_due_byte then hands out the reply bytes one at
// a time when they are due; the caller writes them. Times are CLOCK_MONOTONIC
// nanoseconds, always passed in, so every timing rule can be tested without a
// clock.
//
// Timing: a version reply starts at once; a reading reply starts after the
// conversion time. Each byte is followed by one character time (9600 baud)
// before the next; with timing.instant there is no conversion time and no
// pause. Until its last reply byte has gone out the unit is busy and ignores
// what it receives. A late reply starts timing.late_margin_ms after the
// daemon's time-out. A surplus reply goes out in one piece: paced, a check of
// the daemon could fall between its last two bytes and find exactly the
// length it expects, and the fault would not show.
#pragma once

#include <array>
#include <cstdint>

#include "faults.h"
#include "protocol.h"
#include "signals.h"

struct timing_model {
    bool instant = false;        // no conversion time and no pacing
    int conversion_percent = 50; // conversion time, percent of the nominal time
    int late_margin_ms = 50;     // a late reply starts this long after the daemon's time-out
};

struct unit_counters {
    long long requests = 0; // bytes received
    long long versions = 0; // version probes handled
    long long readings = 0; // conversion requests handled
    long long unknown = 0;  // bytes that are no request
    long long ignored = 0;  // requests ignored in reset or while busy
    long long replies = 0;  // replies sent, spoiled or not (silence is none)
    long long faults = 0;   // requests spoiled by a fault
};

struct reply_schedule {
    reply bytes;
    int sent = 0;              // bytes of it already handed out
    long long next_ns = 0;     // when the next byte is due
    bool in_one_piece = false; // all bytes at once, without pacing
};

struct sim_unit {
    std::array<signal_spec, sim_channels> signals;
    std::array<signal_state, sim_channels> states;
    std::uint64_t seed = 1;
    bool scaled = false; // signals are at 16-bit full scale
    timing_model timing;
    fault_rule rule;
    bool rts_active = true;
    long long start_ns = 0; // time 0 of the time-based signals
    reply_schedule out;
    unit_counters counters;
};

struct byte_outcome {
    request req;
    // "answered", the name of the fault that spoiled the reply, "ignored"
    // (unknown byte), "ignored-in-reset" or "ignored-busy".
    const char *action = "ignored";
    bool has_value = false; // a value was drawn for a reading
    int value = 0;          // that value, clamped to the request's resolution
};

sim_unit make_unit(const std::array<signal_spec, sim_channels> &signals, std::uint64_t seed,
                   long long start_ns);
void set_channel_signal(sim_unit &unit, int channel, const signal_spec &signal);

byte_outcome receive_byte(sim_unit &unit, unsigned char byte, long long now_ns);
bool take_due_byte(sim_unit &unit, long long now_ns, unsigned char &byte);
// When the next reply byte is due, or -1 when none waits.
long long next_byte_ns(const sim_unit &unit);
// Forgets the reply in progress (the unit was reset or unplugged).
void drop_reply(sim_unit &unit);
bool unit_busy(const sim_unit &unit);

long long conversion_ns(const timing_model &timing, int resolution);
long long character_time_ns(const timing_model &timing);
// From the request's arrival to its reply's first byte.
long long reply_delay_ns(const timing_model &timing, const request &req, fault_kind fault);
