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

// Version probe or reading: build the good reply, then let the rule spoil it.
byte_outcome answer(sim_unit &unit, const request &req, long long now_ns) {
    byte_outcome outcome;
    outcome.req = req;
    outcome.action = "answered";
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
    if (sent.length > 0) {
        ++unit.counters.replies;
        schedule_reply(unit, sent, now_ns + reply_delay_ns(unit.timing, req, fault),
                       fault == fault_kind::surplus);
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
    if (unit_busy(unit)) {
        ++unit.counters.ignored;
        outcome.action = "ignored-busy";
        return outcome;
    }
    if (outcome.req.kind == request_kind::unknown) {
        ++unit.counters.unknown;
        outcome.action = "ignored";
        return outcome;
    }
    return answer(unit, outcome.req, now_ns);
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
}

bool unit_busy(const sim_unit &unit) {
    return unit.out.sent < unit.out.bytes.length;
}

long long conversion_ns(const timing_model &timing, int resolution) {
    if (timing.instant) {
        return 0;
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
    if (req.kind == request_kind::reading) {
        return conversion_ns(timing, req.resolution);
    }
    return 0;
}
