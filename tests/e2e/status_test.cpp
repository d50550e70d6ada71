// The status request end to end: zeltad on zelta-sim (or on a unit of the
// test's own), its health as a client on 127.0.0.1 sees it through a good
// run, a silent unit, one silent channel, an unplug and a replug.
#include <atomic>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "e2e/daemon_fixture.h"
#include "e2e/status_support.h"
#include "support/pty.h"

namespace {

// The good-run test compares this list with the reply's names as a whole, so a field added,
// dropped or moved in the status reply fails it until the list follows.
const std::vector<std::string> status_names = {
    "state",   "pid",    "uptime_ms", "scans", "good",      "failed", "recoveries",
    "reopens", "age_ms", "late",      "key",   "resolution", "filter", "device"};

class status_test : public daemon_test {
  protected:
    // A missing reply is recorded as a failure without ending the test. The caller then gets a
    // default status_reply, so its later checks still run and report.
    status_reply status() {
        const auto reply = query_status(port);
        EXPECT_TRUE(reply.has_value()) << "no status reply";
        return reply.value_or(status_reply{});
    }
    // Asks again until the reply names the wanted state or the time runs out. Here a missing reply
    // just means "not yet", unlike in status(), where it counts as a failure.
    bool state_becomes(const std::string &state, int timeout_ms) {
        return eventually(
            [&] {
                const auto reply = query_status(port);
                return reply && reply->state() == state;
            },
            timeout_ms);
    }
};

TEST_F(status_test, a_good_run_counts_every_reading) {
    // Taken before zeltad starts, so the elapsed time worked out below spans more than the
    // daemon's own uptime and can serve as its upper limit.
    const double started = monotonic_seconds();
    start_scanning({"--instant"}, {"-r", "8", "-t", "SS-S----"}, 5);
    // The block's count is read on both sides of the request. Scanning goes on meanwhile, so the
    // replied count can only be pinned between the two readings, not to one number.
    const int scans_before = load_word(block->scan_count);
    const status_reply s = status();
    const int scans_after = load_word(block->scan_count);
    const double elapsed_ms = (monotonic_seconds() - started) * 1000;

    EXPECT_TRUE(s.well_formed);
    EXPECT_EQ(s.names, status_names);
    EXPECT_EQ(s.state(), "ok");
    EXPECT_EQ(s.number("pid"), zeltad.process.pid);
    EXPECT_GT(s.number("uptime_ms"), 0);
    EXPECT_LT(s.number("uptime_ms"), elapsed_ms);
    EXPECT_GE(s.number("scans"), scans_before);
    EXPECT_LE(s.number("scans"), scans_after);
    // Three active channels; the scan in progress may have read some of them.
    EXPECT_GE(s.number("good"), 3 * s.number("scans"));
    // With 5 finished scans the three active channels give 15 good readings, and a scan under way
    // may add one or two, so 15 to 17 pass.
    EXPECT_LE(s.number("good"), 3 * s.number("scans") + 2);
    EXPECT_EQ(s.number("failed"), 0);
    EXPECT_EQ(s.number("recoveries"), 0);
    EXPECT_EQ(s.number("reopens"), 0);
    EXPECT_EQ(s.number("late"), 0);
    EXPECT_EQ(s.number("key"), key);
    EXPECT_EQ(s.number("resolution"), 8);
    EXPECT_EQ(s.number("filter"), 10);
    EXPECT_EQ(s.value.count("device") ? s.value.at("device") : "", sim.link);
    // These are the places of the S letters in "SS-S----", counted from 1.
    for (int channel : {1, 2, 4}) {
        SCOPED_TRACE(channel);
        EXPECT_GE(s.age(channel), 0);
        EXPECT_LT(s.age(channel), 2000);
    }
    // A channel that is not scanned has no age, which the reply shows as -1 rather than as 0 or a
    // growing number.
    for (int channel : {3, 5, 6, 7, 8}) {
        EXPECT_EQ(s.age(channel), -1) << channel;
    }

    // The count is zeltad's own: a client that writes the block's word does
    // not change it.
    store_word(block->scan_count, 100000);
    // If the reply were taken from the shared word, it would now show 100000 or more. Staying
    // below that, yet not below the earlier count, shows that a separate counter is used.
    const status_reply later = status();
    EXPECT_GE(later.number("scans"), s.number("scans"));
    EXPECT_LT(later.number("scans"), 100000);
    EXPECT_GE(later.number("uptime_ms"), s.number("uptime_ms"));
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(status_test, a_silent_unit_is_silent_until_it_answers_again) {
    start_scanning({"--instant"}, {"-r", "8", "-t", "SS------"}, 3);
    control("fault silent readings");
    ASSERT_TRUE(state_becomes("silent", 10000));
    const status_reply silent = status();
    // These are lower limits, because failures and recovery attempts go on between the poll that
    // saw the state and this request.
    EXPECT_GE(silent.number("failed"), 4);
    EXPECT_GE(silent.number("recoveries"), 1);
    // Silence is not an unplug: the line stays open, so nothing is reopened.
    EXPECT_EQ(silent.number("reopens"), 0);
    // Ages grow while nothing answers.
    usleep(600000);
    const status_reply older = status();
    EXPECT_EQ(older.state(), "silent");
    // The pause was 600 ms and 500 ms of growth is asked for, which leaves 100 ms of slack.
    EXPECT_GE(older.age(1), silent.age(1) + 500);
    EXPECT_GE(older.number("failed"), silent.number("failed"));

    control("healthy");
    ASSERT_TRUE(state_becomes("ok", 10000));
    const status_reply back = status();
    EXPECT_LT(back.age(1), 2000);
    EXPECT_LT(back.age(2), 2000);
    // The counters are running totals, so coming back to "ok" must not reset them.
    EXPECT_GE(back.number("failed"), older.number("failed"));
    EXPECT_GE(back.number("recoveries"), silent.number("recoveries"));
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(status_test, an_unplugged_line_is_unplugged_until_it_is_open_again) {
    start_scanning({"--instant"}, {"-r", "8", "-t", "SS------"}, 3);
    control("unplug");
    ASSERT_TRUE(state_becomes("unplugged", 10000));
    const status_reply gone = status();
    // A reopen counts once the line is open again, so it is still 0 here although recovery has
    // already been tried. After the replug it must be exactly 1.
    EXPECT_EQ(gone.number("reopens"), 0);
    EXPECT_GE(gone.number("recoveries"), 1);
    usleep(300000);
    EXPECT_EQ(status().state(), "unplugged") << "until the line opens";

    control("replug");
    ASSERT_TRUE(state_becomes("ok", 15000));
    const status_reply back = status();
    EXPECT_EQ(back.number("reopens"), 1);
    EXPECT_LT(back.age(1), 2000);
    EXPECT_EQ(stop_daemon(), 0);
}

// A unit of the test's own on a pty: it answers the version probe and every
// channel's reading except one channel's, which it never answers. zelta-sim
// spoils replies of all channels alike; this is the unit a single broken
// input makes.
class one_silent_channel : public testing::Test {
  protected:
    void SetUp() override {
        key = unique_key();
        port = free_udp_port();
        pty = open_test_pty();
        ASSERT_GE(pty.master, 0);
        // Started last, because the thread uses pty.master as soon as it runs.
        unit = std::thread([this] { answer_requests(); });
    }
    // The order matters. zeltad stops first, while the unit can still answer it; then the flag
    // ends the thread, and the pty is closed after the join because the thread polls and reads its
    // master side until then.
    void TearDown() override {
        stop_program(zeltad);
        done = true;
        unit.join();
        close_test_pty(pty);
        remove_segment(key);
    }

    void answer_requests() {
        while (!done) {
            pollfd waiting{pty.master, POLLIN, 0};
            // The 50 ms limit lets the loop look at done again even when no request comes, so the
            // join in TearDown does not hang.
            if (poll(&waiting, 1, 50) <= 0 || (waiting.revents & POLLIN) == 0) {
                continue;
            }
            unsigned char byte = 0;
            if (read(pty.master, &byte, 1) != 1) {
                continue;
            }
            const unsigned char version[] = {16, 10};
            const unsigned char reading[] = {'+', 0, 100};
            // The probe must be tested first: 0x01 >> 5 is 0, so it would otherwise be answered as
            // a reading of the first channel. For other bytes the top three bits pick the channel,
            // counted from 0; 0x20 >> 5 is 1, the silent one, and gets no reply.
            if (byte == 0x01) {
                write_all(version, sizeof version);
            } else if (byte >> 5 != silent_channel) {
                write_all(reading, sizeof reading);
            }
        }
    }
    void write_all(const unsigned char *bytes, size_t length) {
        if (write(pty.master, bytes, length) != static_cast<ssize_t>(length)) {
            ADD_FAILURE() << "reply not written";
        }
    }

    static constexpr int silent_channel = 1; // channel 2 as the replies count
    int key = 0;
    int port = 0;
    test_pty pty;
    std::thread unit;
    // Atomic because the test's thread sets it while the unit's thread reads it.
    std::atomic<bool> done{false};
    child_process zeltad;
};

TEST_F(one_silent_channel, leaves_the_state_ok_and_shows_in_its_age) {
    zeltad = start_program({ZELTAD_BIN, "-k", std::to_string(key), "-p", std::to_string(port), "-r",
                            "8", "-t", "SS------", pty.slave_path},
                           {std::string("LD_PRELOAD=") + MODEMLINES_LIB}); // a pty lacks modem lines
    std::optional<status_reply> s;
    // s is captured by reference, so the reply that ended the wait is the one checked below, and
    // the checks all speak of the same moment. Twenty failures give the state ample chance to
    // change if one dead channel could change it.
    ASSERT_TRUE(eventually(
        [&] {
            s = query_status(port);
            return s && s->number("failed") >= 20;
        },
        15000))
        << read_file(zeltad.out_path) << read_file(zeltad.err_path);
    EXPECT_EQ(s->state(), "ok");
    EXPECT_EQ(s->number("recoveries"), 0);
    EXPECT_GE(s->number("good"), 20);
    EXPECT_LT(s->age(1), 2000);
    EXPECT_GE(s->age(2), 200);
    // Both numbers come from one reply, so they can be compared for equality.
    EXPECT_EQ(s->age(2), s->number("uptime_ms"))
        << "never answered: its age counts from server ready";
    EXPECT_EQ(read_file(zeltad.err_path), "") << "nothing worth a log line";
}

} // namespace
