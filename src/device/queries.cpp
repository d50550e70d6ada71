// The unit's two requests, each one transaction: the version probe and the
// conversion of one channel.
#include "core/globals.h"
#include "device/device.h"
#include "device/line_io.h"

namespace {

// A request whose reply did not come (nothing at all by its time-out, or
// another request's reply taken in its place): the unit may still send it,
// and the next reply to arrive may be that one.
bool reply_owed;
// The shortest time, in ms after the write, in which a reading request
// that owed nothing got its reply complete; measured at time_out_learned_at,
// the time-out of the resolution in use. Until one is measured: the time-out.
int fastest_own_ms;
int time_out_learned_at;

// Bytes of the owed reply that the latest reading's flush discarded: a late
// reply. Bytes that come after a reply was read are a surplus of it.
int late_seen;

// Whether the complete reply just read is certainly not its request's own
// while a reply is owed: sooner than any of the unit's own. The owed reply
// discarded whole at the flush pays the debt.
bool taken_from_another(int late_bytes, int completed_ms) {
    if (!reply_owed) {
        return false;
    }
    if (late_bytes > 0) {
        reply_owed = false;
        return false;
    }
    return completed_ms < fastest_own_ms;
}

void learn_fastest_reply(int completed_ms) {
    if (completed_ms < fastest_own_ms) {
        fastest_own_ms = completed_ms;
    }
}

} // namespace

void judge_replies_afresh() {
    reply_owed = false;
    time_out_learned_at = 0;
    late_seen = 0;
}

int late_reply_bytes() {
    return late_seen;
}

namespace {

// One version request; true for exactly the two bytes 16, 10.
bool version_answered() {
    unsigned char reply[version_reply_length] = {};
    if (command(reply, version_reply_length, version_command, version_timeout_ms) != version_reply_length) {
        return false;
    }
    return reply[0] == version_reply_id && reply[1] == expected_version;
}

} // namespace

int reading_command(int channel) {
    const int type_flag = channel_types[channel] == signed_type ? 1 : 0;
    return (channel * channel_field + (resolution - 1) * resolution_field + type_flag) & 0xFF;
}

int get_version() {
    if (!version_answered()) {
        // Each attempt starts with a flush, so a late answer to the first one
        // that arrives during the pause is not taken for the second.
        line_sleep_us(version_retry_us);
        if (!version_answered()) {
            return 0;
        }
    }
    reply_owed = false; // an owed reading reply would have spoiled this one
    return expected_version;
}

int get_reading(int *out_value, int channel) {
    if (time_out_learned_at != conversion_ms) {
        time_out_learned_at = conversion_ms;
        fastest_own_ms = conversion_ms;
    }
    unsigned char reply[reading_reply_length] = {};
    const int got = command(reply, reading_reply_length, reading_command(channel), conversion_ms);
    late_seen = reply_owed ? late_bytes_flushed() : 0;
    if (got != reading_reply_length) {
        // A unit that answers after the time-out would have its reply taken
        // by the next channel's transaction, which flushes before that reply
        // arrives. Give it one more time-out: the next flush discards it.
        serve_queries_for(conversion_ms);
        if (got > reading_reply_length && reply_owed) {
            // The owed reply came, and this one's after it, or a part of it.
            late_seen = got;
            reply_owed = got % reading_reply_length != 0;
            return reading_failed;
        }
        reply_owed = got <= 0; // any part of a reply shows the unit answering
        return reading_failed;
    }
    if (reply_owed && late_bytes_flushed() % reading_reply_length != 0) {
        return reading_failed; // the rest of the owed reply heads this one
    }
    const bool clean = !reply_owed && late_bytes_flushed() == 0;
    const bool signed_reading = reply[0] == sign_plus || reply[0] == sign_minus;
    if (taken_from_another(late_bytes_flushed(), reply_completed_ms())) {
        reply_owed = true; // this request's own reply is still to come
        // Bytes that are no reading fail whichever request they answered, so
        // a unit that keeps sending them is recovered as any failing one.
        return signed_reading ? reading_withheld : reading_failed;
    }
    if (clean) {
        learn_fastest_reply(reply_completed_ms());
    }
    reply_owed = false;
    if (!signed_reading) {
        return reading_failed;
    }
    const int magnitude = reply[1] * 256 + reply[2]; // high byte first
    *out_value = reply[0] == sign_minus ? -magnitude : magnitude;
    return reading_good;
}
