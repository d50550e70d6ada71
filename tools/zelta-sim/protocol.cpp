#include "protocol.h"

#include "core/options.h"
#include "device/device.h"

namespace {

constexpr int channel_shift = 5;    // bits 7-5 of a conversion request
constexpr int resolution_shift = 1; // bits 4-1: resolution - 1
constexpr int resolution_mask = 0xF;
constexpr int type_flag_mask = 0x1;    // bit 0
constexpr int magnitude_limit = 65535; // two reply bytes

} // namespace

request decode_command(unsigned char byte) {
    request req;
    if (byte == version_command) {
        req.kind = request_kind::version;
        return req;
    }
    const int res = ((byte >> resolution_shift) & resolution_mask) + 1;
    if (res < min_resolution || res > max_resolution) {
        return req;
    }
    req.kind = request_kind::reading;
    req.channel = byte >> channel_shift;
    req.resolution = res;
    req.type_flag = byte & type_flag_mask;
    return req;
}

const char *request_name(request_kind kind) {
    switch (kind) {
    case request_kind::version:
        return "version";
    case request_kind::reading:
        return "read";
    default:
        return "unknown";
    }
}

int full_scale(int resolution) {
    return (1 << resolution) - 1;
}

int clamp_count(long long value, int resolution) {
    const long long limit = full_scale(resolution);
    if (value > limit) {
        return static_cast<int>(limit);
    }
    if (value < -limit) {
        return static_cast<int>(-limit);
    }
    return static_cast<int>(value);
}

reply encode_version() {
    reply out;
    out.bytes[0] = version_reply_id;
    out.bytes[1] = expected_version;
    out.length = version_reply_length;
    return out;
}

reply encode_reading(int count) {
    int magnitude = count < 0 ? -count : count;
    if (magnitude > magnitude_limit) {
        magnitude = magnitude_limit;
    }
    reply out;
    out.bytes[0] = count < 0 ? sign_minus : sign_plus;
    out.bytes[1] = static_cast<unsigned char>(magnitude >> 8);
    out.bytes[2] = static_cast<unsigned char>(magnitude & 0xFF);
    out.length = reading_reply_length;
    return out;
}

int nominal_conversion_ms(int resolution) {
    return full_conversion_ms >> (max_resolution - resolution);
}

int daemon_timeout_ms(const request &req) {
    if (req.kind == request_kind::reading) {
        return nominal_conversion_ms(req.resolution) + daemon_reading_margin_ms;
    }
    return version_timeout_ms;
}
