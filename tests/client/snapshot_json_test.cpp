// The snapshot JSON of `zeltactl show --json` and the exporter: the block's
// words as read, with and without a status reply.
#include <gtest/gtest.h>
#include <limits>

#include "client/snapshot_json.h"

namespace {

snapshot_report sample_report() {
    snapshot_report r;
    r.key = 1098;
    r.other_attaches = 1;
    r.block.running = 1;
    r.block.scan_count = -2147483647 - 1;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        r.block.filtered_mv[i] = i * 100 - 2500;
        r.block.raw_mv[i] = i;
    }
    return r;
}

daemon_status sample_status() {
    daemon_status s;
    s.state = unit_state::silent;
    s.pid = 4242;
    s.uptime_ms = 60000;
    s.scans = 100; // 600 ms a scan: stale after 1800 ms
    s.age_ms = {3, 1800, 1801, std::nullopt, 99999, std::nullopt, std::nullopt, 0};
    return s;
}

const std::string block_part =
    "{\"key\":1098,\"daemon_attached\":true,\"other_attaches\":1,\"running\":1,"
    "\"scan_count\":-2147483648,\"filtered_mv\":[-2500,-2400,-2300,-2200,-2100,-2000,-1900,-1800],"
    "\"raw_mv\":[0,1,2,3,4,5,6,7]";

TEST(client_snapshot_json, with_a_status_reply) {
    struct json_case {
        const char *name;
        uint64_t setting_ms;
        std::string health;
    };
    const json_case cases[] = {
        {"default limit", 0,
         ",\"state\":\"silent\",\"stale_ms\":1800,\"age_ms\":[3,1800,1801,null,99999,null,null,0],"
         "\"stale\":[false,false,true,null,true,null,null,false]}"},
        {"own limit", 2,
         ",\"state\":\"silent\",\"stale_ms\":2,\"age_ms\":[3,1800,1801,null,99999,null,null,0],"
         "\"stale\":[true,true,true,null,true,null,null,false]}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        snapshot_report r = sample_report();
        r.status = sample_status();
        r.stale_setting_ms = c.setting_ms;
        EXPECT_EQ(snapshot_json(r), block_part + c.health);
    }
}

TEST(client_snapshot_json, without_a_status_reply_nothing_claims_freshness) {
    snapshot_report r = sample_report();
    r.other_attaches = 0;
    r.stale_setting_ms = 5000;
    std::string expected = block_part;
    const std::string attached = "true,\"other_attaches\":1";
    expected.replace(expected.find(attached), attached.size(), "false,\"other_attaches\":0");
    expected += ",\"state\":null,\"stale_ms\":null,"
                "\"age_ms\":[null,null,null,null,null,null,null,null],"
                "\"stale\":[null,null,null,null,null,null,null,null]}";
    std::string out = "[";
    append_snapshot_json(out, r);
    EXPECT_EQ(out, "[" + expected);
}

TEST(client_snapshot_json, the_status_alone_with_every_counter) {
    daemon_status s = sample_status();
    s.good = 18446744073709551615u;
    s.failed = 7;
    s.recoveries = 2;
    s.reopens = 1;
    std::string out;
    append_status_json(out, s, 0);
    EXPECT_EQ(out, "{\"state\":\"silent\",\"pid\":4242,\"uptime_ms\":60000,\"scans\":100,"
                   "\"good\":18446744073709551615,\"failed\":7,\"recoveries\":2,\"reopens\":1,"
                   "\"stale_ms\":1800,\"age_ms\":[3,1800,1801,null,99999,null,null,0],"
                   "\"stale\":[false,false,true,null,true,null,null,false],"
                   "\"resolution\":null,\"filter\":null,\"filter_time_constant_s\":null}");
    // 600 ms a scan at factor 4: 2.4 s.
    s.uptime_ms = 60000;
    s.scans = 100;
    s.resolution = 12;
    s.filter = 4;
    out.clear();
    append_status_json(out, s, 0);
    EXPECT_NE(out.find(",\"resolution\":12,\"filter\":4,\"filter_time_constant_s\":2.4}"),
              std::string::npos)
        << out;
}

} // namespace

// Numbers as JSON: ten significant digits, as "%.10g" writes them, and null
// for what JSON cannot hold.
TEST(client_snapshot_json, numbers_as_ten_significant_digits) {
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {2.5, "2.5"},
        {-0.0, "-0"},
        {0.1 + 0.2, "0.3"},
        {20.000000004, "20"},
        {1234567890123.0, "1.23456789e+12"},
        {0.00001, "1e-05"},
        {-2.5e-300, "-2.5e-300"},
        {6.4 * 2.5 + 4, "20"},
        {1.0 / 3.0, "0.3333333333"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_number(c.value), c.text);
    }
}
