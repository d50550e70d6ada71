#include "snapshot_document.h"

#include "client/json_text.h"

std::string snapshot_document(const std::vector<target_reading> &readings, int64_t time_ms) {
    std::string out;
    out.reserve(64 + readings.size() * 512);
    out += "{\"time_ms\":" + std::to_string(time_ms) + ",\"targets\":[";
    bool first = true;
    for (const target_reading &r : readings) {
        out += first ? "{" : ",{";
        first = false;
        out += "\"name\":" + json_string(r.target->name);
        out += ",\"key\":" + std::to_string(r.target->key);
        out += ",\"port\":" + std::to_string(r.target->port);
        out += r.up ? ",\"up\":true" : ",\"up\":false";
        out += std::string(",\"liveness\":\"") + liveness_name(r.state) + "\"";
        out += ",\"error\":" + (r.state == liveness::up ? std::string("null") : json_string(r.error));
        out += ",\"snapshot\":";
        if (r.report) {
            append_snapshot_json(out, *r.report);
        } else {
            out += "null";
        }
        out += "}";
    }
    out += "]}";
    return out;
}
