#include "unit.h"

#include "core/options.h"

namespace {

constexpr long long ns_per_ms = 1000000;
constexpr long long ns_per_s = 1000000000;
constexpr int percent = 100;

int draw_value(sim_unit &unit, const request &req, long long now_ns) {
    const auto channel = static_cast<std::size_t>(req.channel);
    const double elapsed_s = static_cast<double>(now_ns - unit.start_ns) / ns_per_s;
    long long value = next_signal_value(unit.signals[channel], unit.states[channel], elapsed_s);
    if (unit.scaled) {
        value /= 1LL << (max_resolution - req.resolution);
    }
    return clamp_count(value, req.resolution);
}

void schedule_reply(sim_unit &unit, const reply &bytes, long long start_ns, bool in_one_piece) {
    unit.out.bytes = bytes;
    unit.out.sent = 0;
    unit.out.next_ns = start_ns;
    unit.out.in_one_piece = in_one_piece;
}

void enqueue_reply(sim_unit &unit, const reply &bytes, long long due_ns, bool in_one_piece) {
    unit.waiting[unit.waiting_count] = queued_reply{bytes, due_ns, in_one_piece};
    ++unit.waiting_count;
}

// The reply in progress has gone out: the oldest waiting one follows when it
// is due, and not before the line is free.
void take_up_next(sim_unit &unit, long long now_ns) {
    if (unit.waiting_count == 0) {
        return;
    }
    const queued_reply next = unit.waiting[0];
    for (std::size_t i = 1; i < unit.waiting_count; ++i) {
        unit.waiting[i - 1] = unit.waiting[i];
    }
    --unit.waiting_count;
    const long long line_free_ns = now_ns + character_time_ns(unit.timing);
    schedule_reply(unit, next.bytes, next.due_ns > line_free_ns ? next.due_ns : line_free_ns,
                   next.in_one_piece);
}

bool reply_in_progress(const sim_unit &unit) {
    return unit.out.sent < unit.out.bytes.length;
}

// Version probe or reading: build the good reply, then let the rule spoil it.
// A queued one waits behind the replies before it.
byte_outcome answer(sim_unit &unit, const request &req, long long now_ns, bool queued) {
    byte_outcome outcome;
    outcome.req = req;
    outcome.action = "answered";
    outcome.queued = queued;
    if (queued) {
        ++unit.counters.queued;
    }
    reply good = encode_version();
    if (req.kind == request_kind::reading) {
        ++unit.counters.readings;
        outcome.has_value = true;
        outcome.value = draw_value(unit, req, now_ns);
        good = encode_reading(outcome.value);
    } else {
        ++unit.counters.versions;
    }
    fault_kind fault = fault_kind::none;
    if (fault_applies(unit.rule, req.kind)) {
        fault = unit.rule.kind;
        use_fault(unit.rule);
        ++unit.counters.faults;
        outcome.action = fault_name(fault);
    }
    const reply sent = spoil_reply(fault, good);
    if (sent.length == 0) {
        return outcome;
    }
    ++unit.counters.replies;
    const long long due_ns = now_ns + reply_delay_ns(unit.timing, req, fault);
    const bool in_one_piece = fault == fault_kind::surplus;
    if (queued) {
        enqueue_reply(unit, sent, due_ns, in_one_piece);
    } else {
        schedule_reply(unit, sent, due_ns, in_one_piece);
    }
    return outcome;
}

} // namespace

sim_unit make_unit(const std::array<signal_spec, sim_channels> &signals, std::uint64_t seed,
                   long long start_ns) {
    sim_unit unit;
    unit.signals = signals;
    unit.seed = seed;
    unit.start_ns = start_ns;
    for (int channel = 0; channel < sim_channels; ++channel) {
        unit.states[static_cast<std::size_t>(channel)] = start_signal(seed, channel);
    }
    return unit;
}

void set_channel_signal(sim_unit &unit, int channel, const signal_spec &signal) {
    const auto index = static_cast<std::size_t>(channel);
    unit.signals[index] = signal;
    unit.states[index] = start_signal(unit.seed, channel);
}

byte_outcome receive_byte(sim_unit &unit, unsigned char byte, long long now_ns) {
    ++unit.counters.requests;
    byte_outcome outcome;
    outcome.req = decode_command(byte);
    if (!unit.rts_active) {
        ++unit.counters.ignored;
        outcome.action = "ignored-in-reset";
        return outcome;
    }
    const bool busy = unit_busy(unit);
    if (busy && (!unit.timing.queue || unit.waiting_count >= queue_limit)) {
        ++unit.counters.ignored;
        outcome.action = "ignored-busy";
        return outcome;
    }
    if (outcome.req.kind == request_kind::unknown) {
        ++unit.counters.unknown;
        outcome.action = "ignored";
        return outcome;
    }
    return answer(unit, outcome.req, now_ns, busy);
}

bool take_due_byte(sim_unit &unit, long long now_ns, unsigned char &byte) {
    reply_schedule &out = unit.out;
    if (out.sent >= out.bytes.length || now_ns < out.next_ns) {
        return false;
    }
    byte = out.bytes.bytes[static_cast<std::size_t>(out.sent)];
    ++out.sent;
    // The next byte is counted from this write, so that a late turn of the
    // loop never squeezes two bytes closer than a character time.
    if (!out.in_one_piece) {
        out.next_ns = now_ns + character_time_ns(unit.timing);
    }
    if (!reply_in_progress(unit)) {
        take_up_next(unit, now_ns);
    }
    return true;
}

long long next_byte_ns(const sim_unit &unit) {
    if (unit.out.sent >= unit.out.bytes.length) {
        return -1;
    }
    return unit.out.next_ns;
}

void drop_reply(sim_unit &unit) {
    unit.out = reply_schedule{};
    unit.waiting_count = 0;
}

bool unit_busy(const sim_unit &unit) {
    return reply_in_progress(unit) || unit.waiting_count > 0;
}

long long conversion_ns(const timing_model &timing, int resolution) {
    if (timing.instant) {
        return 0;
    }
    if (timing.conversion_ms != no_delay) {
        return timing.conversion_ms * ns_per_ms;
    }
    return nominal_conversion_ms(resolution) * ns_per_ms * timing.conversion_percent / percent;
}

long long character_time_ns(const timing_model &timing) {
    return timing.instant ? 0 : character_ns;
}

long long reply_delay_ns(const timing_model &timing, const request &req, fault_kind fault) {
    if (fault == fault_kind::late) {
        return (daemon_timeout_ms(req) + timing.late_margin_ms) * ns_per_ms;
    }
    if (req.kind != request_kind::reading) {
        return 0;
    }
    const int own_ms = timing.delay_ms[static_cast<std::size_t>(req.channel)];
    if (own_ms != no_delay) {
        return own_ms * ns_per_ms;
    }
    return conversion_ns(timing, req.resolution);
}
