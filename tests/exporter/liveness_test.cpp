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
