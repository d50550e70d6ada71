// get_reading and get_version on any reply the unit might give: the fuzz
// bytes are the reply and when it arrives. A reply is taken exactly when it
// has the expected length, arrives by the time-out and passes its check; a
// reading is then the signed magnitude of its bytes, and a failed one leaves
// the caller's value alone. Every transaction flushes before it writes its
// one command byte, and sleeps no longer than its time-out (a reading
// without a full reply one time-out more).
#include "core/globals.h"
#include "core/options.h"
#include "device/device.h"
#include "fuzz_input.h"
#include "scripted_line.h"

namespace {

constexpr int untouched = 0x7AAAAAAA; // no reading can take this value

struct scripted_reply {
    uint8_t bytes[script::max_reply_length];
    int length;
    int steps;
};

scripted_reply next_reply(fuzz_input &in) {
    const uint8_t header = in.byte();
    scripted_reply r{{}, header % (script::max_reply_length + 1), header / (script::max_reply_length + 1) % 32};
    for (int i = 0; i < r.length; ++i) {
        r.bytes[i] = in.byte();
    }
    return r;
}

// Whether the transaction took this reply whole, by its last check.
bool arrives_whole(const scripted_reply &r, int expected_length, int timeout_ms) {
    return r.length == expected_length && r.steps <= timeout_ms / step_ms;
}

bool valid_version(const scripted_reply &r) {
    return arrives_whole(r, version_reply_length, version_timeout_ms) && r.bytes[0] == version_reply_id &&
           r.bytes[1] == expected_version;
}

void check_timing(int transactions, long pause_us) {
    require(!script::seen.write_before_flush && script::seen.flushes == transactions,
            "one flush before every command byte");
    require(script::seen.writes == transactions, "one command byte per transaction");
    const long waited_us = script::seen.slept_us - pause_us;
    const long polled_steps_us = script::seen.polls * static_cast<long>(step_us);
    // Every step of at most 10 ms begins with a poll; with the server
    // closed, the initial wait comes on top.
    if (server_opened != 0) {
        require(waited_us <= polled_steps_us, "one poll per step of at most 10 ms, nothing else slept");
    }
}

void fuzz_version(fuzz_input &in) {
    scripted_reply attempts[script::max_replies];
    for (int n = 0; n < script::max_replies; ++n) {
        attempts[n] = next_reply(in);
        script::set_reply(n, attempts[n].bytes, attempts[n].length, attempts[n].steps);
    }
    const int result = get_version();
    const bool first = valid_version(attempts[0]);
    const bool expected = first || valid_version(attempts[1]);
    require(result == (expected ? expected_version : 0), "version result");
    require(script::seen.last_byte == version_command, "version command byte");
    const int transactions = first ? 1 : 2;
    const long pause_us = first ? 0 : static_cast<long>(version_retry_us);
    check_timing(transactions, pause_us);
    require(script::seen.slept_us <= pause_us + transactions * version_timeout_ms * 1000L,
            "no attempt waits past its time-out");
}

void fuzz_reading(fuzz_input &in, int channel) {
    const scripted_reply r = next_reply(in);
    script::set_reply(0, r.bytes, r.length, r.steps);
    int value = untouched;
    const int result = get_reading(&value, channel);
    const bool taken = arrives_whole(r, reading_reply_length, conversion_ms) &&
                       (r.bytes[0] == sign_plus || r.bytes[0] == sign_minus);
    require(result == (taken ? 1 : 0), "reading result");
    if (taken) {
        const int magnitude = r.bytes[1] * 256 + r.bytes[2];
        require(value == (r.bytes[0] == sign_minus ? -magnitude : magnitude), "reading value");
    } else {
        require(value == untouched, "a failed reading leaves the value alone");
    }
    require(script::seen.last_byte == reading_command(channel), "reading command byte");
    check_timing(1, 0);
    // A reading without a reply of three bytes waits one more time-out for
    // a late reply to land before the next flush.
    const bool full_length = arrives_whole(r, reading_reply_length, conversion_ms);
    require(script::seen.slept_us <= (full_length ? 1 : 2) * conversion_ms * 1000L,
            "a reading waits its time-out, and one more after no full reply");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    const uint8_t setup = in.byte();
    const bool probe = (setup & 1) != 0;
    const int channel = setup >> 1 & 7;
    server_opened = setup >> 4 & 1;
    const int stale = (setup >> 5) % (script::max_stale + 1);
    const uint8_t line = in.byte();
    resolution = min_resolution + line % (max_resolution - min_resolution + 1);
    derive_settings();
    std::memcpy(channel_types, "SSSSSSSS", channel_count + 1);
    channel_types[channel] = (line & 0x80) != 0 ? 'S' : 'D';
    script::reset();
    script::put_stale(stale);
    if (probe) {
        fuzz_version(in);
    } else {
        fuzz_reading(in, channel);
    }
    return 0;
}
