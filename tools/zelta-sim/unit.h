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
// conversion time (a percentage of the nominal time, or timing.conversion_ms
// when set), or after its channel's own delay when timing.delay_ms sets one.
// Each byte is followed by one character time (9600 baud) before the next;
// with timing.instant there is no conversion time and no pause (a channel's
// own delay still holds). A late reply starts timing.late_margin_ms after the
// daemon's time-out. A surplus reply goes out in one piece: paced, a check of
// the daemon could fall between its last two bytes and find exactly the
// length it expects, and the fault would not show.
//
// Until its last reply byte has gone out the unit is busy. A busy unit
// ignores what it receives, unless timing.queue is set: then it never
// cancels nor drops a request but answers each in turn. A queued request
// has its value drawn, its fault applied and its delay counted when it
// arrives; its reply starts when that delay is over, but never before the
// reply ahead of it has ended (one character time after its last byte was
// handed out). At most queue_limit requests wait; more are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "faults.h"
#include "protocol.h"
#include "signals.h"

constexpr int no_delay = -1;            // a timing_model time that is not set
constexpr int max_delay_ms = 60000;     // longest conversion time or delay accepted
constexpr std::size_t queue_limit = 16; // requests that may wait behind a busy unit

constexpr std::array<int, sim_channels> no_channel_delays() {
    std::array<int, sim_channels> delays{};
    delays.fill(no_delay);
    return delays;
}

struct timing_model {
    bool instant = false;         // no conversion time and no pacing
    int conversion_percent = 50;  // conversion time, percent of the nominal time
    int conversion_ms = no_delay; // when set: the conversion time at every resolution
    std::array<int, sim_channels> delay_ms = no_channel_delays(); // per channel; no_delay: none
    int late_margin_ms = 50; // a late reply starts this long after the daemon's time-out
    bool queue = false;      // a busy unit queues requests instead of ignoring them
};

struct unit_counters {
    long long queued = 0;   // requests queued behind a busy unit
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

// A reply waiting for the one ahead of it to go out.
struct queued_reply {
    reply bytes;
    long long due_ns = 0; // its request's arrival plus its delay
    bool in_one_piece = false;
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
    std::array<queued_reply, queue_limit> waiting{}; // oldest first
    std::size_t waiting_count = 0;
    unit_counters counters;
};

struct byte_outcome {
    request req;
    // "answered", the name of the fault that spoiled the reply, "ignored"
    // (unknown byte), "ignored-in-reset" or "ignored-busy".
    const char *action = "ignored";
    bool queued = false;    // taken while busy, to be answered in turn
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
// Forgets the reply in progress and every queued one (the unit was reset or
// unplugged).
void drop_reply(sim_unit &unit);
// A reply is in progress or waiting.
bool unit_busy(const sim_unit &unit);

long long conversion_ns(const timing_model &timing, int resolution);
long long character_time_ns(const timing_model &timing);
// From the request's arrival to its reply's first byte.
long long reply_delay_ns(const timing_model &timing, const request &req, fault_kind fault);
