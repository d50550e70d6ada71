// The acquisition loop seen from outside: what the unit is asked, what the
// block and the query server publish, and the recovery of a silent unit.
#include <string>

#include "e2e/daemon_fixture.h"
#include "filter/filter.h"

namespace {

struct millivolt_case {
    int resolution;
    int counts[8];
    int mv[8];
    const char *current; // "current\n" reply with the default units
};

class millivolts_test : public daemon_test, public testing::WithParamInterface<millivolt_case> {};

TEST_P(millivolts_test, counts_are_published_truncated_toward_zero) {
    const auto &c = GetParam();
    std::vector<std::string> sim_options{"--instant"};
    for (int i = 0; i < 8; ++i) {
        sim_options.push_back("--channel");
        sim_options.push_back(std::to_string(i + 1) + "=const:" + std::to_string(c.counts[i]));
    }
    start_scanning(sim_options, {"-r", std::to_string(c.resolution)}, 2);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(load_word(block->raw_mv[i]), c.mv[i]);
        EXPECT_EQ(load_word(block->filtered_mv[i]), c.mv[i]);
    }
    EXPECT_EQ(udp_query(port, "current\n", 2000).value_or("no reply"), c.current);
}

INSTANTIATE_TEST_SUITE_P(
    table, millivolts_test,
    testing::ValuesIn(std::vector<millivolt_case>{
        {8,
         {1, -1, 255, -255, 100, 0, 128, -300},
         {9, -9, 2500, -2500, 980, 0, 1254, -2500},
         "    9.80\n   -9.80\n 2500.00\n-2500.00\n  980.39\n    0.00\n 1254.90\n-2500.00\n"},
        {12,
         {4095, -2048, 100, -1, 1, 2047, -4095, 3000},
         {2500, -1250, 61, 0, 0, 1249, -2500, 1831},
         " 2500.00\n-1250.31\n   61.05\n   -0.61\n    0.61\n 1249.69\n-2500.00\n 1831.50\n"},
        {16,
         {65535, -65535, -32767, -26, 1000, 26, 32768, 70000},
         {2500, -2500, -1249, 0, 38, 0, 1250, 2500},
         " 2500.00\n-2500.00\n-1249.98\n   -0.99\n   38.15\n    0.99\n 1250.02\n 2500.00\n"},
    }));

TEST_F(daemon_test, readings_pass_the_filter_on_their_way_to_block_and_queries) {
    const std::vector<int> samples{100, 120, 90, 200, 110};
    start({"--instant", "--channel", "4=list:100,120,90,200,110"},
          {"-r", "8", "-t", "---S----", "-u", "a"});
    ASSERT_TRUE(wait_for_scans(block, 5, 10000));
    EXPECT_EQ(stop_daemon(), 0);

    // The outputs that the same readings give, scan by scan (the list stays at its last).
    const int scans = load_word(block->scan_count);
    channel_filter model{};
    filter_init(&model, 10);
    for (int i = 0; i < scans; ++i) {
        filter_update(&model, samples[std::min<size_t>(static_cast<size_t>(i), 4)]);
    }
    EXPECT_EQ(load_word(block->filtered_mv[3]), model.output * 2500 / 255);
    EXPECT_EQ(load_word(block->raw_mv[3]), 110 * 2500 / 255);
}

TEST_F(daemon_test, the_query_server_shows_the_settled_filter_in_counts) {
    start_scanning({"--instant", "--channel", "4=list:100,120,90,200,110"},
                   {"-r", "8", "-t", "---S----", "-u", "a"}, 5);
    // From 102 after the fifth reading the output creeps up to 110.
    ASSERT_TRUE(eventually([&] { return udp_query(port, "current\n", 500) == "110\n"; }, 10000));
    EXPECT_EQ(udp_query(port, "params\n", 500).value_or(""), "1\n");
    EXPECT_EQ(udp_query(port, "param 1\n", 500).value_or(""),
              "1,\"Channel 4\",\"\",6,0, -255.00,  255.00\n");
    EXPECT_EQ(load_word(block->filtered_mv[3]), 1078);
}

TEST_F(daemon_test, the_unit_is_asked_for_active_channels_in_order_with_their_flags) {
    start_scanning({"--instant"}, {"-r", "10", "-t", "s-Ab--x-"}, 3);
    EXPECT_EQ(stop_daemon(), 0);
    const int scans = load_word(block->scan_count);
    const auto reads = requests("read");
    ASSERT_EQ(reads.size(), 4u * static_cast<size_t>(scans));
    const int channels[] = {1, 3, 4, 7};
    const int types[] = {1, 0, 0, 0}; // 's' counts as 'S' once upper-cased
    for (size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i].channel, channels[i % 4]);
        EXPECT_EQ(reads[i].type, types[i % 4]);
        EXPECT_EQ(reads[i].resolution, 10);
        EXPECT_EQ(reads[i].byte, (channels[i % 4] - 1) * 32 + 9 * 2 + types[i % 4]);
    }
}

TEST_F(daemon_test, queries_are_answered_while_scanning) {
    start_scanning({}, {"-r", "12", "-u", "m"}, 1);
    for (int i = 0; i < 20; ++i) {
        const auto reply = udp_query(port, "current\n", 1000);
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_EQ(reply->size(), 8u * 9u);
    }
    EXPECT_EQ(udp_query(port, "version\n", 1000).value_or(""), "1.0\n");
    EXPECT_EQ(udp_query(port, "param 8\n", 1000).value_or(""),
              "8,\"Channel 8\",\"mV\",7, 2,-2500,2500\n");
}

// Recovery: the requests the unit sees after failures, from its log.
class recovery_test : public daemon_test {
  protected:
    // Requests logged after the first `skip` ones, as "v" (version) or "r" (reading),
    // with the action when it is not "answered".
    std::string sequence_after(size_t skip) {
        std::string text;
        const auto all = sim_requests(sim);
        for (size_t i = skip; i < all.size(); ++i) {
            text += all[i].meaning == "version" ? "v" : "r";
            if (all[i].action != "answered") {
                text += "(" + all[i].action + ")";
            }
            text += " ";
        }
        return text;
    }
    size_t logged() { return sim_requests(sim).size(); }
};

TEST_F(recovery_test, four_failures_across_channels_and_scans_bring_one_probe) {
    start_scanning({"--instant"}, {"-r", "8", "-t", "------SS"}, 3);
    control("fault silent 4 readings"); // two channels a scan: the four span two scans or three
    const size_t start_at = logged();
    ASSERT_TRUE(eventually([&] { return logged() >= start_at + 9; }, 10000));
    const std::string seen = sequence_after(start_at);
    EXPECT_EQ(seen.substr(0, seen.find(" v ") + 3),
              "r(silent) r(silent) r(silent) r(silent) v ");
    EXPECT_EQ(modem_events(sim.modem_log).size(), 3u); // the start-up reset alone
}

TEST_F(recovery_test, three_failures_then_a_good_reading_bring_none) {
    start_scanning({"--instant"}, {"-r", "8", "-t", "SSSS----"}, 3);
    control("fault silent 3 readings");
    const size_t start_at = logged();
    ASSERT_TRUE(eventually([&] { return logged() >= start_at + 20; }, 10000));
    EXPECT_EQ(requests("version").size(), 1u) << sequence_after(start_at);
    // A second run of three after the good reading: the count started again.
    control("fault silent 3 readings");
    const size_t again = logged();
    ASSERT_TRUE(eventually([&] { return logged() >= again + 20; }, 10000));
    EXPECT_EQ(requests("version").size(), 1u) << sequence_after(again);
}

TEST_F(recovery_test, a_failed_probe_brings_a_reset_and_a_second_probe) {
    start_scanning({"--instant"}, {"-r", "8", "-t", "SS------"}, 3);
    control("fault silent 6");
    const size_t start_at = logged();
    ASSERT_TRUE(eventually([&] { return requests("version").size() >= 4; }, 10000));
    ASSERT_TRUE(eventually([&] { return logged() >= start_at + 9; }, 5000));
    const auto all = sim_requests(sim);
    std::string seen = sequence_after(start_at);
    // Four silent readings; the probe and its retry stay silent; reset; probe again.
    EXPECT_EQ(seen.substr(0, seen.find(" v ") + 3),
              "r(silent) r(silent) r(silent) r(silent) v(silent) v(silent) v ");
    const auto events = modem_events(sim.modem_log);
    ASSERT_EQ(events.size(), 6u);
    const auto versions = requests("version");
    EXPECT_EQ(events[3].request + " " + events[3].lines, "TIOCMBIC DTR");
    EXPECT_EQ(events[4].request + " " + events[4].lines, "TIOCMBIC RTS");
    EXPECT_EQ(events[5].request + " " + events[5].lines, "TIOCMBIS RTS");
    EXPECT_GT(events[3].t, versions[2].t);
    EXPECT_LT(events[5].t, versions[3].t);
    EXPECT_GE(versions[3].t - events[5].t, 0.2);
}

TEST_F(recovery_test, values_hold_while_the_unit_is_silent_and_move_when_it_answers) {
    start_scanning({"--instant", "--channel", "1=const:100"}, {"-r", "8", "-t", "S-------"}, 3);
    control("fault silent");
    const int scans = load_word(block->scan_count);
    ASSERT_TRUE(eventually([&] { return requests("version").size() >= 5; }, 15000));
    EXPECT_GT(load_word(block->scan_count), scans); // scans go on, each reading timing out
    EXPECT_EQ(load_word(block->raw_mv[0]), 980);
    EXPECT_EQ(load_word(block->filtered_mv[0]), 980);
    EXPECT_EQ(udp_query(port, "current\n", 1000).value_or(""), "  980.39\n");

    control("channel 1=const:200");
    control("healthy");
    ASSERT_TRUE(eventually([&] { return load_word(block->raw_mv[0]) == 1960; }, 10000));
    ASSERT_TRUE(eventually([&] { return load_word(block->filtered_mv[0]) == 1960; }, 10000));
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(recovery_test, spoiled_replies_never_reach_the_block) {
    start_scanning({"--instant", "--channel", "1=const:100"}, {"-r", "8", "-t", "S-------"}, 3);
    for (const char *fault : {"garbage", "short", "surplus"}) {
        SCOPED_TRACE(fault);
        control(std::string("fault ") + fault + " readings");
        control("channel 1=const:-200"); // what the spoiled replies carry
        const size_t spoiled_from = logged();
        ASSERT_TRUE(eventually([&] { return logged() >= spoiled_from + 6; }, 5000));
        control("channel 1=const:100");
        const size_t back_from = logged();
        ASSERT_TRUE(eventually([&] { return logged() >= back_from + 2; }, 5000));
        control("healthy");
        EXPECT_NE(sequence_after(spoiled_from).find(std::string("r(") + fault + ")"),
                  std::string::npos);
        EXPECT_EQ(load_word(block->raw_mv[0]), 980);
        EXPECT_EQ(load_word(block->filtered_mv[0]), 980);
    }
}

} // namespace
