// get_reading and get_version on any reply the unit might give: the fuzz
// bytes are the reply and the millisecond at which it is complete. A reply is
// taken exactly when it has the expected length, is complete by the time-out
// and passes its check; a reading is then the signed magnitude of its bytes,
// and a failed one leaves the caller's value alone. Every transaction flushes
// before it writes its one command byte and checks the line only on its
// deadlines, 10 ms apart from the write and the last at the time-out; a
// reading without a full reply waits one more time-out. With a query always
// waiting, every step serves exactly one.
#include "core/globals.h"
#include "core/options.h"
#include "device/device.h"
#include "fuzz_input.h"
#include "scripted_line.h"

namespace {

constexpr int untouched = 0x7AAAAAAA; // no reading can take this value
constexpr int max_after_ms = 1024;    // replies come up to here, past the longest time-out

struct scripted_reply {
    uint8_t bytes[script::max_reply_length];
    int length;
    int after_ms;
};

scripted_reply next_reply(fuzz_input &in) {
    scripted_reply r{{}, in.byte() % (script::max_reply_length + 1), 0};
    const int high = in.byte();
    r.after_ms = (high << 8 | in.byte()) % max_after_ms;
    for (int i = 0; i < r.length; ++i) {
        r.bytes[i] = in.byte();
    }
    return r;
}

// Whether the transaction took this reply whole, by its last check.
bool arrives_whole(const scripted_reply &r, int expected_length, int timeout_ms) {
    return r.length == expected_length && r.after_ms <= timeout_ms;
}

bool valid_version(const scripted_reply &r) {
    return arrives_whole(r, version_reply_length, version_timeout_ms) &&
           r.bytes[0] == version_reply_id && r.bytes[1] == expected_version;
}

// Where the first check of a wait of timeout_ms falls after the write.
long first_check_us(int timeout_ms) {
    long first_ms = step_ms;
    if (server_opened == 0 && timeout_ms >= step_ms) {
        first_ms += initial_wait_quarters * (timeout_ms - step_ms) / (4 * step_ms) * step_ms;
    }
    return (first_ms < timeout_ms ? first_ms : timeout_ms) * 1000L;
}

// The checks of transaction n lie on its grid and end at the time-out unless
// a full reply (or more) ended them early. Returns the number of checks.
int check_grid(int n, int timeout_ms, bool ended_early) {
    const long timeout_us = timeout_ms * 1000L;
    long expected_us = first_check_us(timeout_ms);
    long last_us = -1;
    int count = 0;
    for (int i = 0; i < script::seen.checks; ++i) {
        if (script::seen.check_writes[i] != n) {
            continue;
        }
        last_us = script::seen.check_after_write_us[i];
        require(last_us == expected_us,
                "a check at its deadline: 10 ms steps from the write, the last at the time-out");
        expected_us =
            expected_us + 1000L * step_ms < timeout_us ? expected_us + 1000L * step_ms : timeout_us;
        ++count;
    }
    if (!ended_early && timeout_ms > 0) {
        require(last_us == timeout_us, "a wait without its reply checks last at the time-out");
    }
    return count;
}

void check_transactions(int transactions) {
    require(!script::seen.write_before_flush && script::seen.flushes == transactions,
            "one flush before every command byte");
    require(script::seen.writes == transactions, "one command byte per transaction");
}

void check_queries(int steps, bool flood) {
    if (server_opened == 0) {
        require(script::seen.awaits == 0 && script::seen.polls == 0,
                "no query while the server is closed");
        return;
    }
    require(script::seen.awaits == steps, "every step waits for a query");
    require(script::seen.polls == (flood ? steps : 0),
            "a query served in every step of a flood, one each");
}

int wait_steps(int timeout_ms) {
    return (timeout_ms + step_ms - 1) / step_ms;
}

void fuzz_version(fuzz_input &in, bool flood) {
    scripted_reply attempts[script::max_replies];
    for (int n = 0; n < script::max_replies; ++n) {
        attempts[n] = next_reply(in);
        script::set_reply(n, attempts[n].bytes, attempts[n].length, attempts[n].after_ms);
    }
    const int result = get_version();
    const bool first = valid_version(attempts[0]);
    const bool expected = first || valid_version(attempts[1]);
    require(result == (expected ? expected_version : 0), "version result");
    require(script::seen.last_byte == version_command, "version command byte");
    const int transactions = first ? 1 : 2;
    check_transactions(transactions);
    int checks = 0;
    for (int n = 0; n < transactions; ++n) {
        const bool early = attempts[n].length >= version_reply_length &&
                           attempts[n].after_ms <= version_timeout_ms;
        checks += check_grid(n, version_timeout_ms, early);
    }
    check_queries(checks, flood);
    const long pause_us = first ? 0 : static_cast<long>(version_retry_us);
    require(script::now_us <= pause_us + transactions * version_timeout_ms * 1000L,
            "no attempt waits past its time-out");
}

void fuzz_reading(fuzz_input &in, int channel, bool flood) {
    const scripted_reply r = next_reply(in);
    script::set_reply(0, r.bytes, r.length, r.after_ms);
    int value = untouched;
    const int result = get_reading(&value, channel);
    const bool whole = arrives_whole(r, reading_reply_length, conversion_ms);
    // A unit met afresh owes nothing, and the scripted flush reports no late
    // bytes, so no reading is withheld here.
    const bool taken = whole && (r.bytes[0] == sign_plus || r.bytes[0] == sign_minus);
    require(result == (taken ? reading_good : reading_failed), "reading result");
    if (taken) {
        const int magnitude = r.bytes[1] * 256 + r.bytes[2];
        require(value == (r.bytes[0] == sign_minus ? -magnitude : magnitude), "reading value");
    } else {
        require(value == untouched, "a failed reading leaves the value alone");
    }
    require(script::seen.last_byte == reading_command(channel), "reading command byte");
    check_transactions(1);
    const bool early = r.length >= reading_reply_length && r.after_ms <= conversion_ms;
    const int checks = check_grid(0, conversion_ms, early);
    const long last_check_us =
        script::seen.checks > 0 ? script::seen.check_after_write_us[script::seen.checks - 1] : 0;
    // Without a full reply a reading waits one more time-out, serving
    // queries, for a late reply to land before the next flush.
    const long grace_us = whole ? 0 : conversion_ms * 1000L;
    require(script::now_us == last_check_us + grace_us,
            "a reading ends at its last check, or one time-out later");
    check_queries(checks + (whole ? 0 : wait_steps(conversion_ms)), flood);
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
    const bool flood = (line & 0x40) != 0;
    resolution = min_resolution + line % (max_resolution - min_resolution + 1);
    derive_settings();
    std::memcpy(channel_types, "SSSSSSSS", channel_count + 1);
    channel_types[channel] = (line & 0x80) != 0 ? 'S' : 'D';
    script::reset(flood);
    judge_replies_afresh(); // each input is a unit met for the first time
    script::put_stale(stale);
    if (probe) {
        fuzz_version(in, flood);
    } else {
        fuzz_reading(in, channel, flood);
    }
    return 0;
}
