// The serial line going away and coming back, and a line held by another daemon.
#include <cstdio>
#include <unistd.h>

#include "e2e/daemon_fixture.h"

namespace {

// User plus system CPU time of a process, in seconds.
double cpu_seconds(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) {
        return -1;
    }
    unsigned long utime = 0, stime = 0;
    std::sscanf(stat.c_str() + end_of_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class line_test : public daemon_test {
  protected:
    void start_ramp() {
        start_scanning({"--instant", "--channel", "1=ramp:from=-200,to=200,period=2"},
                       {"-r", "8", "-t", "SS------"}, 3);
    }
    bool raw_moves(int timeout_ms) {
        const int first = load_word(block->raw_mv[0]);
        return eventually([&] { return load_word(block->raw_mv[0]) != first; }, timeout_ms);
    }
};

TEST_F(line_test, an_unplugged_unit_is_waited_for_and_taken_back_when_replugged) {
    start_ramp();
    ASSERT_TRUE(raw_moves(3000));
    control("unplug");
    usleep(300000); // the last reading in flight ends

    const int raw = load_word(block->raw_mv[0]);
    const int scans = load_word(block->scan_count);
    const double cpu_before = cpu_seconds(zeltad.process.pid);
    usleep(2000000);
    const double cpu_used = cpu_seconds(zeltad.process.pid) - cpu_before;
    EXPECT_EQ(load_word(block->raw_mv[0]), raw);
    EXPECT_GT(load_word(block->scan_count), scans); // still scanning, readings timing out
    EXPECT_EQ(udp_query(port, "version\n", 1000).value_or(""), "1.0\n");
    EXPECT_LT(cpu_used, 0.5) << "busy loop while the device is gone";
    EXPECT_EQ(wait_program(zeltad.process, 0), -1) << "zeltad died";

    control("replug");
    EXPECT_TRUE(raw_moves(15000));
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(line_test, a_daemon_whose_unit_is_gone_still_stops_cleanly) {
    start_ramp();
    control("unplug");
    usleep(500000);
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(line_test, a_second_daemon_on_the_same_line_is_refused) {
    start_ramp();
    const int other_key = unique_key();
    const run_result second = run_program({ZELTAD_BIN, "-k", std::to_string(other_key), "-p",
                                           std::to_string(free_udp_port()), sim.link});
    remove_segment(other_key);
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.out, "zeltad: Unable to open " + sim.link + "\n");
    // The first goes on as before.
    const int scans = load_word(block->scan_count);
    ASSERT_TRUE(wait_for_scans(block, scans + 5, 5000));
    EXPECT_TRUE(raw_moves(3000));
    for (const auto &r : sim_requests(sim)) {
        EXPECT_EQ(r.action, "answered");
    }
    EXPECT_EQ(stop_daemon(), 0);
}

} // namespace
