/*
 * Builds the topics and JSON of Home Assistant's discovery messages by joining strings; sending
 * them is left to the caller. The id from discovery_id goes both into config_topic and, through
 * discovery_device, into sensor_config, so one target must use the same id in both. Channels are
 * counted from 0 in the arguments and from 1 in what is written.
 */
#include "discovery.h"

#include "client/json_text.h"

#ifndef ZELTA_VERSION
#define ZELTA_VERSION "unknown"
#endif

namespace {

// Home Assistant's templates: the state topic's text to its online/offline.
constexpr const char state_template[] =
    "{{ 'online' if value in ('ok', 'late') else 'offline' }}";

bool voltage_unit(const std::string &unit) {
    return unit == "V" || unit == "mV";
}

} // namespace

std::string discovery_id(const std::string &prefix, const std::string &name) {
    std::string id = prefix + "/" + name;
    for (char &c : id) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        // This works on bytes, so a two-byte UTF-8 letter becomes two '_'.
        c = kept ? c : '_';
    }
    return id;
}

std::string config_topic(const std::string &discovery_prefix, const std::string &id, int channel) {
    return discovery_prefix + "/sensor/" + id + "_" + std::to_string(channel + 1) + "/config";
}

std::string birth_topic(const std::string &discovery_prefix) {
    return discovery_prefix + "/status";
}

int64_t expire_after_s(uint64_t stale_ms, int64_t publish_gap_ms) {
    const int64_t total_ms = static_cast<int64_t>(stale_ms) + publish_gap_ms;
    // Adding 999 rounds up: 1500 ms and a gap of 100 ms give 2599 / 1000 = 2 s, while exactly 2000
    // ms stays 2 s.
    const int64_t seconds = (total_ms + 999) / 1000;
    return seconds < 1 ? 1 : seconds;
}

void sensor_config(std::string &out, const target_topics &topics, const discovery_device &device,
                   int channel, const channel_settings &meaning, int64_t expire_after) {
    const std::string number = std::to_string(channel + 1);
    out.clear();
    out += "{\"name\":" + json_string(meaning.name);
    out += ",\"unique_id\":" + json_string(device.id + "_" + number);
    out += ",\"state_topic\":" + json_string(topics.channel[channel]);
    out += ",\"value_template\":\"{{ value_json.value }}\"";
    out += ",\"unit_of_measurement\":" + json_string(meaning.unit);
    if (voltage_unit(meaning.unit)) {
        out += ",\"device_class\":\"voltage\"";
    }
    out += ",\"state_class\":\"measurement\"";
    out += ",\"expire_after\":" + std::to_string(expire_after);
    // The availability topic already carries online or offline; only the state topic needs a
    // template.
    out += ",\"availability_mode\":\"all\",\"availability\":[{\"topic\":" +
           json_string(topics.availability) + "},{\"topic\":" + json_string(topics.state) +
           ",\"value_template\":" + json_string(state_template) + "}]";
    out += ",\"device\":{\"identifiers\":[" + json_string(device.id) + "]";
    out += ",\"name\":" + json_string(device.name) + ",\"model\":\"zelta converter\"";
    if (!device.sw_version.empty()) {
        out += ",\"sw_version\":" + json_string(device.sw_version);
    }
    // The version is pasted in as a literal, not through json_string, so it must hold no quote or
    // backslash.
    out += "},\"origin\":{\"name\":\"zelta-mqtt\",\"sw_version\":\"" ZELTA_VERSION "\"}}";
}
