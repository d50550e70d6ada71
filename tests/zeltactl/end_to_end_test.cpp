// zeltactl against a running zeltad that drives zelta-sim: the block as the
// daemon publishes it, a query, and an orderly stop through the block.
#include <gtest/gtest.h>

#include <unistd.h>

#include "client_block.h"
#include "support/daemon.h"

namespace {

constexpr int run_ms = 10000; // generous: the machine may be busy

class end_to_end : public testing::Test {
  protected:
    sim_unit sim;
    child_process daemon;
    int key = unique_key();
    int port = free_udp_port();

    void TearDown() override {
        stop_program(daemon);
        stop_sim(sim);
        remove_segment(key);
    }
    // Every command on the daemon's own key and port.
    run_result zeltactl_run(std::vector<std::string> args) {
        std::vector<std::string> line = {zeltactl(), args[0], "-p", std::to_string(port)};
        if (args[0] != "query") {
            line.insert(line.end(), {"-k", key_text()});
        }
        line.insert(line.end(), args.begin() + 1, args.end());
        return run_program(line, {}, run_ms);
    }
    std::string key_text() const { return std::to_string(key); }
};

TEST_F(end_to_end, show_query_and_stop_against_a_running_daemon) {
    // Channels 1 and 4 hold 1000 and -2048 counts; at 12 bits that is 610 and
    // -1250 mV, and with factor 1 the filter follows at once.
    ASSERT_TRUE(start_sim(sim, {"--channel", "1=const:1000", "--channel", "4=const:-2048",
                                "--conversion-percent", "10"}));
    daemon = start_daemon(sim, {"-r", "12", "-t", "S--S----", "-f", "1"}, key, port).process;
    const std::string settled = "\"running\":1,\"scan_count\":";
    ASSERT_TRUE(eventually(
        [&] {
            const std::string json = zeltactl_run({"show", "--json"}).out;
            const size_t at = json.find(settled);
            return at != std::string::npos && std::atoi(json.c_str() + at + settled.size()) >= 4;
        },
        run_ms))
        << read_file(daemon.out_path);

    const auto shown = zeltactl_run({"show", "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("\"daemon_attached\":true,\"other_attaches\":1,\"running\":1"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find(
                  "\"filtered_mv\":[610,0,0,-1250,0,0,0,0],\"raw_mv\":[610,0,0,-1250,0,0,0,0]"),
              std::string::npos)
        << shown.out;

    const auto current =
        zeltactl_run({"query", "-H", "127.0.0.1", "current"});
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(current.out, "  610.50\n-1250.31\n");

    const auto stopped = zeltactl_run({"stop", "--wait"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(wait_program(daemon, run_ms), 0) << read_file(daemon.out_path);

    // The block outlives the daemon with running at 0 and nobody on it.
    const auto after = zeltactl_run({"show", "--json"});
    EXPECT_NE(after.out.find("\"daemon_attached\":false,\"other_attaches\":0,\"running\":0"),
              std::string::npos)
        << after.out;
}

} // namespace
