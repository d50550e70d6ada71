// A reply that comes after its transaction gave up, over the real pty: at 12
// bits (time-out 60 ms) the unit answers channel 1 after 75 ms and channel 2
// after 30 ms, and it does not cancel an answer when asked again. Channel 1's
// late reply must never be published as channel 2's value, nor channel 2's
// reply as the next channel's: each raw_mv[i] only ever shows channel i's own
// value, and channel 2 still gets its own readings through.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "e2e/status_support.h"

namespace {

constexpr int bits = 12;
constexpr int full_scale = (1 << bits) - 1;
constexpr int scans_watched = 12;
constexpr int sample_interval_us = 500;
constexpr int scan_time_limit_ms = 2000; // about 160 ms a scan; generous for a loaded machine

// Each active channel cycles through counts of its own, so that every reading
// differs from the one before and each change of a slot is one reading.
struct channel_values {
    int slot;
    std::vector<int> counts;
};
const channel_values channels[] = {{0, {1000, 1010, 1020, 1030}},
                                   {1, {-2000, -2010, -2020, -2030}}};

int millivolts(int count) {
    return count * ZELTA_FULL_SCALE_MV / full_scale;
}

std::set<int> own_millivolts(const channel_values &c) {
    std::set<int> own{0}; // until the channel's first good reading
    for (const int count : c.counts) {
        own.insert(millivolts(count));
    }
    return own;
}

struct slot_watch {
    int readings = 0;  // changes of raw_mv
    int misplaced = 0; // of them, to a value the channel never sent
    std::set<int> foreign_filtered;
};

class late_reply_test : public daemon_test {
  protected:
    void start_units() {
        std::vector<std::string> sim_options{"--queue", "--delay", "1=75", "--delay", "2=30"};
        for (const auto &c : channels) {
            std::string signal = std::to_string(c.slot + 1) + "=cycle:";
            for (const int count : c.counts) {
                signal += std::to_string(count) + ",";
            }
            signal.pop_back();
            sim_options.push_back("--channel");
            sim_options.push_back(signal);
        }
        // With factor 1 the filter's output is the median of the channel's
        // last three readings, so it too is one of the channel's own values.
        start_scanning(sim_options, {"-r", std::to_string(bits), "-t", "SS------", "-f", "1"}, 1);
    }

    // Both slots of each channel while scans go by, sampled far faster than
    // the block changes.
    std::map<int, slot_watch> watch(int scans) {
        std::map<int, slot_watch> seen;
        std::map<int, int> last_raw;
        const int until = load_word(block->scan_count) + scans;
        const double deadline = monotonic_seconds() + scans * scan_time_limit_ms / 1000.0;
        while (load_word(block->scan_count) < until && monotonic_seconds() < deadline) {
            for (const auto &c : channels) {
                const std::set<int> own = own_millivolts(c);
                slot_watch &w = seen[c.slot];
                const int raw = load_word(block->raw_mv[c.slot]);
                if (raw != last_raw[c.slot]) {
                    ++w.readings;
                    w.misplaced += own.count(raw) == 0 ? 1 : 0;
                    last_raw[c.slot] = raw;
                }
                const int filtered = load_word(block->filtered_mv[c.slot]);
                if (own.count(filtered) == 0) {
                    w.foreign_filtered.insert(filtered);
                }
            }
            usleep(sample_interval_us);
        }
        EXPECT_GE(load_word(block->scan_count), until) << "scans stalled";
        return seen;
    }
};

TEST_F(late_reply_test, each_channel_shows_only_its_own_values) {
    start_units();
    auto seen = watch(scans_watched);
    std::printf("late reply, %d scans: channel 1 %d readings (%d misplaced), channel 2 %d readings "
                "(%d misplaced)\n",
                scans_watched, seen[0].readings, seen[0].misplaced, seen[1].readings,
                seen[1].misplaced);
    for (const auto &c : channels) {
        SCOPED_TRACE(testing::Message() << "channel " << c.slot + 1);
        EXPECT_EQ(seen[c.slot].misplaced, 0) << "readings taken from another channel's reply";
        EXPECT_TRUE(seen[c.slot].foreign_filtered.empty())
            << "filtered_mv shows " << *seen[c.slot].foreign_filtered.begin() << " mV";
    }
    // Channel 1 always answers too late, so it has no reading; channel 2
    // answers in time and gets one in every scan.
    EXPECT_EQ(seen[0].readings, 0);
    EXPECT_GE(seen[1].readings, scans_watched - 2);
    EXPECT_EQ(stop_daemon(), 0);

    // A daemon that waits out the late reply never asks a busy unit, so no
    // request had to queue behind another.
    int queued = 0;
    for (const auto &r : requests("read")) {
        queued += r.queued ? 1 : 0;
    }
    EXPECT_EQ(queued, 0) << "requests sent while the unit was still busy with a late reply";
}

// Replies later than twice the time-out, at 8, 12 and 16 bits, from a unit
// that ignores what it gets while busy and from one that queues it. Either
// the reading is withheld, or a value that gets through in another channel's
// slot is accompanied, within one scan, by state late in status and a line
// in the log; late counts the readings withheld or seen late.
struct late_case {
    const char *label;
    int resolution;
    int delay_ms; // channel 1's replies start this long after the request
    bool queue;
    bool late;    // whether the daemon is to see late replies at all
};

void PrintTo(const late_case &c, std::ostream *out) {
    *out << c.label;
}

class late_state_test : public daemon_test, public testing::WithParamInterface<late_case> {
  protected:
    static int scan_ms(int resolution) { return 2 * ((800 >> (16 - resolution)) + 10) * 3; }
};

TEST_P(late_state_test, shifted_values_never_go_unreported) {
    const late_case &c = GetParam();
    const int full = (1 << c.resolution) - 1;
    const int one = full / 3, two = -full / 2; // each channel's own constant
    std::vector<std::string> sim_options{"--channel", "1=const:" + std::to_string(one),
                                         "--channel", "2=const:" + std::to_string(two),
                                         "--delay",   "1=" + std::to_string(c.delay_ms)};
    if (c.queue) {
        sim_options.push_back("--queue");
    }
    start_scanning(sim_options, {"-r", std::to_string(c.resolution), "-t", "SS------", "-f", "1"}, 1);
    const int own[2] = {one * ZELTA_FULL_SCALE_MV / full, two * ZELTA_FULL_SCALE_MV / full};

    const int scans = 6;
    const int until = load_word(block->scan_count) + scans;
    const double deadline = monotonic_seconds() + scans * scan_ms(c.resolution) / 1000.0 + 10;
    int misplaced = 0, unreported = 0;
    while (load_word(block->scan_count) < until && monotonic_seconds() < deadline) {
        for (int slot = 0; slot < 2; ++slot) {
            const int raw = load_word(block->raw_mv[slot]);
            if (raw == 0 || raw == own[slot]) {
                continue;
            }
            ++misplaced;
            // Within one scan of the value, status says late.
            const int seen_at = load_word(block->scan_count);
            bool reported = false;
            while (!reported && load_word(block->scan_count) <= seen_at + 1 &&
                   monotonic_seconds() < deadline) {
                reported = query_status(port).value_or(status_reply{}).state() == "late";
            }
            unreported += reported ? 0 : 1;
            store_word(block->raw_mv[slot], 0); // the next shifted value shows again
        }
        usleep(sample_interval_us);
    }
    EXPECT_GE(load_word(block->scan_count), until) << "scans stalled";
    const status_reply s = query_status(port).value_or(status_reply{});
    const std::string log = read_file(zeltad.process.err_path);
    std::printf("%s: %d shifted values got through, late=%lld, state %s\n", c.label, misplaced,
                s.number("late"), s.state().c_str());
    EXPECT_EQ(unreported, 0) << "shifted values without state late within a scan";
    if (c.late) {
        EXPECT_EQ(s.state(), "late");
        EXPECT_GE(s.number("late"), scans - 1);
        EXPECT_NE(log.find("zeltad: unit on " + sim.link + " answers late: "), std::string::npos)
            << log;
    } else {
        EXPECT_EQ(misplaced, 0);
        EXPECT_EQ(s.state(), "ok");
        EXPECT_EQ(s.number("late"), 0);
        EXPECT_EQ(log, "");
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.late ? 1 : 0)
        << "one line for the first late reply, no more within a minute: " << log;
    EXPECT_EQ(stop_daemon(), 0);
}

// Time-outs: 13 ms at 8 bits, 60 ms at 12, 810 ms at 16; a failed reading
// waits one more time-out before the next request.
INSTANTIATE_TEST_SUITE_P(
    table, late_state_test,
    testing::ValuesIn(std::vector<late_case>{
        {"bits_8_queue", 8, 30, true, true},
        {"bits_12_busy_unit_ignores", 12, 125, false, true},
        {"bits_12_queue", 12, 125, true, true},
        {"bits_12_in_time", 12, 30, true, false},
        {"bits_16_busy_unit_ignores", 16, 1650, false, true},
        {"bits_16_queue", 16, 1650, true, true},
    }),
    [](const testing::TestParamInfo<late_case> &param_info) {
        return std::string(param_info.param.label);
    });

} // namespace
