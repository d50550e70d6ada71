// zeltad on a USB serial adapter as zelta-sim models it: low latency asked
// for on every open and given back at the close, a port that refuses it or
// has no such setting, the adapter's latency timer with and without it, and
// the --trace lines.
#include <regex>
#include <unistd.h>

#include "e2e/daemon_fixture.h"
#include "e2e/status_support.h"

namespace {

constexpr char low_latency_flag[] = "ZELTA_MODEM_SERIAL_FLAGS=0x2000";
constexpr char refuse_change[] = "ZELTA_MODEM_SERIAL_REFUSE=1";

// The value of name=value in the simulator's status line.
std::string status_field(const std::string &status, const std::string &name) {
    const std::string prefix = " " + name + "=";
    const size_t at = status.find(prefix);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + prefix.size();
    return status.substr(from, status.find(' ', from) - from);
}

std::vector<std::string> lines_with(const std::string &text, const std::string &part) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

class adapter_test : public daemon_test {
  protected:
    std::string err() const { return read_file(zeltad.process.err_path); }
    std::vector<serial_event> serial() const { return serial_events(sim.modem_log); }
    std::string sim_says(const std::string &name) { return status_field(control("status"), name); }
    // The simulator's tick, once the modem log has shown it the flag.
    bool tick_becomes(const std::string &ms) {
        return eventually([&] { return sim_says("tick_ms") == ms; }, 5000);
    }
    struct counts {
        long long good = 0, failed = 0;
    };
    counts readings() {
        const status_reply s = query_status(port).value_or(status_reply{});
        return {s.number("good"), s.number("failed")};
    }
    // Readings and failures over the next ten scans.
    counts over_ten_scans() {
        const counts before = readings();
        const int scans = load_word(block->scan_count);
        EXPECT_TRUE(wait_for_scans(block, scans + 10, 30000));
        const counts after = readings();
        return {after.good - before.good, after.failed - before.failed};
    }
};

TEST_F(adapter_test, low_latency_is_set_on_open_and_given_back_at_the_close) {
    start_scanning({"--instant", "--adapter-latency", "16"}, {"-r", "8", "-t", "SS------"});
    EXPECT_TRUE(tick_becomes("1")) << control("status");
    EXPECT_EQ(stop_daemon(), 0);
    const auto events = serial();
    ASSERT_EQ(events.size(), 3u) << read_file(sim.modem_log);
    EXPECT_EQ(events[0].request + " " + events[0].result, "TIOCGSERIAL -");
    EXPECT_EQ(events[0].low_latency, 0);
    EXPECT_EQ(events[1].request + " " + events[1].result, "TIOCSSERIAL -");
    EXPECT_EQ(events[1].low_latency, 1);
    EXPECT_EQ(events[2].request + " " + events[2].result, "TIOCSSERIAL -");
    EXPECT_EQ(events[2].low_latency, 0) << "the flags as they were found";
    const auto lines = modem_events(sim.modem_log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().request, "CLOSE");
    EXPECT_LE(events[2].t, lines.back().t) << "restored before the close";
    EXPECT_TRUE(tick_becomes("16"));
    EXPECT_EQ(lines_with(err(), "low latency"), std::vector<std::string>{}) << err();
}

TEST_F(adapter_test, a_port_already_in_low_latency_is_left_as_it_is) {
    daemon_env = {low_latency_flag};
    start_scanning({"--instant"}, {"-r", "8", "-t", "SS------"});
    EXPECT_EQ(stop_daemon(), 0);
    const auto events = serial();
    ASSERT_EQ(events.size(), 1u) << read_file(sim.modem_log);
    EXPECT_EQ(events[0].request, "TIOCGSERIAL");
    EXPECT_EQ(events[0].low_latency, 1);
}

TEST_F(adapter_test, a_refused_change_is_told_once_per_open_and_scanning_goes_on) {
    daemon_env = {refuse_change};
    start_scanning({"--instant"}, {"-r", "8", "-t", "SS------"}, 3);
    const std::string told =
        "zeltad: " + sim.link + ": cannot set low latency (TIOCSSERIAL): Operation not permitted";
    EXPECT_EQ(lines_with(err(), "low latency"), std::vector<std::string>{told}) << err();
    EXPECT_TRUE(tick_becomes("0")) << "no adapter: no tick";

    control("unplug");
    usleep(500000);
    control("replug");
    const int scans = load_word(block->scan_count);
    ASSERT_TRUE(eventually([&] { return lines_with(err(), "opened again").size() == 1; }, 15000))
        << err();
    EXPECT_TRUE(wait_for_scans(block, scans + 3, 15000));
    EXPECT_EQ(lines_with(err(), "low latency"), (std::vector<std::string>{told, told})) << err();
    EXPECT_EQ(stop_daemon(), 0);
    for (const auto &e : serial()) {
        EXPECT_NE(e.low_latency, 1) << "refused: the flag never changed";
    }
}

TEST_F(adapter_test, each_reopen_sets_low_latency_again) {
    start_scanning({"--instant", "--adapter-latency", "16"}, {"-r", "8", "-t", "SS------"});
    ASSERT_TRUE(tick_becomes("1"));
    control("unplug");
    usleep(500000);
    control("replug");
    ASSERT_TRUE(eventually([&] { return lines_with(err(), "answered again").size() == 1; }, 15000))
        << err();
    EXPECT_TRUE(tick_becomes("1"));
    EXPECT_EQ(stop_daemon(), 0);
    std::vector<std::string> sets;
    for (const auto &e : serial()) {
        if (e.request == "TIOCSSERIAL") {
            sets.push_back(e.result + " " + std::to_string(e.low_latency));
        }
    }
    // Set on the first open; the restore on the hung-up line fails and is not
    // logged; set on the reopen and restored at the close.
    EXPECT_EQ(sets, (std::vector<std::string>{"- 1", "- 1", "- 0"})) << read_file(sim.modem_log);
}

// At 8 bits a reply is complete 2.4 ms after its request here, long before
// the 13 ms time-out, but an adapter ticking every 16 ms hands it over up to
// 16 ms later: about a third of the readings fail. A 1 ms tick loses none;
// the margins leave room for a loaded machine that wakes the simulator late.
TEST_F(adapter_test, with_low_latency_readings_come_through_a_16_ms_adapter) {
    start_scanning({"--conversion-percent", "10", "--adapter-latency", "16"},
                   {"-r", "8", "-t", "SSSSSSSS"});
    ASSERT_TRUE(tick_becomes("1"));
    const counts c = over_ten_scans();
    EXPECT_GE(c.good + c.failed, 80);
    EXPECT_LE(c.failed * 20, c.good + c.failed) << c.failed << " failed, behind a 1 ms tick";
}

TEST_F(adapter_test, without_low_latency_readings_fail_behind_a_16_ms_adapter) {
    daemon_env = {refuse_change};
    start_scanning({"--conversion-percent", "10", "--adapter-latency", "16"},
                   {"-r", "8", "-t", "SSSSSSSS"});
    EXPECT_EQ(sim_says("tick_ms"), "16");
    const counts slow = over_ten_scans();
    EXPECT_GE(slow.failed * 10, slow.good + slow.failed) << slow.failed << " failed of "
                                                        << slow.good + slow.failed;

    control("adapter-latency 0"); // the control socket takes the adapter away
    EXPECT_EQ(sim_says("tick_ms"), "0");
    over_ten_scans(); // the scan under way when it changed
    const counts direct = over_ten_scans();
    EXPECT_LE(direct.failed * 20, direct.good + direct.failed) << direct.failed << " failed";
}

TEST_F(adapter_test, trace_gives_one_line_per_transaction) {
    start_scanning({"--instant", "--channel", "1=const:291", "--channel", "2=const:-5"},
                   {"--trace", "-r", "12", "-t", "SS------"}, 2);
    control("fault silent 1 readings");
    const int scans = load_word(block->scan_count);
    ASSERT_TRUE(wait_for_scans(block, scans + 2, 10000));
    EXPECT_EQ(stop_daemon(), 0);
    const std::regex line(R"(zeltad: trace ([0-9a-f]{2}): (.*) after (\d+)\.(\d{3}) ms: (\w+))");
    int versions = 0, ones = 0, twos = 0, silent = 0;
    for (const auto &text : lines_with(err(), "trace")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        const std::string command = m[1], bytes = m[2], result = m[5];
        const int ms = std::stoi(m[3]);
        if (command == "01") {
            EXPECT_EQ(bytes + " " + result, "10 0a reply");
            ++versions;
        } else if (result == "none") {
            EXPECT_EQ(bytes, "-");
            EXPECT_GE(ms, 60) << "the whole time-out";
            ++silent;
        } else if (command == "17") { // channel 1, 12 bits, signed
            EXPECT_EQ(bytes + " " + result, "2b 01 23 reply");
            EXPECT_LT(ms, 60);
            ++ones;
        } else {
            EXPECT_EQ(command, "37");
            EXPECT_EQ(bytes + " " + result, "2d 00 05 reply");
            ++twos;
        }
    }
    EXPECT_EQ(versions, 1);
    EXPECT_EQ(silent, 1);
    EXPECT_GE(ones + twos, 6);
}

} // namespace
