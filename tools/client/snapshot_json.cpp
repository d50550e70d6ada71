#include "client/snapshot_json.h"

#include "client/stale.h"

namespace {

void append_bool(std::string &out, bool value) {
    out += value ? "true" : "false";
}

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

void append_health(std::string &out, const snapshot_report &report) {
    const daemon_status *status = report.status ? &*report.status : nullptr;
    const uint64_t limit_ms = status ? stale_limit_ms(*status, report.stale_setting_ms) : 0;
    out += ",\"state\":";
    out += status ? std::string("\"") + state_name(status->state) + "\"" : "null";
    out += ",\"stale_ms\":";
    out += status ? std::to_string(limit_ms) : "null";
    out += ",\"age_ms\":[";
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        out += i == 0 ? "" : ",";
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

} // namespace

void append_snapshot_json(std::string &out, const snapshot_report &report) {
    out += "{\"key\":" + std::to_string(report.key) + ",\"daemon_attached\":";
    append_bool(out, report.other_attaches > 0);
    out += ",\"other_attaches\":" + std::to_string(report.other_attaches);
    out += ",\"running\":" + std::to_string(report.block.running);
    out += ",\"scan_count\":" + std::to_string(report.block.scan_count);
    append_words(out, "filtered_mv", report.block.filtered_mv);
    append_words(out, "raw_mv", report.block.raw_mv);
    append_health(out, report);
    out += "}";
}

std::string snapshot_json(const snapshot_report &report) {
    std::string out;
    append_snapshot_json(out, report);
    return out;
}
