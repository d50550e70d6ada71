// zelta-mqtt-bench: zelta-mqtt between one zeltad + zelta-sim pair (8 bits,
// eight channels, the simulator's own timing: about 12 scans a second) and
// Debian's mosquitto on a loopback port, publishing every scan
// (--max-rate 1000). It prints zeltad's scan period with and without the
// bridge, what the bridge publishes and costs, and its resident memory before,
// during and after an outage of the broker, each beside its target. It
// judges nothing.
//
//   zelta-mqtt-bench [--seconds S]
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "mqtt/broker_process.h"
#include "process_figures.h"
#include "support/daemon.h"

namespace {

constexpr int resolution = 8;
constexpr double target_period_ratio = 1.005;
constexpr long target_rss_kib = 8 * 1024;
constexpr double warm_up_s = 2;
constexpr int rounds = 3;       // bridged windows, between quiet ones
constexpr double outage_s = 10; // the broker away
constexpr const char prefix[] = "zelta-bench";

size_t count_on(test_subscriber &s, const std::string &topic) {
    return s.on(topic).size();
}

// Scan messages whose scan_count lies in (after, up_to].
long scans_published(test_subscriber &s, long after, long up_to) {
    long found = 0;
    for (const received_message &m : s.on(std::string(prefix) + "/bench/scan")) {
        const size_t at = m.payload.find("\"scan_count\":");
        const long count =
            at == std::string::npos ? -1 : std::strtol(m.payload.c_str() + at + 13, nullptr, 10);
        found += count > after && count <= up_to ? 1 : 0;
    }
    return found;
}

struct bridge_run {
    child_process process;
};

bool start_bridge(bridge_run &b, const test_broker &broker, const daemon_pair &unit,
                  test_subscriber &s) {
    const size_t before = count_on(s, std::string(prefix) + "/bench/scan");
    b.process =
        start_program({ZELTA_MQTT_BIN, "--broker", "127.0.0.1:" + std::to_string(broker.port),
                       "--prefix", prefix, "--target", target_option(unit), "--max-rate", "1000"});
    return eventually([&] { return count_on(s, std::string(prefix) + "/bench/scan") > before; },
                      10000);
}

void stop_bridge(bridge_run &b) {
    kill(b.process.pid, SIGTERM);
    if (wait_program(b.process, 10000) < 0) {
        stop_program(b.process);
    }
}

double parse_seconds(int argc, char **argv) {
    if (argc == 1) {
        return 15;
    }
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0 && std::atof(argv[2]) > 0) {
        return std::atof(argv[2]);
    }
    return -1;
}

int fail(const std::string &why) {
    std::fprintf(stderr, "zelta-mqtt-bench: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = parse_seconds(argc, argv);
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: zelta-mqtt-bench [--seconds S]\n");
        return 2;
    }
    test_broker broker;
    if (!start_broker(broker, {})) {
        return fail("mosquitto did not start: " + broker_log(broker));
    }
    daemon_pair unit;
    auto clean_up = [&] {
        stop_pair(unit);
        stop_broker(broker);
    };
    std::string why;
    if (!start_pair(unit, "bench", {}, {"-r", std::to_string(resolution)}, why)) {
        clean_up();
        return fail(why);
    }
    test_subscriber subscriber;
    if (!subscriber.start(broker.port, std::string(prefix) + "/#")) {
        clean_up();
        return fail("the subscriber did not connect");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warm_up_s));

    // Quiet and bridged windows in turn, quiet first and last, so that a
    // drift of the machine falls on both alike.
    double quiet_sum = 0, bridged_sum = 0, quiet_low = 1e9, quiet_high = 0;
    double bridged_s = 0, cpu_s = 0;
    long published = 0;
    long scanned = 0;
    long rss_kib = 0, hwm_kib = 0;
    for (int round = 0; round <= rounds; ++round) {
        const double quiet = scan_period_ms(unit.block, seconds / rounds);
        quiet_sum += quiet;
        quiet_low = std::min(quiet_low, quiet);
        quiet_high = std::max(quiet_high, quiet);
        if (round == rounds) {
            break;
        }
        bridge_run bridge;
        if (!start_bridge(bridge, broker, unit, subscriber)) {
            stop_bridge(bridge);
            subscriber.stop();
            clean_up();
            return fail("the bridge published nothing: " + read_file(bridge.process.err_path));
        }
        const int scans_before = load_word(unit.block->scan_count);
        const double cpu_before = run_seconds(bridge.process.pid);
        const double begun = monotonic_seconds();
        bridged_sum += scan_period_ms(unit.block, seconds / rounds);
        bridged_s += monotonic_seconds() - begun;
        cpu_s += run_seconds(bridge.process.pid) - cpu_before;
        const int scans_after = load_word(unit.block->scan_count);
        scanned += scans_after - scans_before;
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the last on their way
        published += scans_published(subscriber, scans_before, scans_after);
        rss_kib = std::max(rss_kib, status_kib(bridge.process.pid, "VmRSS:"));
        hwm_kib = std::max(hwm_kib, status_kib(bridge.process.pid, "VmHWM:"));
        stop_bridge(bridge);
    }
    const double quiet = quiet_sum / (rounds + 1);
    const double bridged = bridged_sum / rounds;

    // The broker away for a while, then back: the bridge's memory meanwhile.
    bridge_run bridge;
    long outage_kib[3] = {-1, -1, -1};
    bool recovered = false;
    if (start_bridge(bridge, broker, unit, subscriber)) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        outage_kib[0] = status_kib(bridge.process.pid, "VmRSS:");
        stop_broker(broker);
        std::this_thread::sleep_for(std::chrono::duration<double>(outage_s));
        outage_kib[1] = status_kib(bridge.process.pid, "VmRSS:");
        recovered = restart_broker(broker) &&
                    eventually(
                        [&] {
                            return read_file(bridge.process.err_path).find("connected again") !=
                                   std::string::npos;
                        },
                        40000);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        outage_kib[2] = status_kib(bridge.process.pid, "VmRSS:");
    }
    stop_bridge(bridge);
    subscriber.stop();
    clean_up();

    std::printf("zelta-mqtt against one zeltad at %d bits, eight channels (zelta-sim's own "
                "timing), every scan published\n\n",
                resolution);
    std::printf("| figure | value | target |\n|---|---|---|\n");
    std::printf("| scan period, quiet (%d windows, %.3f to %.3f) | %.3f ms | |\n", rounds + 1,
                quiet_low, quiet_high, quiet);
    std::printf("| scan period, bridge publishing every scan | %.3f ms | |\n", bridged);
    std::printf("| ratio bridged / quiet | %.4f | <= %.3f |\n", bridged / quiet,
                target_period_ratio);
    std::printf("| scans published / scans made while bridged | %ld / %ld | all |\n", published,
                scanned);
    std::printf("| bridge CPU time while bridged | %.2f %% of one core | |\n",
                100.0 * cpu_s / bridged_s);
    std::printf("| bridge VmRSS / VmHWM | %ld / %ld KiB | < %ld KiB |\n", rss_kib, hwm_kib,
                target_rss_kib);
    std::printf("| bridge VmRSS before / after %.0f s without broker / after it came back | "
                "%ld / %ld / %ld KiB%s | < %ld KiB |\n",
                outage_s, outage_kib[0], outage_kib[1], outage_kib[2],
                recovered ? "" : " (did not reconnect)", target_rss_kib);
    return 0;
}
