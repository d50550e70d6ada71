/*
 * Builds the JSON texts for scans and single channels by appending to a string the caller owns.
 * Values come from the block's millivolts through the channel's settings, while ages and state
 * come from the status reply. Acquisition times are worked out backwards, as the wall-clock time
 * of the reply less an age, so received_ms must be the moment that same status arrived.
 */
#include "payload.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "client/json_text.h"
#include "client/snapshot_json.h"
#include "client/stale.h"

namespace {

// The time the newest reading of the status was taken.
int64_t newest_reading_ms(const daemon_status &status, int64_t received_ms) {
    // UINT64_MAX stands for no age found; a status without a single age then yields the time of
    // the reply itself.
    uint64_t smallest = UINT64_MAX;
    for (const auto &age : status.age_ms) {
        if (age && *age < smallest) {
            smallest = *age;
        }
    }
    return smallest == UINT64_MAX ? received_ms : received_ms - static_cast<int64_t>(smallest);
}

} // namespace

std::string value_text(int32_t mv, const channel_settings &channel) {
    return json_number(engineering_value(channel, mv));
}

void scan_payload(std::string &out, const block_snapshot &block, const daemon_status &status,
                  const std::array<channel_settings, ZELTA_CHANNELS> &meanings, int64_t received_ms) {
    // One limit serves both the stale_ms field and each channel's stale flag, so a reader can
    // check the flag against age_ms.
    const uint64_t limit_ms = stale_limit_ms(status, 0);
    out.clear();
    out += "{\"scan_count\":" + std::to_string(block.scan_count);
    out += ",\"time\":\"" + utc_time_text(newest_reading_ms(status, received_ms)) + "\"";
    out += std::string(",\"state\":\"") + state_name(status.state) + "\"";
    out += ",\"stale_ms\":" + std::to_string(limit_ms);
    out += ",\"channels\":[";
    // The comma hangs on the first channel written, not on index 0, since inactive ones are
    // skipped: with only 3 and 5 active, 3 opens with "{" and 5 with ",{".
    bool first = true;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        if (!channel_active(status, i)) {
            continue;
        }
        const channel_settings &channel = meanings[static_cast<size_t>(i)];
        out += first ? "{" : ",{";
        first = false;
        out += "\"channel\":" + std::to_string(i + 1);
        out += ",\"name\":" + json_string(channel.name);
        out += ",\"unit\":" + json_string(channel.unit);
        // The value is converted from the filtered reading; raw_mv is passed on as it is, without
        // scale or offset.
        out += ",\"value\":" + value_text(block.filtered_mv[i], channel);
        out += ",\"filtered_mv\":" + std::to_string(block.filtered_mv[i]);
        out += ",\"raw_mv\":" + std::to_string(block.raw_mv[i]);
        out += ",\"age_ms\":" + std::to_string(*status.age_ms[static_cast<size_t>(i)]);
        // A channel for which channel_stale gives no verdict is written as not stale.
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

void channel_payload(std::string &out, int32_t mv, const channel_settings &meaning,
                     uint64_t age_ms, int64_t received_ms) {
    out.clear();
    out += "{\"value\":" + value_text(mv, meaning);
    out += ",\"unit\":" + json_string(meaning.unit);
    // Dividing by 1000.0 keeps the fraction: 2498 mV gives 2.498, where integer division would
    // give 2.
    out += ",\"volts\":" + json_number(mv / 1000.0);
    out += ",\"time\":\"" + utc_time_text(received_ms - static_cast<int64_t>(age_ms)) + "\"";
    out += ",\"age_ms\":" + std::to_string(age_ms) + "}";
}

std::string utc_time_text(int64_t unix_ms) {
    // Floor division, so that a time before 1970 still gets 0..999 ms.
    int64_t seconds = unix_ms / 1000;
    int64_t ms = unix_ms % 1000;
    // For -1 ms the division gives 0 s and -1 ms; this turns it into -1 s and 999 ms, printed as
    // 1969-12-31T23:59:59.999Z.
    if (ms < 0) {
        ms += 1000;
        seconds -= 1;
    }
    const auto whole = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&whole, &parts);
    char text[48];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // strftime's length leaves out the terminating NUL, so the milliseconds are written over it
    // and the text runs on.
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms));
    return text;
}

int64_t unix_time_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
