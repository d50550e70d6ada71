// The unit's two requests, each one transaction: the version probe and the
// conversion of one channel.
#include "core/globals.h"
#include "device/device.h"
#include "device/line_io.h"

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
    if (version_answered()) {
        return expected_version;
    }
    // Each attempt starts with a flush, so a late answer to the first one
    // that arrives during the pause is not taken for the second.
    line_sleep_us(version_retry_us);
    return version_answered() ? expected_version : 0;
}

int get_reading(int *out_value, int channel) {
    unsigned char reply[reading_reply_length] = {};
    if (command(reply, reading_reply_length, reading_command(channel), conversion_ms) != reading_reply_length) {
        // A unit that answers after the time-out would have its reply taken
        // by the next channel's transaction, which flushes before that reply
        // arrives. Give it one more time-out: the next flush discards it.
        serve_queries_for(conversion_ms);
        return 0;
    }
    if (reply[0] != sign_plus && reply[0] != sign_minus) {
        return 0;
    }
    const int magnitude = reply[1] * 256 + reply[2]; // high byte first
    *out_value = reply[0] == sign_minus ? -magnitude : magnitude;
    return 1;
}
