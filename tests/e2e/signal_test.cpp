// Stopping zeltad by signal: SIGTERM, SIGINT and SIGHUP stop it as a 0 in
// running does (the scan in progress finishes, RTS goes inactive, the line
// is closed, exit 0, running left at 0); a second signal ends the scan after
// the reading in progress; a reset or a probe in progress runs whole.
#include <csignal>
#include <unistd.h>

#include "e2e/daemon_fixture.h"

namespace {

class signal_test : public daemon_test {
  protected:
    std::string err() const { return read_file(zeltad.process.err_path); }

    // The daemon's own modem-line requests, in order.
    std::vector<modem_event> daemon_events() const {
        std::vector<modem_event> own;
        for (const auto &e : modem_events(sim.modem_log)) {
            if (e.pid == (zeltad.process.pid > 0 ? zeltad.process.pid : daemon_pid)) {
                own.push_back(e);
            }
        }
        return own;
    }

    // The last two modem-line events: RTS made inactive, then the close.
    void expect_rts_inactive_then_close(const std::vector<modem_event> &events) {
        ASSERT_GE(events.size(), 2u);
        const modem_event &rts = events[events.size() - 2];
        const modem_event &close = events.back();
        EXPECT_EQ(rts.request + " " + rts.lines, "TIOCMBIC RTS");
        EXPECT_EQ(rts.rts, 0);
        EXPECT_EQ(close.request, "CLOSE");
        EXPECT_LE(rts.t, close.t);
    }

    void send(int signal_number) {
        daemon_pid = zeltad.process.pid; // its modem-line lines carry it, also after it ended
        ASSERT_EQ(kill(daemon_pid, signal_number), 0);
    }
    int wait_for_exit() { return wait_program(zeltad.process, 20000); }

    int daemon_pid = -1;
};

struct signal_case {
    int number;
    const char *name;
};

void PrintTo(const signal_case &c, std::ostream *out) {
    *out << c.name;
}

class stop_signal : public signal_test, public testing::WithParamInterface<signal_case> {};

TEST_P(stop_signal, stops_after_the_scan_in_progress_as_a_zero_in_running_does) {
    const signal_case &c = GetParam();
    start_scanning({"--instant"}, {"-r", "8"}, 3);
    send(c.number);
    EXPECT_EQ(wait_for_exit(), 0) << err();
    EXPECT_EQ(load_word(block->running), 0) << "clients see that it stopped";
    // Every scan that began was finished: eight readings each.
    const int scans = load_word(block->scan_count);
    EXPECT_EQ(requests("read").size(), 8u * static_cast<size_t>(scans));
    const auto events = daemon_events();
    expect_rts_inactive_then_close(events);
    const auto all = sim_requests(sim);
    ASSERT_FALSE(all.empty());
    EXPECT_LT(all.back().t, events[events.size() - 2].t)
        << "RTS went inactive after the last request";
    EXPECT_EQ(err(), std::string("zeltad: stop requested by ") + c.name + "\n");
    EXPECT_EQ(read_file(zeltad.process.out_path), "server ready\n");
}

INSTANTIATE_TEST_SUITE_P(table, stop_signal,
                         testing::ValuesIn(std::vector<signal_case>{
                             {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}),
                         [](const testing::TestParamInfo<signal_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

// At 16 bits every silent reading waits out a time-out of 810 ms or more, so
// a scan of eight takes many seconds; the second signal does not wait for it.
TEST_F(signal_test, a_second_signal_ends_the_scan_after_the_reading_in_progress) {
    start({"--fault", "silent readings"}, {"-r", "16"});
    ASSERT_TRUE(eventually([&] { return !requests("read").empty(); }, 10000)) << err();
    send(SIGTERM);
    usleep(300000);
    const size_t at_second = requests("read").size();
    send(SIGINT);
    EXPECT_EQ(wait_for_exit(), 0) << err();
    const size_t reads = requests("read").size();
    EXPECT_LE(reads, at_second + 1) << "no reading after the one in progress";
    EXPECT_LT(reads, 8u) << "the first scan was cut short";
    EXPECT_EQ(load_word(block->scan_count), 0) << "an unfinished scan is not counted";
    EXPECT_EQ(load_word(block->running), 0);
    expect_rts_inactive_then_close(daemon_events());
    EXPECT_EQ(err(), "zeltad: stop requested by SIGTERM\n"
                     "zeltad: second stop signal, the scan in progress ends here\n");
}

// The reset's 500 ms with RTS inactive and 200 ms of settling are slept out
// whole, and the probe follows; the daemon then stops before its first scan.
TEST_F(signal_test, a_reset_in_progress_runs_whole) {
    start({"--instant"}, {"-r", "8"});
    ASSERT_TRUE(eventually(
        [&] {
            const auto events = daemon_events();
            return events.size() >= 2 &&
                   events[1].request + " " + events[1].lines == "TIOCMBIC RTS";
        },
        10000));
    send(SIGTERM);
    EXPECT_EQ(wait_for_exit(), 0) << err();
    const auto events = daemon_events();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[2].request + " " + events[2].lines, "TIOCMBIS RTS");
    EXPECT_GE(events[2].t - events[1].t, 0.5) << "RTS inactive for the whole 500 ms";
    const auto versions = requests("version");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_GE(versions[0].t - events[2].t, 0.2) << "the unit settled 200 ms before the probe";
    EXPECT_TRUE(requests("read").empty()) << "stopped before the first scan";
    expect_rts_inactive_then_close(events);
    EXPECT_EQ(load_word(block->running), 0);
}

// The probe's second attempt comes a whole second after the first failed.
TEST_F(signal_test, a_probe_in_progress_runs_whole) {
    start({"--instant", "--fault", "silent 1 versions"}, {"-r", "8"});
    ASSERT_TRUE(eventually([&] { return !requests("version").empty(); }, 10000));
    usleep(300000); // inside the one-second pause
    send(SIGTERM);
    EXPECT_EQ(wait_for_exit(), 0) << err();
    const auto versions = requests("version");
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].action, "silent");
    EXPECT_EQ(versions[1].action, "answered");
    EXPECT_GE(versions[1].t - versions[0].t, 1.0);
    EXPECT_TRUE(requests("read").empty());
    expect_rts_inactive_then_close(daemon_events());
}

} // namespace
