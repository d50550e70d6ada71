// Start-up and stop of the whole daemon, seen from outside.
#include <sys/ipc.h>
#include <sys/shm.h>

#include "e2e/daemon_fixture.h"

namespace {

TEST_F(daemon_test, a_good_start_says_server_ready_and_nothing_else) {
    start_scanning({"--instant"}, {"-r", "8"}, 3);
    EXPECT_EQ(read_file(zeltad.process.out_path), "server ready\n");
    EXPECT_EQ(read_file(zeltad.process.err_path), "");

    // Reset at start-up: both lines inactive, then RTS alone comes back.
    const auto events = modem_events(sim.modem_log);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].request + " " + events[0].lines, "TIOCMBIC DTR");
    EXPECT_EQ(events[1].request + " " + events[1].lines, "TIOCMBIC RTS");
    EXPECT_EQ(events[2].request + " " + events[2].lines, "TIOCMBIS RTS");
    EXPECT_GE(events[2].t - events[1].t, 0.5);
    const auto versions = requests("version");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_GE(versions[0].t - events[2].t, 0.2); // probed after the settling time
}

TEST_F(daemon_test, a_silent_unit_is_probed_twice_then_start_up_ends_with_4) {
    start({"--instant", "--fault", "silent"}, {});
    EXPECT_EQ(wait_program(zeltad.process, 10000), 4);
    EXPECT_EQ(read_file(zeltad.process.out_path), "zeltad: zelta not found on " + sim.link + "\n");
    const auto versions = requests("version");
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_GE(versions[1].t - versions[0].t, 0.95);
    EXPECT_LT(versions[1].t - versions[0].t, 3.0);
    EXPECT_TRUE(requests("read").empty());
    // The block stays behind, with nothing of this run in it.
    EXPECT_EQ(load_word(block->running), 0);
    EXPECT_EQ(load_word(block->scan_count), 0);
}

TEST_F(daemon_test, a_wrong_version_is_no_unit) {
    start({"--instant", "--fault", "wrong-version"}, {});
    EXPECT_EQ(wait_program(zeltad.process, 10000), 4);
    EXPECT_EQ(read_file(zeltad.process.out_path), "zeltad: zelta not found on " + sim.link + "\n");
}

TEST_F(daemon_test, a_block_left_by_an_earlier_run_is_taken_over_but_not_cleared) {
    const int id = shmget(key, ZELTA_BLOCK_SIZE, IPC_CREAT | 0666);
    auto *old = static_cast<shared_block *>(shmat(id, nullptr, 0));
    old->reserved = 4242;
    old->running = 0; // an orderly stop left it so: it must not stop the new run
    old->scan_count = 999;
    old->filtered_mv[2] = 11;
    old->raw_mv[2] = -22;
    old->raw_mv[0] = 77;
    shmdt(old);

    start_scanning({"--instant", "--channel", "1=const:100"}, {"-r", "8", "-t", "SS-SSSSS"});
    EXPECT_LT(load_word(block->scan_count), 999);
    EXPECT_EQ(load_word(block->reserved), 4242);
    EXPECT_EQ(load_word(block->filtered_mv[2]), 11);
    EXPECT_EQ(load_word(block->raw_mv[2]), -22);
    EXPECT_EQ(load_word(block->raw_mv[0]), 980);
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(daemon_test, a_stop_in_mid_scan_finishes_the_scan_then_drops_rts_and_exits_0) {
    // Paced replies at 12 bits: about 30 ms a reading, 240 ms a scan.
    start_scanning({}, {"-r", "12"}, 2);
    ASSERT_TRUE(eventually(
        [&] {
            const size_t n = requests("read").size() % 8;
            return n >= 2 && n <= 4;
        },
        5000));
    const int before = load_word(block->scan_count);
    const double stop_time = monotonic_seconds();
    store_word(block->running, 0);
    EXPECT_EQ(wait_program(zeltad.process, 10000), 0);

    const int scans = load_word(block->scan_count);
    EXPECT_EQ(scans, before + 1);
    EXPECT_EQ(load_word(block->running), 0);
    const auto reads = requests("read");
    EXPECT_EQ(reads.size(), 8u * static_cast<size_t>(scans));
    EXPECT_EQ(reads.back().channel, 8);

    const auto events = modem_events(sim.modem_log);
    ASSERT_GE(events.size(), 5u);
    const auto &drop = events[events.size() - 2];
    EXPECT_EQ(drop.request + " " + drop.lines, "TIOCMBIC RTS");
    EXPECT_EQ(drop.rts, 0);
    EXPECT_EQ(drop.dtr, 0);
    EXPECT_GT(drop.t, stop_time);
    EXPECT_GT(drop.t, reads.back().t);
    EXPECT_EQ(events.back().request, "CLOSE");
}

TEST_F(daemon_test, with_no_active_channel_scans_race_and_no_query_is_answered) {
    start_scanning({"--instant"}, {"-t", "--------"}, 1000);
    EXPECT_FALSE(udp_query(port, "version\n", 300).has_value());
    const int before = load_word(block->scan_count);
    ASSERT_TRUE(eventually([&] { return load_word(block->scan_count) > before + 1000; }, 5000));
    EXPECT_EQ(stop_daemon(), 0);
    EXPECT_TRUE(requests("read").empty());
}

} // namespace
