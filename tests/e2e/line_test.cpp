// The serial line going away and coming back, and a line held by another daemon.
#include <cstdio>
#include <unistd.h>

#include "e2e/daemon_fixture.h"

namespace {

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
    ASSERT_NO_FATAL_FAILURE(start_ramp());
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
    ASSERT_NO_FATAL_FAILURE(start_ramp());
    control("unplug");
    usleep(500000);
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(line_test, a_second_daemon_on_the_same_line_is_refused) {
    ASSERT_NO_FATAL_FAILURE(start_ramp());
    const int other_key = unique_key();
    const run_result second = run_program({ZELTAD_BIN, "-k", std::to_string(other_key), "-p",
                                           std::to_string(free_udp_port()), sim.link});
    remove_segment(other_key);
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.out, "zeltad: Unable to open " + sim.link + "\n");
    EXPECT_EQ(second.err, "zeltad: " + sim.link + ": held by another process\n");
    // The first goes on as before.
    const int scans = load_word(block->scan_count);
    ASSERT_TRUE(wait_for_scans(block, scans + 5, 5000));
    EXPECT_TRUE(raw_moves(3000));
    for (const auto &r : sim_requests(sim)) {
        EXPECT_EQ(r.action, "answered");
    }
    EXPECT_EQ(stop_daemon(), 0);
}

// Ends a second simulator however the test ends.
struct sim_ending {
    sim_unit &sim;
    ~sim_ending() { stop_sim(sim); }
};

// Whether the daemon holds a descriptor on path (a pty's slave).
bool holds(int pid, const std::string &path) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 64; ++fd) {
        char target[256] = {};
        const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0 && path == target) {
            return true;
        }
    }
    return false;
}

std::string link_target(const std::string &link) {
    char target[256] = {};
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Points link at target in one step, as udev replaces a by-id link.
void point_link(const std::string &link, const std::string &target) {
    const std::string fresh = link + ".new";
    unlink(fresh.c_str());
    ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0);
}

// The path zeltad opens is a link of the test's own, moved from one
// simulated unit to another; the unit it leaves stays alive but silent, so
// its line never hangs up.
TEST_F(line_test, a_path_that_moves_to_another_unit_is_followed_at_the_next_recovery) {
    ASSERT_TRUE(start_sim(sim, {"--instant", "--channel", "1=const:100"}));
    sim_unit second;
    const sim_ending second_ends{second};
    ASSERT_TRUE(start_sim(second, {"--instant", "--channel", "1=const:-200"}));
    const std::string first_pty = link_target(sim.link);
    const std::string second_pty = link_target(second.link);
    sim_unit on_link = sim; // zeltad opens link, and logs its modem lines for the first unit
    on_link.link = temp_dir() + "/unit-" + std::to_string(key);
    point_link(on_link.link, first_pty);
    zeltad = start_daemon(on_link, {"-r", "8", "-t", "S-------"}, key, port);
    ASSERT_TRUE(eventually([&] { return (block = attach_block(key)) != nullptr; }, 5000));
    ASSERT_TRUE(eventually([&] { return load_word(block->raw_mv[0]) == 980; }, 10000));

    // Moved on while the first unit stays plugged in: it falls silent.
    point_link(on_link.link, second_pty);
    control("fault silent");
    EXPECT_TRUE(eventually([&] { return load_word(block->raw_mv[0]) == -1960; }, 20000));
    EXPECT_FALSE(holds(zeltad.process.pid, first_pty)) << "the left unit is still held";

    // Gone: the line is let go; back on the first unit, healthy again.
    sim_control(second, "fault silent");
    unlink(on_link.link.c_str());
    EXPECT_TRUE(eventually([&] { return !holds(zeltad.process.pid, second_pty); }, 20000));
    control("healthy");
    point_link(on_link.link, first_pty);
    EXPECT_TRUE(eventually([&] { return load_word(block->raw_mv[0]) == 980; }, 20000));
    EXPECT_EQ(stop_daemon(), 0);
    unlink(on_link.link.c_str());
}

} // namespace
