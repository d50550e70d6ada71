// zelta-exporter's up and state from the block first, end to end: a killed
// zeltad whose port another zeltad answers reads as down, and a unit that
// scans on under a flood of status requests stays up.
#include <gtest/gtest.h>

#include "exporter/exporter_support.h"
#include "support/status_flood.h"

namespace {

// The value of one series in a /metrics text, or "" when it is missing.
std::string series_value(const std::string &metrics, const std::string &series) {
    const size_t at = metrics.find("\n" + series + " ");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + series.size() + 2;
    return metrics.substr(from, metrics.find('\n', from) - from);
}

class exporter_liveness : public testing::Test {
  protected:
    void TearDown() override {
        stop_exporter(exporter);
        stop_pair(a);
        stop_pair(b);
    }

    void start_unit(daemon_pair &pair, const char *name, const char *resolution) {
        std::string why;
        ASSERT_TRUE(start_pair(pair, name, {"--channel", "1=const:100"},
                               {"-r", resolution, "-t", "S-------"}, why))
            << why;
    }

    std::string metrics() { return http_get(exporter.address, "/metrics").body; }

    daemon_pair a;
    daemon_pair b;
    exporter_run exporter;
};

TEST_F(exporter_liveness, a_killed_zeltad_reads_down_though_another_answers_its_port) {
    start_unit(a, "a", "8");
    start_unit(b, "b", "8");
    const std::string target =
        "a=" + std::to_string(a.zeltad.key) + ":" + std::to_string(b.zeltad.port);
    exporter = start_exporter({"--target", target});
    ASSERT_FALSE(exporter.address.empty()) << read_file(exporter.process.err_path);
    // B's status names B's key: it says nothing of A's block, which scans on.
    ASSERT_TRUE(eventually(
        [&] { return series_value(metrics(), "zelta_unit_state{target=\"a\",state=\"unknown\"}") == "1"; },
        5000))
        << metrics();
    EXPECT_EQ(series_value(metrics(), "zelta_up{target=\"a\"}"), "1");
    EXPECT_EQ(series_value(metrics(), "zelta_channel_volts{target=\"a\",channel=\"1\",value=\"filtered\"}"), "")
        << "no value without a status of its own";

    stop_program(a.zeltad.process); // SIGKILL: running stays 1, the block stays
    ASSERT_TRUE(eventually([&] { return series_value(metrics(), "zelta_up{target=\"a\"}") == "0"; },
                           10000))
        << metrics();
    const std::string text = metrics();
    EXPECT_EQ(series_value(text, "zelta_up{target=\"a\"}"), "0");
    EXPECT_EQ(text.find("target=\"a\",channel"), std::string::npos) << text;
    const std::string snapshot = http_get(exporter.address, "/api/v1/snapshot").body;
    EXPECT_NE(snapshot.find("\"up\":false,\"liveness\":\"down\",\"error\":\"no new scan"),
              std::string::npos)
        << snapshot;
}

TEST_F(exporter_liveness, a_flood_of_status_requests_leaves_a_scanning_unit_up) {
    start_unit(a, "a", "12"); // a slow step: the flood keeps zeltad's queue full
    exporter = start_exporter({"--target", target_option(a)});
    ASSERT_FALSE(exporter.address.empty()) << read_file(exporter.process.err_path);
    ASSERT_TRUE(eventually(
        [&] { return series_value(metrics(), "zelta_unit_state{target=\"a\",state=\"ok\"}") == "1"; },
        5000))
        << metrics();

    int unknown = 0;
    {
        status_flood flood(a.zeltad.port, 1000);
        const double end = monotonic_seconds() + 6.0;
        while (monotonic_seconds() < end) {
            const std::string text = metrics();
            ASSERT_EQ(series_value(text, "zelta_up{target=\"a\"}"), "1") << text;
            unknown += series_value(text, "zelta_unit_state{target=\"a\",state=\"unknown\"}") == "1";
            usleep(200 * 1000);
        }
        EXPECT_GT(flood.sent(), 3000);
    }
    EXPECT_GT(unknown, 0) << "the flood kept the status from the exporter";
    EXPECT_TRUE(eventually(
        [&] { return series_value(metrics(), "zelta_unit_state{target=\"a\",state=\"ok\"}") == "1"; },
        15000))
        << "answers again once the flood ends: " << metrics();
}

} // namespace
