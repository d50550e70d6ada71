#include "payload.h"

#include <cstdio>
#include <ctime>

#include "client/stale.h"

void scan_payload(std::string &out, const block_snapshot &block, const daemon_status &status,
                  int64_t unix_ms) {
    const uint64_t limit_ms = stale_limit_ms(status, 0);
    out.clear();
    out += "{\"scan_count\":" + std::to_string(block.scan_count);
    out += ",\"time\":\"" + utc_time_text(unix_ms) + "\"";
    out += std::string(",\"state\":\"") + state_name(status.state) + "\"";
    out += ",\"stale_ms\":" + std::to_string(limit_ms);
    out += ",\"channels\":[";
    bool first = true;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        if (!channel_active(status, i)) {
            continue;
        }
        out += first ? "{" : ",{";
        first = false;
        out += "\"channel\":" + std::to_string(i + 1);
        out += ",\"filtered_mv\":" + std::to_string(block.filtered_mv[i]);
        out += ",\"raw_mv\":" + std::to_string(block.raw_mv[i]);
        out += ",\"age_ms\":" + std::to_string(*status.age_ms[static_cast<size_t>(i)]);
        out += channel_stale(status, i, limit_ms).value_or(false) ? ",\"stale\":true}"
                                                                  : ",\"stale\":false}";
    }
    out += "]}";
}

void unknown_scan_payload(std::string &out, const block_snapshot &block, int64_t unix_ms) {
    out.clear();
    out += "{\"scan_count\":" + std::to_string(block.scan_count);
    out += ",\"time\":\"" + utc_time_text(unix_ms) + "\"";
    out += ",\"state\":\"unknown\",\"stale_ms\":null,\"channels\":[]}";
}

std::string channel_payload(int32_t mv) {
    return std::to_string(mv);
}

std::string utc_time_text(int64_t unix_ms) {
    // Floor division, so that a time before 1970 still gets 0..999 ms.
    int64_t seconds = unix_ms / 1000;
    int64_t ms = unix_ms % 1000;
    if (ms < 0) {
        ms += 1000;
        seconds -= 1;
    }
    const auto whole = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&whole, &parts);
    char text[48];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms));
    return text;
}

int64_t unix_time_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
