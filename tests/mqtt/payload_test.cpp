// The payloads of the scan and channel topics, and the topics themselves.
#include <gtest/gtest.h>

#include "discovery.h"
#include "payload.h"
#include "topics.h"

namespace {

block_snapshot sample_block() {
    block_snapshot b;
    b.running = 1;
    b.scan_count = 42;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        b.filtered_mv[i] = 1000 * i - 2500;
        b.raw_mv[i] = 1000 * i - 2499;
    }
    return b;
}

daemon_status status_with(unit_state state,
                          std::array<std::optional<uint64_t>, ZELTA_CHANNELS> age_ms) {
    daemon_status s;
    s.state = state;
    s.uptime_ms = 60000;
    s.scans = 100; // 600 ms a scan: stale after 1800 ms
    s.age_ms = age_ms;
    return s;
}

constexpr int64_t noon_ms = 1714564800250; // 2024-05-01T12:00:00.250Z

struct meanings_table {
    std::array<channel_settings, ZELTA_CHANNELS> at;
};

channel_settings default_channel(int channel) {
    return default_unit_settings().channels[static_cast<size_t>(channel)];
}

// Channel 1 with a meaning of its own (and a name that needs escaping), the
// others as the settings leave them.
meanings_table sample_meanings() {
    meanings_table m;
    m.at = default_unit_settings().channels;
    m.at[0] = {"supply \"A\"", "mA", 8.0, 4.0};
    return m;
}

TEST(mqtt_payload, scan) {
    struct scan_case {
        const char *name;
        block_snapshot block;
        daemon_status status;
        std::string expected;
    };
    block_snapshot extremes = sample_block();
    extremes.scan_count = -2147483647 - 1;
    extremes.filtered_mv[7] = 2147483647;
    extremes.raw_mv[7] = -2147483647 - 1;
    const auto none = std::nullopt;
    // The time is the newest reading's: the reply's arrival less the smallest age.
    const scan_case cases[] = {
        {"two active channels, fresh", sample_block(),
         status_with(unit_state::ok, {3, none, none, 1800, none, none, none, none}),
         "{\"scan_count\":42,\"time\":\"2024-05-01T12:00:00.247Z\",\"state\":\"ok\","
         "\"stale_ms\":1800,\"channels\":["
         "{\"channel\":1,\"name\":\"supply \\\"A\\\"\",\"unit\":\"mA\",\"value\":-16,"
         "\"filtered_mv\":-2500,\"raw_mv\":-2499,\"age_ms\":3,\"stale\":false},"
         "{\"channel\":4,\"name\":\"channel 4\",\"unit\":\"V\",\"value\":0.5,"
         "\"filtered_mv\":500,\"raw_mv\":501,\"age_ms\":1800,\"stale\":false}]}"},
        {"a silent unit: ages past the limit are stale", sample_block(),
         status_with(unit_state::silent, {1801, none, none, none, none, none, none, 99999}),
         "{\"scan_count\":42,\"time\":\"2024-05-01T11:59:58.449Z\",\"state\":\"silent\","
         "\"stale_ms\":1800,\"channels\":["
         "{\"channel\":1,\"name\":\"supply \\\"A\\\"\",\"unit\":\"mA\",\"value\":-16,"
         "\"filtered_mv\":-2500,\"raw_mv\":-2499,\"age_ms\":1801,\"stale\":true},"
         "{\"channel\":8,\"name\":\"channel 8\",\"unit\":\"V\",\"value\":4.5,"
         "\"filtered_mv\":4500,\"raw_mv\":4501,\"age_ms\":99999,\"stale\":true}]}"},
        {"no active channel: the reply's own time", sample_block(),
         status_with(unit_state::unplugged, {}),
         "{\"scan_count\":42,\"time\":\"2024-05-01T12:00:00.250Z\",\"state\":\"unplugged\","
         "\"stale_ms\":1800,\"channels\":[]}"},
        {"the words' extremes", extremes,
         status_with(unit_state::ok, {none, none, none, none, none, none, none, 0}),
         "{\"scan_count\":-2147483648,\"time\":\"2024-05-01T12:00:00.250Z\",\"state\":\"ok\","
         "\"stale_ms\":1800,\"channels\":[{\"channel\":8,\"name\":\"channel 8\","
         "\"unit\":\"V\",\"value\":2147483.647,\"filtered_mv\":2147483647,"
         "\"raw_mv\":-2147483648,\"age_ms\":0,\"stale\":false}]}"},
    };
    const meanings_table meanings = sample_meanings();
    std::string out = "left over from an earlier scan";
    for (const scan_case &c : cases) {
        SCOPED_TRACE(c.name);
        scan_payload(out, c.block, c.status, meanings.at, noon_ms);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(mqtt_payload, every_channel_active_before_the_first_scan) {
    daemon_status s;
    for (auto &age : s.age_ms) {
        age = 5;
    }
    std::string out;
    scan_payload(out, sample_block(), s, sample_meanings().at, noon_ms);
    EXPECT_NE(out.find("\"stale_ms\":1000"), std::string::npos) << out; // no scans yet: 1 s
    for (int channel = 1; channel <= ZELTA_CHANNELS; ++channel) {
        EXPECT_NE(out.find("{\"channel\":" + std::to_string(channel) + ","), std::string::npos)
            << channel;
    }
}

TEST(mqtt_payload, a_channel_as_json_and_its_value_alone) {
    struct channel_case {
        int32_t mv;
        channel_settings meaning;
        uint64_t age_ms;
        const char *json;
        const char *value;
    };
    const channel_case cases[] = {
        {2500, default_channel(0), 13,
         "{\"value\":2.5,\"unit\":\"V\",\"volts\":2.5,\"time\":\"2024-05-01T12:00:00.237Z\","
         "\"age_ms\":13}",
         "2.5"},
        {-5, default_channel(1), 0,
         "{\"value\":-0.005,\"unit\":\"V\",\"volts\":-0.005,"
         "\"time\":\"2024-05-01T12:00:00.250Z\",\"age_ms\":0}",
         "-0.005"},
        {0, default_channel(2), 1000,
         "{\"value\":0,\"unit\":\"V\",\"volts\":0,\"time\":\"2024-05-01T11:59:59.250Z\","
         "\"age_ms\":1000}",
         "0"},
        // 4..20 mA over 0..2.5 V: 4 + 6.4 x V
        {1250, {"loop", "mA", 6.4, 4.0}, 7,
         "{\"value\":12,\"unit\":\"mA\",\"volts\":1.25,\"time\":\"2024-05-01T12:00:00.243Z\","
         "\"age_ms\":7}",
         "12"},
        {-2147483647 - 1, default_channel(7), 1,
         "{\"value\":-2147483.648,\"unit\":\"V\",\"volts\":-2147483.648,"
         "\"time\":\"2024-05-01T12:00:00.249Z\",\"age_ms\":1}",
         "-2147483.648"},
    };
    std::string out;
    for (const channel_case &c : cases) {
        SCOPED_TRACE(c.json);
        channel_payload(out, c.mv, c.meaning, c.age_ms, noon_ms);
        EXPECT_EQ(out, c.json);
        EXPECT_EQ(value_text(c.mv, c.meaning), c.value);
    }
}

TEST(mqtt_payload, a_scan_in_state_unknown_says_nothing_of_channels_or_freshness) {
    std::string out = "left over from an earlier scan";
    unknown_scan_payload(out, sample_block(), noon_ms);
    EXPECT_EQ(out, "{\"scan_count\":" + std::to_string(sample_block().scan_count) +
                       ",\"time\":\"2024-05-01T12:00:00.250Z\",\"state\":\"unknown\","
                       "\"stale_ms\":null,\"channels\":[]}");
}

TEST(mqtt_payload, utc_time) {
    const std::pair<int64_t, const char *> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {noon_ms, "2024-05-01T12:00:00.250Z"},
        {951782400999, "2000-02-29T00:00:00.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto &[ms, text] : cases) {
        EXPECT_EQ(utc_time_text(ms), text) << ms;
    }
}

TEST(mqtt_topics, below_prefix_and_name) {
    const target_topics t = make_topics("plant/hall2", "zelta");
    EXPECT_EQ(t.scan, "plant/hall2/zelta/scan");
    EXPECT_EQ(t.availability, "plant/hall2/zelta/availability");
    EXPECT_EQ(t.channel[0], "plant/hall2/zelta/channel/1");
    EXPECT_EQ(t.channel[7], "plant/hall2/zelta/channel/8");
    EXPECT_EQ(t.channel_value[2], "plant/hall2/zelta/channel/3/value");
    EXPECT_EQ(t.state, "plant/hall2/zelta/state");
}

TEST(mqtt_discovery, ids_topics_and_expiry) {
    EXPECT_EQ(discovery_id("zelta/lab1", "hall"), "zelta_lab1_hall");
    EXPECT_EQ(discovery_id("plant.eu/h\xc3\xa9", "a-b_c.d"), "plant_eu_h___a-b_c_d");
    EXPECT_EQ(config_topic("homeassistant", "zelta_lab1_hall", 0),
              "homeassistant/sensor/zelta_lab1_hall_1/config");
    EXPECT_EQ(config_topic("ha", "x", 7), "ha/sensor/x_8/config");
    EXPECT_EQ(birth_topic("homeassistant"), "homeassistant/status");
    const std::tuple<uint64_t, int64_t, int64_t> expiry[] = {
        {1000, 100, 2}, {1000, 0, 1}, {0, 0, 1}, {19500, 60000, 80}, {1, 999, 1}};
    for (const auto &[stale_ms, gap_ms, seconds] : expiry) {
        EXPECT_EQ(expire_after_s(stale_ms, gap_ms), seconds) << stale_ms << " + " << gap_ms;
    }
}

TEST(mqtt_discovery, voltage_only_for_the_units_of_voltage_and_the_version_when_known) {
    const target_topics topics = make_topics("zelta/lab1", "hall");
    discovery_device device{"zelta_lab1_hall", "hall", ""};
    std::string out;
    const std::tuple<const char *, bool> units[] = {
        {"V", true}, {"mV", true}, {"mA", false}, {"\xc2\xb0""C", false}, {"", false}};
    for (const auto &[unit, voltage] : units) {
        channel_settings m = default_channel(2);
        m.unit = unit;
        sensor_config(out, topics, device, 2, m, 5);
        EXPECT_EQ(out.find("\"device_class\":\"voltage\"") != std::string::npos, voltage) << out;
        EXPECT_NE(out.find("\"unit_of_measurement\":\"" + std::string(unit) + "\""),
                  std::string::npos);
    }
    EXPECT_EQ(out.find("\"sw_version\":\"1.0\""), std::string::npos);
    device.sw_version = "1.0";
    sensor_config(out, topics, device, 2, default_channel(2), 5);
    EXPECT_NE(out.find("\"sw_version\":\"1.0\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"state_topic\":\"zelta/lab1/hall/channel/3\""), std::string::npos);
    EXPECT_NE(out.find("\"unique_id\":\"zelta_lab1_hall_3\""), std::string::npos);
}

TEST(mqtt_topics, parts_that_no_published_topic_may_hold) {
    const std::pair<std::string, const char *> refused[] = {
        {"", "is empty"},
        {std::string("a\0b", 3), "NUL"},
        {"a+", "wildcard"},
        {"#", "wildcard"},
        {"$SYS", "begins with $"},
        {"\xc3", "not UTF-8"},
        {"\xed\xa0\x80", "not UTF-8"}, // a UTF-16 surrogate
    };
    for (const auto &[part, reason] : refused) {
        std::string error;
        EXPECT_FALSE(check_topic_part(part, "the prefix", error)) << part;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        EXPECT_EQ(error.rfind("the prefix", 0), 0U) << error;
    }
    for (const std::string part : {"zelta/host", "a$b", "/leading", "caf\xc3\xa9", "sp ace"}) {
        std::string error;
        EXPECT_TRUE(check_topic_part(part, "the prefix", error)) << part << ": " << error;
    }
}

} // namespace
