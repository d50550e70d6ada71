// The fault soak: zeltad scans a simulated unit for a bounded time
// (ZELTA_SOAK_SECONDS, default 30, at each of 8, 9, 12 and 16 bits, and at 8
// and 12 bits behind a model of a USB serial adapter whose latency timer
// ticks every 16 ms, 1 ms once zeltad has set low latency) while
// faults are injected at random through the simulator's control socket, one
// client floods the query port and another reads the shared block. The unit
// sometimes queues the requests it gets while busy instead of ignoring them,
// and each late episode has its replies start a random time, up to a quarter
// of the daemon's time-out, after that time-out: without a pause after a
// failed reading they would land in the next channel's transaction.
//
// Throughout: the daemon stays alive; every raw value of a channel is one that
// channel really sent (or the initial 0), never another channel's; every
// filtered value and every "current\n" value lies within the range of that
// channel's values; scan_count never falls. Afterwards: the daemon stops
// cleanly, its resident memory did not grow, and every recovery agrees with
// the version probes in the simulator's log. ZELTA_SOAK_SEED repeats a run's
// choice of faults.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/daemon_fixture.h"
#include "soak/log_replay.h"

namespace {

constexpr double version_timeout_ms = 50;
// A short conversion keeps every good reply far inside its time-out, so that
// a slow machine does not turn a good reply into a failure.
constexpr int conversion_percent = 10;
constexpr double default_seconds = 30;
constexpr double flood_interval_ms = 1;    // the flooding client: 1000 queries a second
constexpr int block_read_interval_us = 1000;
constexpr int rule_timeout_ms = 8000;      // a rule not used up by then is cleared
constexpr long rss_growth_allowed_kib = 256;
constexpr size_t errors_kept = 20;

// What the soak's unit and daemon run at: the resolution, and the timing that
// follows from it.
struct soak_setting {
    int bits;
    int adapter_latency_ms = 0; // a USB serial adapter's latency timer between unit and pty; 0: none
    int full_scale() const { return (1 << bits) - 1; }
    int reading_timeout_ms() const { return (800 >> (16 - bits)) + 10; } // the daemon's conversion_ms
    // Late replies come after the time-out but well before a second time-out
    // has passed: at 8 bits still 8 ms before it, for a slow machine.
    int max_late_margin_ms() const { return std::max(1, reading_timeout_ms() / 4); }
};

void PrintTo(const soak_setting &s, std::ostream *out) {
    *out << s.bits << " bits";
    if (s.adapter_latency_ms > 0) {
        *out << ", adapter " << s.adapter_latency_ms << " ms";
    }
}

// Channel c cycles through three counts, two of them negative, so that a
// reply whose sign was not checked shows as a value never sent. They lie in
// a band of their own, far from every other channel's, and scale with the
// resolution. No byte of any of them looks like a sign byte, so a reply that
// arrived in pieces cannot pass for another.
std::vector<int> channel_counts(int channel, int bits) {
    const int base = (10 + 30 * channel) << (bits - 8);
    return {base, -(base + 7), -(base + 19)};
}

double env_number(const char *name, double fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::atof(text) : fallback;
}

std::map<std::string, std::string> status_fields(const std::string &answer) {
    std::map<std::string, std::string> fields;
    std::istringstream words(answer);
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos) {
            fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return fields;
}

long resident_kib(int pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Findings of the client threads, kept for the end.
class findings {
  public:
    void add(const std::string &what) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        if (kept_.size() < errors_kept) {
            kept_.push_back(what);
        }
    }
    long count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto &k : kept_) {
            all += k + "\n";
        }
        return all;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> kept_;
    long count_ = 0;
};

// The millivolts of one channel's counts, and their range with the 0 that
// precedes its first good reading.
struct channel_range {
    std::set<int> mv{0};
    int lowest = 0, highest = 0;
};

class soak_test : public daemon_test, public testing::WithParamInterface<soak_setting> {
  protected:
    void SetUp() override {
        daemon_test::SetUp();
        setting = GetParam();
        for (int channel = 0; channel < ZELTA_CHANNELS; ++channel) {
            channel_range &range = ranges[static_cast<size_t>(channel)];
            for (const int count : channel_counts(channel, setting.bits)) {
                ASSERT_LE(std::abs(count), setting.full_scale());
                for (const int byte : {std::abs(count) >> 8, std::abs(count) & 0xFF}) {
                    ASSERT_TRUE(byte != '+' && byte != '-') << count;
                }
                const int mv = millivolts(count);
                ASSERT_EQ(owner.count(mv), 0u) << mv << " mV belongs to two channels";
                owner[mv] = channel;
                range.mv.insert(mv);
                range.lowest = std::min(range.lowest, mv);
                range.highest = std::max(range.highest, mv);
            }
        }
    }

    int millivolts(int count) const { return count * ZELTA_FULL_SCALE_MV / setting.full_scale(); }

    void TearDown() override {
        stop_clients();
        daemon_test::TearDown();
    }

    std::vector<std::string> sim_options() const {
        std::vector<std::string> options{"--conversion-percent", std::to_string(conversion_percent),
                                         "--late-margin-ms", std::to_string(setting.max_late_margin_ms()),
                                         "--adapter-latency", std::to_string(setting.adapter_latency_ms)};
        for (int channel = 0; channel < ZELTA_CHANNELS; ++channel) {
            std::string signal = std::to_string(channel + 1) + "=cycle:";
            for (const int count : channel_counts(channel, setting.bits)) {
                signal += std::to_string(count) + ",";
            }
            signal.pop_back();
            options.emplace_back("--channel");
            options.push_back(signal);
        }
        return options;
    }

    void start_clients() {
        reader = std::thread([this] { read_block(); });
        flooder = std::thread([this] { flood_queries(); });
    }

    void stop_clients() {
        stop.store(true);
        if (reader.joinable()) {
            reader.join();
        }
        if (flooder.joinable()) {
            flooder.join();
        }
    }

    // The block as a client sees it: every channel's values from its own
    // replies. Consecutive readings of a channel differ, so each change of a
    // raw slot to another channel's value is one misplaced reading.
    void read_block() {
        int last_scan = load_word(block->scan_count);
        int last_raw[ZELTA_CHANNELS] = {};
        while (!stop.load()) {
            const int scan = load_word(block->scan_count);
            if (scan < last_scan) {
                problems.add("scan_count fell from " + std::to_string(last_scan) + " to " + std::to_string(scan));
            }
            last_scan = scan;
            for (int channel = 0; channel < ZELTA_CHANNELS; ++channel) {
                const channel_range &own = ranges[static_cast<size_t>(channel)];
                const int raw = load_word(block->raw_mv[channel]);
                const int filtered = load_word(block->filtered_mv[channel]);
                const auto known = owner.find(raw);
                const std::string slot = "[" + std::to_string(channel) + "] = ";
                if (raw != 0 && known == owner.end()) {
                    problems.add("raw_mv" + slot + std::to_string(raw) + " mV, which the unit never sent");
                } else if (raw != last_raw[channel] && own.mv.count(raw) == 0) {
                    ++misplaced;
                    problems.add("raw_mv" + slot + std::to_string(raw) + " mV, a reading of channel " +
                                 std::to_string(known->second + 1) + " taken for channel " +
                                 std::to_string(channel + 1));
                }
                last_raw[channel] = raw;
                if (filtered < own.lowest || filtered > own.highest) {
                    problems.add("filtered_mv" + slot + std::to_string(filtered) +
                                 " mV, outside the values channel " + std::to_string(channel + 1) + " sent");
                }
            }
            ++block_reads;
            usleep(block_read_interval_us);
        }
    }

    // One line per channel, all eight being active.
    void check_current_reply(const std::string &reply) {
        std::istringstream lines(reply);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            const channel_range &own = ranges[static_cast<size_t>(std::min(count, ZELTA_CHANNELS - 1))];
            ++count;
            char *end = nullptr;
            const double mv = std::strtod(line.c_str(), &end);
            // The filter's output in floating-point millivolts, from counts
            // within the range of those the channel sent.
            if (end == line.c_str() || *end != 0 || mv < own.lowest - 1.0 || mv > own.highest + 1.0) {
                problems.add("\"current\\n\" line " + std::to_string(count) + " \"" + line +
                             "\" is no value channel " + std::to_string(count) + " sent");
            }
        }
        if (count != ZELTA_CHANNELS || reply.back() != '\n') {
            problems.add("\"current\\n\" reply of " + std::to_string(count) + " lines: " + reply);
        }
    }

    void flood_queries() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        auto next = std::chrono::steady_clock::now();
        char reply[512];
        while (!stop.load()) {
            if (send(fd, "current\n", 8, MSG_DONTWAIT) == 8) {
                ++queries_sent;
            }
            ssize_t n;
            while ((n = recv(fd, reply, sizeof reply, MSG_DONTWAIT)) > 0) {
                ++queries_answered;
                check_current_reply(std::string(reply, static_cast<size_t>(n)));
            }
            next += std::chrono::microseconds(static_cast<long>(flood_interval_ms * 1000));
            std::this_thread::sleep_until(next);
        }
        close(fd);
    }

    std::map<std::string, std::string> sim_status() { return status_fields(sim_control(sim, "status")); }

    // Waits until the rule in force is used up; clears it when that takes too long.
    void wait_until_healthy() {
        if (!eventually([&] { return sim_status()["fault"] == "healthy"; }, rule_timeout_ms)) {
            control("healthy");
        }
    }

    std::string pick(const std::vector<std::string> &choices) {
        return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(chooser)];
    }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(chooser); }

    // A late rule comes with a margin of its own, which the judge of the log
    // learns too.
    void inject(const std::string &rule) {
        if (rule.rfind("late", 0) == 0) {
            const int margin = between(1, setting.max_late_margin_ms());
            control("late-margin " + std::to_string(margin));
            margins.push_back({monotonic_seconds(), static_cast<double>(margin)});
        }
        control("fault " + rule);
        ++episodes[rule.substr(0, rule.find(' '))];
    }

    // One fault episode, chosen at random, with a unit that queues what it
    // gets while busy or one that ignores it. The first two are late replies,
    // with a queueing unit and without, so that every run has both, and
    // enough of them for a recovery.
    void run_episode(int number) {
        if (number < 2) {
            control(number == 0 ? "queue on" : "queue off");
            queueing_episodes += number == 0 ? 1 : 0;
            inject("late " + std::to_string(between(4, 10)) + " readings"); // a recovery each
            wait_until_healthy();
            return;
        }
        // Late replies are what a misplaced reading comes from: twice as often.
        static const std::vector<std::string> reading_faults{"silent",  "garbage", "short",
                                                            "surplus", "late",    "late"};
        static const std::vector<std::string> version_faults{"silent", "garbage", "short",
                                                            "surplus", "late",    "wrong-version"};
        const bool queue = between(0, 1) == 1;
        control(queue ? "queue on" : "queue off");
        queueing_episodes += queue ? 1 : 0;
        switch (between(0, 3)) {
        case 0: // some readings spoiled
            inject(pick(reading_faults) + " " + std::to_string(between(1, 10)) + " readings");
            wait_until_healthy();
            break;
        case 1: // readings and the probes of the recovery alike
            inject(pick(reading_faults) + " " + std::to_string(between(1, 12)) + " all");
            wait_until_healthy();
            break;
        case 2: // enough failed readings for a recovery, then its probes spoiled
            inject(pick({"silent", "garbage", "short"}) + " " + std::to_string(between(4, 8)) + " readings");
            wait_until_healthy();
            inject(pick(version_faults) + " " + std::to_string(between(1, 4)) + " versions");
            wait_until_healthy();
            break;
        default: // the adapter pulled out and put back
            control("unplug");
            line_events.push_back({monotonic_seconds(), false});
            ++episodes["unplug"];
            usleep(static_cast<useconds_t>(between(200, 2000)) * 1000);
            line_events.push_back({monotonic_seconds(), true});
            control("replug");
            break;
        }
    }

    void expect_alive() {
        ASSERT_EQ(wait_program(zeltad.process, 0), -1)
            << "zeltad died: " << read_file(zeltad.process.out_path) << read_file(zeltad.process.err_path);
    }

    soak_setting setting{};
    std::map<int, int> owner; // millivolts -> the channel that sends them
    std::array<channel_range, ZELTA_CHANNELS> ranges;
    std::mt19937 chooser;
    std::thread reader, flooder;
    std::atomic<bool> stop{false};
    std::atomic<long> queries_sent{0}, queries_answered{0}, block_reads{0}, misplaced{0};
    findings problems;
    std::vector<line_event> line_events;
    std::vector<margin_change> margins;
    std::map<std::string, int> episodes;
    int queueing_episodes = 0; // of them, with a unit that queues
};

TEST_P(soak_test, daemon_survives_random_faults_and_publishes_each_channels_own_values) {
    const double seconds = env_number("ZELTA_SOAK_SECONDS", default_seconds);
    const auto seed = static_cast<unsigned>(env_number("ZELTA_SOAK_SEED", static_cast<double>(time(nullptr))));
    std::seed_seq mixed{seed, static_cast<unsigned>(setting.bits)}; // each resolution its own faults
    chooser.seed(mixed);
    std::printf("soak: %d bits, %.0f s, seed %u (ZELTA_SOAK_SEED repeats it), late replies up to %d ms after "
                "the %d ms time-out\n",
                setting.bits, seconds, seed, setting.max_late_margin_ms(), setting.reading_timeout_ms());

    start_scanning(sim_options(), {"-r", std::to_string(setting.bits)}, 2);
    if (setting.adapter_latency_ms > 0) {
        // zeltad sets low latency on every open: the adapter ticks every 1 ms.
        ASSERT_TRUE(eventually([&] { return sim_status()["tick_ms"] == "1"; }, 5000));
    }
    start_clients();
    const double start = monotonic_seconds();
    std::vector<std::pair<double, long>> rss; // (seconds into the run, KiB)
    rss.emplace_back(0, resident_kib(zeltad.process.pid));
    int episode_number = 0;
    while (monotonic_seconds() - start < seconds) {
        run_episode(episode_number++);
        expect_alive();
        rss.emplace_back(monotonic_seconds() - start, resident_kib(zeltad.process.pid));
        usleep(static_cast<useconds_t>(between(100, 1000)) * 1000);
    }
    control("healthy");
    // A few clean scans, so that no recovery is left in progress.
    const int settled = load_word(block->scan_count) + 3;
    ASSERT_TRUE(wait_for_scans(block, settled, 20000)) << "no clean scans after the last fault";
    expect_alive();
    rss.emplace_back(monotonic_seconds() - start, resident_kib(zeltad.process.pid));
    stop_clients();

    const int scans = load_word(block->scan_count);
    EXPECT_EQ(stop_daemon(), 0) << read_file(zeltad.process.out_path);
    const auto status = sim_status();
    const replay_timing timing{static_cast<double>(setting.reading_timeout_ms()), version_timeout_ms,
                               static_cast<double>(setting.max_late_margin_ms())};
    const replay_result replay = replay_log(sim_requests(sim), line_events, timing, margins);

    // Resident memory: the largest figure of the last third against that of the first.
    long early = 0, late = 0;
    for (const auto &[t, kib] : rss) {
        if (t < seconds / 3) {
            early = std::max(early, kib);
        } else if (t >= 2 * seconds / 3) {
            late = std::max(late, kib);
        }
    }
    int episode_count = 0;
    std::string episode_text;
    for (const auto &[name, count] : episodes) {
        episode_count += count;
        episode_text += " " + name + "=" + std::to_string(count);
    }
    std::printf("soak: %d scans, %d readings, %d fault episodes (%s; %d with a queueing unit), %s requests "
                "spoiled, %s queued, %d recoveries (%d after a replug), %d version probes, %d requests of "
                "uncertain outcome\n",
                scans, replay.readings, episode_count, episode_text.c_str(), queueing_episodes,
                status.at("faults").c_str(), status.at("queued").c_str(), replay.recoveries,
                replay.reopen_recoveries, replay.probes, replay.uncertain);
    std::printf("soak: %ld queries sent, %ld answered; %ld block reads, %ld misplaced readings (another "
                "channel's reply); resident %ld KiB early, %ld KiB late\n",
                queries_sent.load(), queries_answered.load(), block_reads.load(), misplaced.load(), early, late);

    EXPECT_EQ(misplaced.load(), 0) << "readings taken from another channel's reply";
    EXPECT_EQ(problems.count(), 0) << problems.text();
    std::string replay_errors;
    for (size_t e = 0; e < replay.errors.size() && e < errors_kept; ++e) {
        replay_errors += replay.errors[e] + "\n";
    }
    EXPECT_TRUE(replay.errors.empty()) << replay.errors.size() << " recoveries disagree with the log:\n"
                                       << replay_errors;
    EXPECT_GT(replay.recoveries, 0) << "no fault led to a recovery";
    EXPECT_GT(queries_answered.load(), 0);
    EXPECT_GT(scans, 0);
    EXPECT_LE(late, early + rss_growth_allowed_kib) << "resident memory grew";
}

INSTANTIATE_TEST_SUITE_P(resolutions, soak_test,
                         testing::Values(soak_setting{8}, soak_setting{9}, soak_setting{12}, soak_setting{16},
                                         soak_setting{8, 16}, soak_setting{12, 16}),
                         [](const testing::TestParamInfo<soak_setting> &param) {
                             const soak_setting &s = param.param;
                             return std::to_string(s.bits) + "_bits" +
                                    (s.adapter_latency_ms > 0
                                         ? "_adapter_" + std::to_string(s.adapter_latency_ms) + "_ms"
                                         : "");
                         });

} // namespace
