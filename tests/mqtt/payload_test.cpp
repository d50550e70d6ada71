// The payloads of the scan and channel topics, and the topics themselves.
#include <gtest/gtest.h>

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

TEST(mqtt_payload, scan) {
    struct scan_case {
        const char *name;
        block_snapshot block;
        daemon_status status;
        std::string expected;
    };
    block_snapshot extremes = sample_block();
    extremes.scan_count = -2147483647 - 1;
    extremes.filtered_mv[0] = 2147483647;
    extremes.raw_mv[0] = -2147483647 - 1;
    const auto none = std::nullopt;
    const scan_case cases[] = {
        {"two active channels, fresh", sample_block(),
         status_with(unit_state::ok, {3, none, none, 1800, none, none, none, none}),
         "{\"scan_count\":42,\"time\":\"2024-05-01T12:00:00.250Z\",\"state\":\"ok\","
         "\"stale_ms\":1800,\"channels\":["
         "{\"channel\":1,\"filtered_mv\":-2500,\"raw_mv\":-2499,\"age_ms\":3,\"stale\":false},"
         "{\"channel\":4,\"filtered_mv\":500,\"raw_mv\":501,\"age_ms\":1800,\"stale\":false}]}"},
        {"a silent unit: ages past the limit are stale", sample_block(),
         status_with(unit_state::silent, {1801, none, none, none, none, none, none, 99999}),
         "{\"scan_count\":42,\"time\":\"2024-05-01T12:00:00.250Z\",\"state\":\"silent\","
         "\"stale_ms\":1800,\"channels\":["
         "{\"channel\":1,\"filtered_mv\":-2500,\"raw_mv\":-2499,\"age_ms\":1801,\"stale\":true},"
         "{\"channel\":8,\"filtered_mv\":4500,\"raw_mv\":4501,\"age_ms\":99999,\"stale\":true}]}"},
        {"no active channel", sample_block(), status_with(unit_state::unplugged, {}),
         "{\"scan_count\":42,\"time\":\"2024-05-01T12:00:00.250Z\",\"state\":\"unplugged\","
         "\"stale_ms\":1800,\"channels\":[]}"},
        {"the words' extremes", extremes,
         status_with(unit_state::ok, {0, none, none, none, none, none, none, none}),
         "{\"scan_count\":-2147483648,\"time\":\"2024-05-01T12:00:00.250Z\",\"state\":\"ok\","
         "\"stale_ms\":1800,\"channels\":[{\"channel\":1,\"filtered_mv\":2147483647,"
         "\"raw_mv\":-2147483648,\"age_ms\":0,\"stale\":false}]}"},
    };
    std::string out = "left over from an earlier scan";
    for (const scan_case &c : cases) {
        SCOPED_TRACE(c.name);
        scan_payload(out, c.block, c.status, noon_ms);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(mqtt_payload, every_channel_active_before_the_first_scan) {
    daemon_status s;
    for (auto &age : s.age_ms) {
        age = 5;
    }
    std::string out;
    scan_payload(out, sample_block(), s, noon_ms);
    EXPECT_NE(out.find("\"stale_ms\":1000"), std::string::npos) << out; // no scans yet: 1 s
    for (int channel = 1; channel <= ZELTA_CHANNELS; ++channel) {
        EXPECT_NE(out.find("{\"channel\":" + std::to_string(channel) + ","), std::string::npos)
            << channel;
    }
}

TEST(mqtt_payload, a_scan_in_state_unknown_says_nothing_of_channels_or_freshness) {
    std::string out = "left over from an earlier scan";
    unknown_scan_payload(out, sample_block(), noon_ms);
    EXPECT_EQ(out, "{\"scan_count\":" + std::to_string(sample_block().scan_count) +
                       ",\"time\":\"2024-05-01T12:00:00.250Z\",\"state\":\"unknown\","
                       "\"stale_ms\":null,\"channels\":[]}");
}

TEST(mqtt_payload, channel_value_is_a_plain_number) {
    const std::pair<int32_t, const char *> cases[] = {
        {0, "0"}, {2500, "2500"}, {-1250, "-1250"}, {-2147483647 - 1, "-2147483648"}};
    for (const auto &[mv, text] : cases) {
        EXPECT_EQ(channel_payload(mv), text);
    }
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
