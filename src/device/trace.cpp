// The --trace line of one transaction, written into a buffer on the stack.
#include <cstdio>

#include "core/log.h"
#include "device/device.h"

namespace {

constexpr int trace_line_size = 160; // a command byte, a reply, a time and a result
constexpr int us_per_ms_trace = 1000;

const char *result_name(int result, int expected_length) {
    if (result == expected_length) {
        return "reply";
    }
    if (result > expected_length) {
        return "surplus";
    }
    return result > 0 ? "partial" : "none";
}

// The bytes read, as hex; the count alone when surplus bytes stayed unread.
int format_bytes(char *out, int size, const unsigned char *reply, int expected_length, int result) {
    if (result > expected_length) {
        return std::snprintf(out, static_cast<size_t>(size), "%d bytes waiting", result);
    }
    if (result <= 0) {
        return std::snprintf(out, static_cast<size_t>(size), "-");
    }
    int length = 0;
    for (int i = 0; i < result && i < max_trace_reply; ++i) {
        length += std::snprintf(out + length, static_cast<size_t>(size - length),
                                i == 0 ? "%02x" : " %02x", reply[i]);
    }
    return length;
}

} // namespace

void trace_transaction(unsigned char command_byte, const unsigned char *reply, int expected_length,
                       int result, int64_t elapsed_us) {
    char bytes[max_trace_reply * 3 + 24];
    format_bytes(bytes, sizeof bytes, reply, expected_length, result);
    const long long us = elapsed_us > 0 ? elapsed_us : 0;
    char line[trace_line_size];
    const int length = std::snprintf(line, sizeof line, "zeltad: trace %02x: %s after %lld.%03lld ms: %s\n",
                                     command_byte, bytes, us / us_per_ms_trace, us % us_per_ms_trace,
                                     result_name(result, expected_length));
    if (length > 0 && length < static_cast<int>(sizeof line)) {
        log_line(line);
    }
}
