// The exposition text and the snapshot document, from readings made up here:
// values, inactive channels, a silent unit, targets that are not up.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "exposition.h"
#include "history.h"
#include "snapshot_document.h"

namespace {

// The values are name, key and port. Readings keep a pointer to these objects and no copy, so they
// sit at namespace scope, where they outlive every reading built from them.
const daemon_target target_a{"a", 1098, 1050};
const daemon_target target_b{"b", 2000, 2001};

// An up target with channels 1, 2 and 8 active (1-based), as zeltad reports it.
target_reading up_reading(const daemon_target &target) {
    // Each value set here turns up again in a_up or in the snapshot tests, so a change to one
    // needs the same change there.
    daemon_status status;
    status.state = unit_state::ok;
    status.pid = 42;
    status.uptime_ms = 5012;
    status.scans = 61;
    status.good = 488;
    status.failed = 3;
    status.recoveries = 1;
    status.reopens = 2;
    // A channel without an age counts as inactive; nothing else here sets channel 3 apart from the
    // active ones. Channel 8 gets 60000 ms, so one channel is stale while the unit itself is still
    // ok.
    status.age_ms = {13,           3,
                     std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt,
                     std::nullopt, 60000};
    // The quotes and the backslash are there to be escaped in the device label.
    status.device = "/dev/serial/by-id/usb-\"x\"\\y";
    status.resolution = 12;
    snapshot_report report;
    report.key = target.key;
    report.other_attaches = 1;
    report.block.running = 1;
    report.block.scan_count = 61;
    // Channels 1 and 2 cover a plain and a small negative value, channel 8 both ends of the 32-bit
    // range. Channel 3 holds 777 in both arrays and must still not appear in the metrics. The
    // minimum is written as a subtraction because 2147483648 does not fit in an int.
    const int32_t filtered[8] = {1234, -5, 777, 0, 0, 0, 0, -2147483647 - 1};
    const int32_t raw[8] = {1240, 0, 777, 0, 0, 0, 0, 2147483647};
    std::copy(filtered, filtered + 8, report.block.filtered_mv);
    std::copy(raw, raw + 8, report.block.raw_mv);
    report.status = status;
    target_reading reading;
    reading.target = &target;
    // Liveness and up are separate fields: unknown_reading pairs up = true with a state that is
    // not liveness::up.
    reading.state = liveness::up;
    reading.up = true;
    reading.report = report;
    reading.status_wall_ms = 1717000000123;
    reading.version = "1.0";
    // Only channel 1 has a name, a unit and a scale. Channels 2 and 8 stay at their defaults and
    // come out as "channel 2" and "channel 8" in V, with a value equal to the filtered volts. The
    // quotes and the line feed in the name test the escaping of labels.
    reading.channels[0] = {"tank \"A\"\n", "bar", 2.0, -1.0};
    return reading;
}

// Liveness and up keep their defaults, which the snapshot test expects to read as "down" and
// false. With a block the report still has no status, and that is what must keep its numbers out
// of the metrics.
target_reading down_reading(const daemon_target &target, bool with_block) {
    target_reading reading;
    reading.target = &target;
    // The quotes inside the first message make the snapshot test check JSON escaping of the error
    // as well.
    reading.error = with_block ? "no reply to \"status\" within 2000 ms" : "no shared block";
    if (with_block) {
        snapshot_report report;
        report.key = target.key;
        report.block.running = 1;
        report.block.filtered_mv[0] = 999; // a stale value left in the block
        reading.report = report;
    }
    return reading;
}

// Sample lines by series (name and labels), and the families in the order of their TYPE lines.
struct parsed_text {
    std::map<std::string, std::string> samples;
    // A vector and not a set, so that a family announced twice stands here twice and fails the
    // comparison.
    std::vector<std::string> families;
    std::map<std::string, std::string> types;
    // Starts true and can only turn false, so one TYPE line without its own HELP line just before
    // it in the metadata spoils the whole text.
    bool help_before_each_type = true;
    bool ends_with_line_feed = false;
};

// Sorts each line by its prefix: HELP lines are only remembered, TYPE lines add a family, and
// whatever is left is taken as a sample. The final line feed is checked up front, because getline
// gives the same lines with or without it.
parsed_text parse(const std::string &text) {
    parsed_text parsed;
    parsed.ends_with_line_feed = !text.empty() && text.back() == '\n';
    std::istringstream lines(text);
    std::string line, last_help;
    while (std::getline(lines, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // The prefix is seven characters long, so the name runs from index 7 to the next
            // space.
            last_help = line.substr(7, line.find(' ', 7) - 7);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            parsed.families.push_back(name);
            parsed.types[name] = line.substr(line.rfind(' ') + 1);
            parsed.help_before_each_type = parsed.help_before_each_type && last_help == name;
        } else {
            // The split is at the last space because label values may hold spaces: the series with
            // name="channel 2" would break apart at the first one.
            const size_t space = line.rfind(' ');
            parsed.samples[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return parsed;
}

// The expected texts need exact integer work. Dividing -5 by 1000 gives 0 and loses the sign,
// INT64_MIN has no positive counterpart in 64 signed bits, and its 19 digits are more than a
// double can hold.
TEST(exporter_exposition, thousandths_are_exact_decimal_text) {
    const std::pair<int64_t, const char *> cases[] = {
        {1234, "1.234"},
        {-5, "-0.005"},
        {0, "0.000"},
        {2500, "2.500"},
        {-2500, "-2.500"},
        {999, "0.999"},
        {-1000, "-1.000"},
        {1, "0.001"},
        {-2147483648LL, "-2147483.648"},
        {2147483647, "2147483.647"},
        {INT64_MIN, "-9223372036854775.808"},
    };
    for (const auto &[value, text] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(thousandths(value), text);
    }
    EXPECT_EQ(thousandths(uint64_t{13}), "0.013");
    // Taken as signed, this value would be -1 and print as "-0.001", so unsigned input has to stay
    // unsigned all the way.
    EXPECT_EQ(thousandths(UINT64_MAX), "18446744073709551.615");
}

TEST(exporter_exposition, every_family_once_with_help_and_type_in_a_fixed_order) {
    // Two targets, so that a writer which repeated the HELP and TYPE lines for each target would
    // list the families twice.
    const parsed_text text = parse(metrics_text({up_reading(target_a), up_reading(target_b)}));
    const std::vector<std::string> families = {"zelta_build_info",
                                               "zelta_up",
                                               "zelta_target_info",
                                               "zelta_scans_total",
                                               "zelta_readings_total",
                                               "zelta_recoveries_total",
                                               "zelta_reopens_total",
                                               "zelta_unit_state",
                                               "zelta_channel_info",
                                               "zelta_channel_filtered_volts",
                                               "zelta_channel_raw_volts",
                                               "zelta_channel_value",
                                               "zelta_channel_last_reading_timestamp_seconds",
                                               "zelta_channel_stale"};
    EXPECT_EQ(text.families, families);
    EXPECT_TRUE(text.help_before_each_type);
    EXPECT_TRUE(text.ends_with_line_feed);
    std::map<std::string, std::string> types;
    for (const std::string &name : families) {
        // The rule for counters is the name itself: the last six characters must be "_total". The
        // size is tested first so that the subtraction cannot wrap for a short name.
        types[name] = name.size() > 6 && name.substr(name.size() - 6) == "_total" ? "counter"
                                                                                  : "gauge";
    }
    EXPECT_EQ(text.types, types);
}

struct series_case {
    // Becomes part of the test's name, so it must be unique within the table and made of letters,
    // digits and underscores.
    const char *name;
    std::vector<target_reading> readings;
    std::map<std::string, std::string> expected; // every sample line, by series
};

class exposition_series : public testing::TestWithParam<series_case> {};

TEST_P(exposition_series, holds_exactly_these_samples) {
    // The whole maps are compared, so a sample too many fails just as a missing or a wrong one
    // does.
    EXPECT_EQ(parse(metrics_text(GetParam().readings)).samples, GetParam().expected);
}

// The block scans, but no status reply of its zeltad came.
target_reading unknown_reading() {
    // Built on the reading that has a block, so the stale 999 is still in it; the expected samples
    // for this case show no volts at all.
    target_reading r = down_reading(target_a, true);
    r.state = liveness::unknown;
    r.up = true;
    r.error = "state unknown, the block scans: no status reply for too long";
    return r;
}

target_reading silent_reading() {
    // Only the state and the ages change, so the voltages must come out as they do for the unit
    // that is ok.
    target_reading r = up_reading(target_a);
    r.report->status->state = unit_state::silent;
    // The ages differ by 10 ms to give each channel its own timestamp: 1717000000.123 less 61.000
    // s is 1716999939.123 for channel 1, and channels 2 and 8 end in .133 and .143. A mix-up of
    // channels would show.
    r.report->status->age_ms = {61000,        60990,        std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, 60980};
    return r;
}

// The one sample that does not depend on any target. The version is joined in from the build's
// macro, so the table follows it.
const std::map<std::string, std::string> build = {
    {"zelta_build_info{version=\"" ZELTA_VERSION "\"}", "1"}};

// The full set for one healthy target, and the base that other cases alter. A unit has one
// zelta_unit_state series per state, with 1 on the current state and 0 on the other four.
const std::map<std::string, std::string> a_up = {
    {"zelta_build_info{version=\"" ZELTA_VERSION "\"}", "1"},
    {"zelta_up{target=\"a\"}", "1"},
    // Label values escaped: the device holds " and \.
    {"zelta_target_info{target=\"a\",device=\"/dev/serial/by-id/usb-\\\"x\\\"\\\\y\","
     "resolution=\"12\",version=\"1.0\"}",
     "1"},
    {"zelta_scans_total{target=\"a\"}", "61"},
    {"zelta_readings_total{target=\"a\",result=\"good\"}", "488"},
    {"zelta_readings_total{target=\"a\",result=\"failed\"}", "3"},
    {"zelta_recoveries_total{target=\"a\"}", "1"},
    {"zelta_reopens_total{target=\"a\"}", "2"},
    {"zelta_unit_state{target=\"a\",state=\"ok\"}", "1"},
    {"zelta_unit_state{target=\"a\",state=\"silent\"}", "0"},
    {"zelta_unit_state{target=\"a\",state=\"unplugged\"}", "0"},
    {"zelta_unit_state{target=\"a\",state=\"late\"}", "0"},
    {"zelta_unit_state{target=\"a\",state=\"unknown\"}", "0"},
    // Channels 1, 2 and 8 are active; 3 holds 777 mV in the block but is inactive.
    {"zelta_channel_info{target=\"a\",channel=\"1\",name=\"tank \\\"A\\\"\\n\",unit=\"bar\"}",
     "1"},
    {"zelta_channel_info{target=\"a\",channel=\"2\",name=\"channel 2\",unit=\"V\"}", "1"},
    {"zelta_channel_info{target=\"a\",channel=\"8\",name=\"channel 8\",unit=\"V\"}", "1"},
    {"zelta_channel_filtered_volts{target=\"a\",channel=\"1\"}", "1.234"},
    {"zelta_channel_filtered_volts{target=\"a\",channel=\"2\"}", "-0.005"},
    {"zelta_channel_filtered_volts{target=\"a\",channel=\"8\"}", "-2147483.648"},
    {"zelta_channel_raw_volts{target=\"a\",channel=\"1\"}", "1.240"},
    {"zelta_channel_raw_volts{target=\"a\",channel=\"2\"}", "0.000"},
    {"zelta_channel_raw_volts{target=\"a\",channel=\"8\"}", "2147483.647"},
    {"zelta_channel_value{target=\"a\",channel=\"1\"}", "1.468"}, // -1 + 2 x 1.234 bar
    {"zelta_channel_value{target=\"a\",channel=\"2\"}", "-0.005"},
    {"zelta_channel_value{target=\"a\",channel=\"8\"}", "-2147483.648"},
    // The reply came at 1717000000.123: less each channel's age.
    {"zelta_channel_last_reading_timestamp_seconds{target=\"a\",channel=\"1\"}",
     "1717000000.110"},
    {"zelta_channel_last_reading_timestamp_seconds{target=\"a\",channel=\"2\"}",
     "1717000000.120"},
    {"zelta_channel_last_reading_timestamp_seconds{target=\"a\",channel=\"8\"}",
     "1716999940.123"},
    // Stale after 1 s (61 scans in 5 s: 3 x 82 ms is less)
    {"zelta_channel_stale{target=\"a\",channel=\"1\"}", "0"},
    {"zelta_channel_stale{target=\"a\",channel=\"2\"}", "0"},
    {"zelta_channel_stale{target=\"a\",channel=\"8\"}", "1"},
};

// Replaces or adds series on a copy, so the shared tables stay as they are. It cannot take a
// series away, which is why the cases without values start from build and not from a_up.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string> &changes) {
    for (const auto &[series, value] : changes) {
        base[series] = value;
    }
    return base;
}

// Each case lists only what differs from its base. The silent unit, for example, does not mention
// the stale flag of channel 8, which a_up already has at 1. In the case with two targets the one
// that is down comes first, so it must not cut short the output for the one after it.
INSTANTIATE_TEST_SUITE_P(
    table, exposition_series,
    testing::ValuesIn(std::vector<series_case>{
        {"values_of_active_channels_only", {up_reading(target_a)}, a_up},
        {"a_silent_unit_keeps_its_values_and_shows_its_state_and_ages",
         {silent_reading()},
         with(a_up,
              {{"zelta_unit_state{target=\"a\",state=\"ok\"}", "0"},
               {"zelta_unit_state{target=\"a\",state=\"silent\"}", "1"},
               {"zelta_channel_last_reading_timestamp_seconds{target=\"a\",channel=\"1\"}",
                "1716999939.123"},
               {"zelta_channel_last_reading_timestamp_seconds{target=\"a\",channel=\"2\"}",
                "1716999939.133"},
               {"zelta_channel_last_reading_timestamp_seconds{target=\"a\",channel=\"8\"}",
                "1716999939.143"},
               {"zelta_channel_stale{target=\"a\",channel=\"1\"}", "1"},
               {"zelta_channel_stale{target=\"a\",channel=\"2\"}", "1"}})},
        {"a_target_without_status_is_down_and_shows_no_number",
         {down_reading(target_a, true)},
         with(build, {{"zelta_up{target=\"a\"}", "0"}})},
        {"a_scanning_block_without_status_is_up_in_state_unknown_without_values",
         {unknown_reading()},
         with(build,
              {{"zelta_up{target=\"a\"}", "1"},
               {"zelta_unit_state{target=\"a\",state=\"ok\"}", "0"},
               {"zelta_unit_state{target=\"a\",state=\"silent\"}", "0"},
               {"zelta_unit_state{target=\"a\",state=\"unplugged\"}", "0"},
               {"zelta_unit_state{target=\"a\",state=\"late\"}", "0"},
               {"zelta_unit_state{target=\"a\",state=\"unknown\"}", "1"}})},
        {"a_target_without_block_is_down",
         {down_reading(target_a, false)},
         with(build, {{"zelta_up{target=\"a\"}", "0"}})},
        {"one_target_down_leaves_the_other_whole",
         {down_reading(target_b, true), up_reading(target_a)},
         with(a_up, {{"zelta_up{target=\"b\"}", "0"}})},
        {"no_target_at_all", {}, build},
    }),
    [](const testing::TestParamInfo<series_case> &c) { return c.param.name; });

TEST(exporter_snapshot, every_target_with_the_snapshot_object_or_null_and_why_it_is_down) {
    target_reading up = up_reading(target_a);
    // The inner object is taken from snapshot_json itself, so this test pins down the wrapping:
    // the keys, their order, and that the object goes in unchanged.
    const std::string expected_up =
        "{\"name\":\"a\",\"key\":1098,\"port\":1050,\"up\":true,\"liveness\":\"up\","
        "\"error\":null,\"snapshot\":" +
        snapshot_json(*up.report) + "}";
    const std::string expected_no_block = "{\"name\":\"b\",\"key\":2000,\"port\":2001,\"up\":false,"
                                          "\"liveness\":\"down\",\"error\":\"no shared "
                                          "block\",\"snapshot\":null}";
    // Compared as a whole string, which also fixes that targets keep the order they were given in
    // and that the time is passed through as it is.
    EXPECT_EQ(snapshot_document({up, down_reading(target_b, false)}, 1717000000123),
              "{\"time_ms\":1717000000123,\"targets\":[" + expected_up + "," + expected_no_block +
                  "]}");

    // Down with a block: its words as read, and nothing that says they are fresh.
    const std::string down = snapshot_document({down_reading(target_b, true)}, 5);
    EXPECT_NE(down.find("\"error\":\"no reply to \\\"status\\\" within 2000 ms\""),
              std::string::npos)
        << down;
    // The stale 999 does appear here, unlike in the metrics, where this same reading yields only
    // zelta_up 0. A reader of the document has to go by up and liveness.
    EXPECT_NE(down.find("\"filtered_mv\":[999,"), std::string::npos) << down;
    // Ages and stale flags come from the status reply, so without one all eight entries are null,
    // not 0 or false.
    EXPECT_NE(down.find("\"state\":null,\"stale_ms\":null,\"age_ms\":[null,null,null,null,null,"
                        "null,null,null],\"stale\":[null,null,null,null,null,null,null,null]"),
              std::string::npos)
        << down;
    const std::string unknown = snapshot_document({unknown_reading()}, 5);
    EXPECT_NE(unknown.find("\"up\":true,\"liveness\":\"unknown\",\"error\":\"state unknown"),
              std::string::npos)
        << unknown;
    // Up is true here, yet the state stays null, as no status reply stands behind it.
    EXPECT_NE(unknown.find("\"state\":null,\"stale_ms\":null"), std::string::npos) << unknown;
    EXPECT_EQ(snapshot_document({}, 7), "{\"time_ms\":7,\"targets\":[]}");
}

TEST(exporter_snapshot, json_strings_escape_quotes_backslashes_and_control_bytes) {
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(json_string(""), "\"\"");
}

TEST(exporter_history, a_fixed_ring_of_the_last_points_oldest_first_with_gaps_as_null) {
    // Before start_history the ring has no points, yet the document must already have its full
    // shape, with one empty array for each of the eight channels.
    channel_history h;
    std::string out;
    append_history_json(out, h);
    EXPECT_EQ(out, "{\"time_ms\":[],\"mv\":[[],[],[],[],[],[],[],[]]}") << "not started";

    start_history(h);
    ASSERT_EQ(h.ring.size(), history_points);
    // Kept to compare after the loop: a ring that grew or was replaced would most likely sit at
    // another address.
    const history_point *memory = h.ring.data();
    // A fresh history is due at once, even at time 0, without waiting for a first step to pass.
    EXPECT_TRUE(history_due(h, 0));
    // Two rings' worth and three more: the last history_points stay.
    const size_t total = 2 * history_points + 3;
    // The three extra points leave the oldest one in the middle of the ring, so output that simply
    // began at index 0 would be out of order.
    for (size_t i = 0; i < total; ++i) {
        int32_t mv[ZELTA_CHANNELS];
        for (int c = 0; c < ZELTA_CHANNELS; ++c) {
            // The value encodes both the point and the channel: point 7 gives 70 for the first
            // channel and 71 for the second. The third channel gets a gap in every point.
            mv[c] = c == 2 ? history_gap : static_cast<int32_t>(i) * 10 + c;
        }
        add_history_point(h, 1000 * static_cast<int64_t>(i), mv);
    }
    EXPECT_EQ(h.ring.data(), memory) << "no allocation after the start";
    EXPECT_EQ(h.count, history_points);
    out.clear();
    append_history_json(out, h);
    // The points before this index have been overwritten, so the first time in the output must be
    // this index times 1000 ms.
    const size_t oldest = total - history_points;
    EXPECT_EQ(out.rfind("{\"time_ms\":[" + std::to_string(oldest * 1000) + "," +
                            std::to_string((oldest + 1) * 1000) + ",",
                        0),
              0U)
        << out.substr(0, 80);
    // Anchored on the closing bracket of the time array, so the newest point must also be the last
    // one.
    EXPECT_NE(out.find("," + std::to_string((total - 1) * 1000) + "],\"mv\":[["), std::string::npos);
    // channel 1 oldest first, channel 3 all gaps
    EXPECT_NE(out.find("\"mv\":[[" + std::to_string(oldest * 10) + ","), std::string::npos);
    // The bracket and comma in front show that the nulls open a channel's own array and are not
    // stray gaps inside another one.
    EXPECT_NE(out.find("],[null,null,"), std::string::npos);
}

TEST(exporter_history, a_point_each_step_on_its_pace_and_after_a_stall_from_now) {
    channel_history h;
    start_history(h);
    // The point at 2010 is 10 ms late, but the next is due at 3000 and not at 3010, so small
    // delays do not add up. After the stall up to 9000 a single point is due and the steps missed
    // are not made up: 9999 is too early again and 10000 is due.
    const std::pair<int64_t, bool> ticks[] = {{0, true},     {500, false},  {999, false},
                                              {1000, true},  {1990, false}, {2010, true},
                                              {2999, false}, {3000, true},  {9000, true},
                                              {9999, false}, {10000, true}};
    for (const auto &[now_ms, due] : ticks) {
        SCOPED_TRACE(now_ms);
        EXPECT_EQ(history_due(h, now_ms), due);
        if (due) {
            // Only a due tick moves the schedule on, so the ticks answered with false must leave
            // the later answers unchanged.
            note_history_step(h, now_ms);
        }
    }
}

} // namespace
