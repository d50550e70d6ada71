// zelta-fleet-bench: 1, 8 and 32 zeltad + zelta-sim pairs on one host at
// once (8 bits, all eight channels, the simulator's own timing with a USB
// adapter of FTDI's default 16 ms latency timer, which zeltad sets to low
// latency). For each count it prints each unit's scan period over the ideal
// (sim_model.h), zeltad's CPU per unit, zelta-exporter's /metrics p99 with
// every unit as a target, and zelta-mqtt's CPU carrying every unit to a real
// mosquitto; then how each grows from 1 unit to the most. It judges nothing.
//
//   zelta-fleet-bench [--seconds S] [--counts 1,8,32]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/exporter_support.h"
#include "mqtt/broker_process.h"
#include "process_figures.h"
#include "sim_model.h"

namespace {

constexpr int resolution = 8;
constexpr int channels = 8;
constexpr int conversion_percent = 50; // the simulator's default, passed explicitly
constexpr int adapter_latency_ms = 16;
constexpr double target_ratio = 1.012;       // the grid's target for one-step readings
constexpr double target_cpu_growth = 1.10;   // CPU per unit at most 10 % above one unit's
constexpr double target_scrape_p99_ms = 20;  // /metrics with 32 targets
constexpr double target_bridge_cpu = 5.0;    // % of a core for 32 units
constexpr int scrapes = 300;
constexpr double warm_up_s = 2;

struct settings {
    double seconds = 10;
    std::vector<int> counts = {1, 8, 32};
};

struct figures {
    int units = 0;
    double worst_ratio = 0, mean_ratio = 0;
    double cpu_per_unit = 0; // % of a core
    double scrape_p50_ms = 0, scrape_p99_ms = 0;
    double bridge_cpu = 0;           // % of a core, every scan at --max-rate 10
    double bridge_on_change_cpu = 0; // % of a core, --on-change --deadband 0.01
    double carried_scans_s = 0;      // scan messages a second of the unit given fewest
    double carried_messages_s = 0;   // every message of the bridge, a second
    int started = 0;
};

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The mean scan period of every block over about seconds, from its first
// change of scan_count seen to its last, each seen within about 0.5 ms.
std::vector<double> scan_periods_ms(const std::vector<std::unique_ptr<daemon_pair>> &units,
                                    double seconds) {
    const size_t n = units.size();
    std::vector<int32_t> last(n), first_count(n), last_count(n);
    std::vector<double> first_at(n, -1), last_at(n, -1);
    for (size_t i = 0; i < n; ++i) {
        last[i] = load_word(units[i]->block->scan_count);
    }
    const double end = now_s() + seconds;
    while (now_s() < end) {
        const double t = now_s();
        for (size_t i = 0; i < n; ++i) {
            const int32_t count = load_word(units[i]->block->scan_count);
            if (count != last[i]) {
                last[i] = count;
                if (first_at[i] < 0) {
                    first_at[i] = t;
                    first_count[i] = count;
                }
                last_at[i] = t;
                last_count[i] = count;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::vector<double> periods;
    for (size_t i = 0; i < n; ++i) {
        const int scans = last_count[i] - first_count[i];
        periods.push_back(scans > 0 ? (last_at[i] - first_at[i]) * 1000.0 / scans : 0);
    }
    return periods;
}

// What the bridge carried from messages[from] on, over took seconds: all of
// it, and the scans of the unit that got fewest.
void count_carried(const std::vector<received_message> &messages, size_t from,
                   const std::vector<std::unique_ptr<daemon_pair>> &units, double took,
                   figures &f) {
    f.carried_messages_s = static_cast<double>(messages.size() - from) / took;
    size_t fewest = SIZE_MAX;
    for (const auto &u : units) {
        const std::string scan_topic = "fleet-bench/" + u->name + "/scan";
        const size_t scans = static_cast<size_t>(
            std::count_if(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end(),
                          [&](const received_message &m) { return m.topic == scan_topic; }));
        fewest = std::min(fewest, scans);
    }
    f.carried_scans_s = static_cast<double>(fewest) / took;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1,
                               static_cast<size_t>(share * static_cast<double>(values.size())));
    return values[at];
}

figures run_fleet(int count, const settings &s) {
    figures f;
    f.units = count;
    std::vector<std::unique_ptr<daemon_pair>> units;
    const std::vector<std::string> sim{"--conversion-percent", std::to_string(conversion_percent),
                                       "--adapter-latency", std::to_string(adapter_latency_ms)};
    for (int i = 0; i < count; ++i) {
        auto unit = std::make_unique<daemon_pair>();
        std::string why;
        if (!start_pair(*unit, "u" + std::to_string(i), sim, {"-r", std::to_string(resolution)},
                        why)) {
            std::fprintf(stderr, "zelta-fleet-bench: %s\n", why.c_str());
            stop_pair(*unit);
            break;
        }
        units.push_back(std::move(unit));
    }
    f.started = static_cast<int>(units.size());
    if (units.size() == static_cast<size_t>(count)) {
        std::this_thread::sleep_for(std::chrono::duration<double>(warm_up_s));
        // Quiet: the periods and zeltad's CPU.
        std::vector<double> cpu_before;
        for (const auto &u : units) {
            cpu_before.push_back(run_seconds(u->zeltad.process.pid));
        }
        const double begun = now_s();
        const std::vector<double> periods = scan_periods_ms(units, s.seconds);
        const double took = now_s() - begun;
        const double ideal = channels * ideal_reading_ms(resolution, false, conversion_percent);
        double cpu_sum = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            const double ratio = periods[i] / ideal;
            f.worst_ratio = std::max(f.worst_ratio, ratio);
            f.mean_ratio += ratio / count;
            cpu_sum += run_seconds(units[i]->zeltad.process.pid) - cpu_before[i];
        }
        f.cpu_per_unit = 100.0 * cpu_sum / took / count;

        // The exporter with every unit, scraped one after another.
        std::vector<std::string> options;
        for (const auto &u : units) {
            options.insert(options.end(), {"--target", target_option(*u)});
        }
        exporter_run exporter = start_exporter(options);
        std::vector<double> scrape_ms;
        if (!exporter.address.empty()) {
            std::this_thread::sleep_for(std::chrono::duration<double>(warm_up_s));
            for (int i = 0; i < scrapes; ++i) {
                const double before = now_s();
                if (http_get(exporter.address, "/metrics").status == 200) {
                    scrape_ms.push_back((now_s() - before) * 1000.0);
                }
            }
        }
        stop_exporter(exporter);
        if (!scrape_ms.empty()) {
            f.scrape_p50_ms = percentile(scrape_ms, 0.5);
            f.scrape_p99_ms = percentile(scrape_ms, 0.99);
        }

        // The bridge with every unit, to a real mosquitto: each scan, then on change.
        test_broker broker;
        if (start_broker(broker, {})) {
            for (const bool on_change : {false, true}) {
                std::vector<std::string> argv{ZELTA_MQTT_BIN, "--broker",
                                              "127.0.0.1:" + std::to_string(broker.port),
                                              "--prefix", "fleet-bench"};
                if (on_change) {
                    argv.insert(argv.end(), {"--on-change", "--deadband", "0.01"});
                }
                for (const auto &u : units) {
                    argv.insert(argv.end(), {"--target", target_option(*u)});
                }
                test_subscriber carried;
                const bool counting = !on_change && carried.start(broker.port, "fleet-bench/#");
                child_process bridge = start_program(argv);
                std::this_thread::sleep_for(std::chrono::duration<double>(warm_up_s));
                const double cpu0 = run_seconds(bridge.pid);
                const size_t messages0 = counting ? carried.messages().size() : 0;
                const double t0 = now_s();
                std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
                const double window_s = now_s() - t0;
                const double cpu = 100.0 * (run_seconds(bridge.pid) - cpu0) / window_s;
                (on_change ? f.bridge_on_change_cpu : f.bridge_cpu) = cpu;
                if (counting) {
                    count_carried(carried.messages(), messages0, units, window_s, f);
                    carried.stop();
                }
                stop_program(bridge);
            }
        }
        stop_broker(broker);
    }
    for (auto &u : units) {
        stop_pair(*u);
    }
    return f;
}

bool parse_settings(int argc, char **argv, settings &s) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            s.seconds = std::atof(argv[i + 1]);
        } else if (option == "--counts") {
            s.counts.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) {
                s.counts.push_back(std::atoi(item.c_str()));
            }
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && s.seconds > 0 && !s.counts.empty() &&
           std::all_of(s.counts.begin(), s.counts.end(), [](int n) { return n > 0; });
}

} // namespace

int main(int argc, char **argv) {
    settings s;
    if (!parse_settings(argc, argv, s)) {
        std::fprintf(stderr, "usage: zelta-fleet-bench [--seconds S] [--counts 1,8,32]\n");
        return 2;
    }
    end_cleanly_on_stop_signals();
    std::vector<figures> all;
    for (int count : s.counts) {
        all.push_back(run_fleet(count, s));
        if (all.back().started != count) {
            std::fprintf(stderr, "zelta-fleet-bench: only %d of %d pairs started\n",
                         all.back().started, count);
            return 1;
        }
    }
    const double ideal = channels * ideal_reading_ms(resolution, false, conversion_percent);
    std::printf("zeltad + zelta-sim pairs at once, %d bits, %d channels, adapter latency %d ms; "
                "ideal scan period %.1f ms\n\n",
                resolution, channels, adapter_latency_ms, ideal);
    std::printf("| units | period / ideal, mean | worst | zeltad CPU per unit | /metrics p50 | "
                "/metrics p99 | zelta-mqtt CPU | with --on-change | scans carried / s, fewest "
                "unit | messages / s |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const figures &f : all) {
        std::printf("| %d | %.4f | %.4f | %.2f %% | %.2f ms | %.2f ms | %.2f %% | %.2f %% | %.2f | "
                    "%.0f |\n",
                    f.units, f.mean_ratio, f.worst_ratio, f.cpu_per_unit, f.scrape_p50_ms,
                    f.scrape_p99_ms, f.bridge_cpu, f.bridge_on_change_cpu, f.carried_scans_s,
                    f.carried_messages_s);
    }
    const figures &one = all.front(), &most = all.back();
    std::printf("\nfrom %d to %d units: worst period ratio %.4f -> %.4f (target <= %.3f), CPU per "
                "unit x%.3f (target <= x%.2f), /metrics p99 x%.2f (%.2f ms; target < %.0f ms "
                "for 32), bridge CPU x%.2f (%.2f %%; target < %.0f %% of a core for 32)\n",
                one.units, most.units, one.worst_ratio, most.worst_ratio, target_ratio,
                most.cpu_per_unit / one.cpu_per_unit, target_cpu_growth,
                most.scrape_p99_ms / one.scrape_p99_ms, most.scrape_p99_ms, target_scrape_p99_ms,
                most.bridge_cpu / one.bridge_cpu, most.bridge_cpu, target_bridge_cpu);
    return 0;
}
