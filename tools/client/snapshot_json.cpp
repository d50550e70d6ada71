/*
 * Builds JSON by appending to a caller's string, for a whole snapshot or for a status reply alone.
 * append_snapshot_json and append_status_json write the outer braces and share append_state and
 * append_ages, so both objects spell those members alike. Commas depend on the order of calls:
 * append_words, append_ages, append_counter and append_channels begin with one, append_state does
 * not. A missing status is passed down as a null pointer and comes out as JSON null, never as a
 * missing member.
 */
#include "client/snapshot_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "client/json_text.h"
#include "client/stale.h"

namespace {

void append_bool(std::string &out, bool value) {
    out += value ? "true" : "false";
}

// name goes in without escaping, so it must be plain text, and words must hold ZELTA_CHANNELS
// entries.
void append_words(std::string &out, const char *name, const int32_t *words) {
    out += ",\"";
    out += name;
    out += "\":[";
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        out += i == 0 ? "" : ",";
        out += std::to_string(words[i]);
    }
    out += "]";
}

void append_state(std::string &out, const daemon_status *status) {
    out += "\"state\":";
    // The name needs no escaping, as state_name returns one of a few fixed words.
    out += status ? std::string("\"") + state_name(status->state) + "\"" : "null";
}

// "stale_ms", "age_ms" and "stale"; all null without a status.
void append_ages(std::string &out, const daemon_status *status, uint64_t stale_setting_ms) {
    // Worked out once, so the limit printed is the one the "stale" entries are judged by.
    const uint64_t limit_ms = status ? stale_limit_ms(*status, stale_setting_ms) : 0;
    out += ",\"stale_ms\":";
    out += status ? std::to_string(limit_ms) : "null";
    out += ",\"age_ms\":[";
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        out += i == 0 ? "" : ",";
        // The conditional makes a temporary optional, which the const reference keeps alive for
        // this pass.
        const auto &age = status ? status->age_ms[static_cast<size_t>(i)] : std::nullopt;
        out += age ? std::to_string(*age) : "null";
    }
    out += "],\"stale\":[";
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        out += i == 0 ? "" : ",";
        const auto stale = status ? channel_stale(*status, i, limit_ms) : std::nullopt;
        if (stale) {
            append_bool(out, *stale);
        } else {
            out += "null";
        }
    }
    out += "]";
}

void append_counter(std::string &out, const char *name, uint64_t value) {
    out += ",\"";
    out += name;
    out += "\":" + std::to_string(value);
}

// report.unit must not be null; append_snapshot_json checks that before the call.
void append_channels(std::string &out, const snapshot_report &report) {
    const unit_settings &unit = *report.unit;
    out += ",\"unit\":" + (unit.name.empty() ? std::string("null") : json_string(unit.name));
    out += ",\"channels\":[";
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        const channel_settings &c = unit.channels[static_cast<size_t>(i)];
        // Only a status can mark a channel inactive; without one the value is still given.
        const bool inactive = report.status && !channel_active(*report.status, i);
        out += i == 0 ? "{" : ",{";
        // Channels count from 1 in the output and from 0 in the arrays.
        out += "\"channel\":" + std::to_string(i + 1);
        out += ",\"name\":" + json_string(c.name) + ",\"unit\":" + json_string(c.unit);
        out += ",\"scale\":" + json_number(c.scale) + ",\"offset\":" + json_number(c.offset);
        out += ",\"value\":" +
               (inactive ? std::string("null")
                         : json_number(engineering_value(c, report.block.filtered_mv[i])));
        out += "}";
    }
    out += "]";
}

} // namespace

std::string json_number(double value) {
    // JSON has no infinity or NaN, which to_chars would write as "inf" or "nan".
    if (!std::isfinite(value)) {
        return "null";
    }
    // As printf's "%.10g", without its locale and format parsing: the
    // bridge writes several numbers for each channel of each scan.
    char text[32];
    // Ten digits need at most 17 characters, as in -1.234567891e-308, so the buffer always
    // suffices and the error code is not looked at.
    const std::to_chars_result end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 10);
    // to_chars writes no terminating zero; the length comes from end.ptr.
    return std::string(text, end.ptr);
}

void append_snapshot_json(std::string &out, const snapshot_report &report) {
    out += "{\"key\":" + std::to_string(report.key) + ",\"daemon_attached\":";
    append_bool(out, report.other_attaches > 0);
    out += ",\"other_attaches\":" + std::to_string(report.other_attaches);
    out += ",\"running\":" + std::to_string(report.block.running);
    out += ",\"scan_count\":" + std::to_string(report.block.scan_count);
    append_words(out, "filtered_mv", report.block.filtered_mv);
    append_words(out, "raw_mv", report.block.raw_mv);
    // As a pointer the optional status fits the helpers shared with append_status_json, which has
    // a status at hand in any case.
    const daemon_status *status = report.status ? &*report.status : nullptr;
    // append_state brings no comma because in append_status_json it writes the first member.
    out += ",";
    append_state(out, status);
    append_ages(out, status, report.stale_setting_ms);
    if (report.unit != nullptr) {
        append_channels(out, report);
    }
    out += "}";
}

void append_status_json(std::string &out, const daemon_status &status, uint64_t stale_setting_ms) {
    out += "{";
    append_state(out, &status);
    out += ",\"pid\":" + std::to_string(status.pid);
    append_counter(out, "uptime_ms", status.uptime_ms);
    append_counter(out, "scans", status.scans);
    append_counter(out, "good", status.good);
    append_counter(out, "failed", status.failed);
    append_counter(out, "recoveries", status.recoveries);
    append_counter(out, "reopens", status.reopens);
    append_ages(out, &status, stale_setting_ms);
    out += ",\"resolution\":" + (status.resolution ? std::to_string(*status.resolution) : "null");
    out += ",\"filter\":" + (status.filter ? std::to_string(*status.filter) : "null");
    const auto time_constant_ms = filter_time_constant_ms(status);
    // Milliseconds to seconds in floating point: a factor of 10 and a mean period of 244 ms give
    // 2440 ms, written as 2.44.
    out += ",\"filter_time_constant_s\":" +
           (time_constant_ms ? json_number(static_cast<double>(*time_constant_ms) / 1000.0)
                             : "null");
    out += "}";
}

std::string snapshot_json(const snapshot_report &report) {
    std::string out;
    append_snapshot_json(out, report);
    return out;
}
