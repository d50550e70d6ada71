// Home Assistant's MQTT discovery: one retained config message per active
// channel, so that Home Assistant makes a sensor of it by itself.
//
//   topic    <discovery prefix>/sensor/<id>_<N>/config, N 1..8
//   payload  {"name":"channel 1","unique_id":"<id>_1",
//             "state_topic":"<prefix>/<name>/channel/1",
//             "value_template":"{{ value_json.value }}","unit_of_measurement":"V",
//             "device_class":"voltage","state_class":"measurement","expire_after":2,
//             "availability_mode":"all","availability":[
//               {"topic":"<prefix>/<name>/availability"},
//               {"topic":"<prefix>/<name>/state","value_template":"..."}],
//             "device":{"identifiers":["<id>"],"name":"<name>","model":"zelta converter",
//                       "sw_version":"1.0"},
//             "origin":{"name":"zelta-mqtt","sw_version":"<build>"}}
//
// <id> is the target's topic base, <prefix>/<name>, with every character but
// letters, digits, '_' and '-' made '_': "zelta/lab1" and "hall" give
// "zelta_lab1_hall". The sensor is available while both the bridge is
// connected (availability, the bridge's will) and the unit's state is one
// whose values are current (ok, late). device_class is "voltage" for the
// units Home Assistant knows for it (V, mV), absent otherwise; sw_version
// is zeltad's own version from its "version" reply, absent while it is not
// known. expire_after (whole seconds) is the stale limit plus the longest
// gap between two publications of a channel, rounded up, at least 1.
// An empty retained message on the config topic removes the sensor.
// Nothing here prints or keeps state.
#pragma once

#include <cstdint>
#include <string>

#include "payload.h"
#include "topics.h"

constexpr const char default_discovery_prefix[] = "homeassistant";
constexpr const char birth_payload[] = "online"; // Home Assistant's, on <prefix>/status

struct discovery_device {
    std::string id;         // discovery_id()
    std::string name;       // the target's name
    std::string sw_version; // zeltad's; empty when not known
};

std::string discovery_id(const std::string &prefix, const std::string &name);
std::string config_topic(const std::string &discovery_prefix, const std::string &id, int channel);
std::string birth_topic(const std::string &discovery_prefix);
int64_t expire_after_s(uint64_t stale_ms, int64_t publish_gap_ms);
void sensor_config(std::string &out, const target_topics &topics, const discovery_device &device,
                   int channel, const channel_settings &meaning, int64_t expire_after);
