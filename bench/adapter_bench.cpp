// zelta-adapter-bench: zeltad behind zelta-sim's model of a USB serial adapter
// whose latency timer ticks every 16 ms (FTDI's default), at 8, 10, 12 and 16
// bits, with low latency (zeltad sets it; the adapter then ticks every 1 ms)
// and without (the modem-line layer refuses it), each at the minimum timer
// slack that zeltad sets and at the kernel's default (zeltad's request
// undone by default_slack.c). Figures: failed readings, the scan period over
// the ideal of the same unit without an adapter (and over that of a run
// without one), CPU time per reading. Then heap calls after start-up and
// peak memory with --trace. With --baseline ZELTAD, an older binary's CPU per
// reading at 8 bits without an adapter, at both slacks, beside this one's.
// Prints a table; judges nothing.
//
//   zelta-adapter-bench [--seconds S] [--baseline ZELTAD] [--cpu-only] [--zeltad ZELTAD]
//
// --zeltad measures another binary in place of this build's.
// --cpu-only runs the side-by-side CPU comparison alone. The variable
// ZELTA_BENCH_BASELINE stands for --baseline, which overrides it.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_daemon.h"
#include "process_figures.h"
#include "sim_model.h"

namespace {

constexpr int channels = ZELTA_CHANNELS;
constexpr int conversion_percent = 50;
constexpr int adapter_latency_ms = 16;
constexpr int low_latency_tick_ms = 1;
constexpr int resolutions[] = {8, 10, 12, 16};
constexpr int min_window_scans = 3;
constexpr double step_ms = 10;
constexpr double target_ratio_one_step = 1.012;
constexpr double target_ratio_more_steps = 1.003;
constexpr long target_hwm_kib = 2048;

enum class slack { minimum, kernel_default };

struct run_setting {
    int bits = 8;
    int adapter_ms = 0;
    bool low_latency = true; // false: the layer refuses TIOCSSERIAL
    slack timer_slack = slack::minimum;
    bool trace = false;
    std::string zeltad = ZELTAD_BIN;
};

struct figures {
    bool ran = false;
    long good = 0, failed = 0; // readings over the window
    double period_ms = 0;      // mean scan period over the window
    double cpu_us_per_reading = 0;
    long allocations = -1;
    long hwm_kib = -1;
    std::string tick; // the simulator's tick at the end
};

const char *slack_name(slack s) { return s == slack::minimum ? "1 ns" : "50 us"; }

double ideal_scan_ms(int bits) { return channels * ideal_reading_ms(bits, false, conversion_percent); }

long status_number(const std::string &status, const char *name) {
    const std::string prefix = std::string(name) + "=";
    const size_t at = status.find(prefix);
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + prefix.size());
}

std::string sim_field(const sim_unit &sim, const char *name) {
    const std::string status = sim_control(sim, "status");
    const std::string prefix = std::string(" ") + name + "=";
    const size_t at = status.find(prefix);
    if (at == std::string::npos) {
        return "?";
    }
    const size_t from = at + prefix.size();
    return status.substr(from, status.find(' ', from) - from);
}

bench_setup setup_for(const run_setting &r) {
    bench_setup setup;
    setup.zeltad = r.zeltad;
    setup.resolution = r.bits;
    setup.sim_options = {"--conversion-percent", std::to_string(conversion_percent),
                         "--adapter-latency", std::to_string(r.adapter_ms)};
    if (r.trace) {
        setup.daemon_options.emplace_back("--trace");
    }
    if (r.timer_slack == slack::kernel_default) {
        setup.preload = DEFAULT_SLACK_LIB;
    }
    if (!r.low_latency) {
        setup.env.emplace_back("ZELTA_MODEM_SERIAL_REFUSE=1");
    }
    return setup;
}

struct counts {
    long good = 0, failed = 0;
    double cpu_s = 0;
};

counts counts_now(const bench_daemon &b) {
    const std::string status = udp_query(b.port, "status\n", 2000).value_or("");
    return {status_number(status, "good"), status_number(status, "failed"),
            run_seconds(b.daemon.pid)};
}

double cpu_us_per_reading(const counts &before, const counts &after) {
    const long readings = after.good + after.failed - before.good - before.failed;
    return readings > 0 ? (after.cpu_s - before.cpu_s) * 1e6 / static_cast<double>(readings) : 0;
}

figures measure(const run_setting &r, double seconds) {
    figures f;
    bench_daemon b;
    if (start_bench_daemon(b, setup_for(r))) {
        const double window = std::max(seconds, min_window_scans * ideal_scan_ms(r.bits) / 1000);
        const counts before = counts_now(b);
        f.period_ms = scan_period_ms(b.block, window);
        const counts after = counts_now(b);
        f.good = after.good - before.good;
        f.failed = after.failed - before.failed;
        f.cpu_us_per_reading = cpu_us_per_reading(before, after);
        f.tick = sim_field(b.sim, "tick_ms");
        f.hwm_kib = status_kib(b.daemon.pid, "VmHWM:");
        f.ran = true;
    }
    stop_bench_daemon(b);
    f.allocations = read_allocations(b.alloc_path);
    return f;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// This build and the baseline side by side, at 8 bits without an adapter, so
// that both see the same load: CPU per reading of each over the same windows.
void compare_cpu(const std::string &current, const std::string &baseline, slack s, int windows) {
    run_setting mine, older;
    mine.zeltad = current;
    mine.timer_slack = older.timer_slack = s;
    older.zeltad = baseline;
    bench_daemon a, b;
    if (start_bench_daemon(a, setup_for(mine)) && start_bench_daemon(b, setup_for(older))) {
        std::vector<double> ours, theirs, ratios;
        for (int w = 0; w < windows; ++w) {
            const counts a0 = counts_now(a), b0 = counts_now(b);
            usleep(2500000);
            const counts a1 = counts_now(a), b1 = counts_now(b);
            ours.push_back(cpu_us_per_reading(a0, a1));
            theirs.push_back(cpu_us_per_reading(b0, b1));
            ratios.push_back(theirs.back() > 0 ? ours.back() / theirs.back() : 0);
        }
        std::printf("  slack %-6s this build %6.1f us, baseline %6.1f us, ratio %.3f (median of %d "
                    "paired 2.5 s windows)\n",
                    slack_name(s), median_of(ours), median_of(theirs), median_of(ratios), windows);
    }
    stop_bench_daemon(a);
    stop_bench_daemon(b);
}


double target_ratio(int bits) {
    const double ideal = ideal_reading_ms(bits, false, conversion_percent);
    const double base = ideal <= step_ms ? target_ratio_one_step : target_ratio_more_steps;
    return base + low_latency_tick_ms / ideal; // plus one 1 ms tick per reading
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

} // namespace

int main(int argc, char **argv) {
    double seconds = 6;
    const char *from_environment = std::getenv("ZELTA_BENCH_BASELINE");
    std::string baseline = from_environment != nullptr ? from_environment : "";
    bool cpu_only = false;
    std::string this_build = ZELTAD_BIN;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cpu-only") {
            cpu_only = true;
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--zeltad" && i + 1 < argc) {
            this_build = argv[++i];
        } else if (arg == "--baseline" && i + 1 < argc) {
            baseline = argv[++i];
        } else {
            std::fprintf(stderr, "usage: zelta-adapter-bench [--seconds S] [--baseline ZELTAD] [--cpu-only] [--zeltad ZELTAD]\n");
            return 2;
        }
    }
    std::signal(SIGINT, end_on_signal);
    std::signal(SIGTERM, end_on_signal);
    std::printf("zelta-adapter-bench: zelta-sim --adapter-latency %d, conversion %d %%, %.0f s windows\n",
                adapter_latency_ms, conversion_percent, seconds);
    std::printf("%-5s %-12s %-6s %5s %7s %9s %9s %8s %8s %7s %8s  %s\n", "bits", "low latency",
                "slack", "tick", "failed", "readings", "period", "/ideal", "/direct", "target",
                "cpu/rd", "verdict");
    for (const int bits : resolutions) {
        if (cpu_only) {
            break;
        }
        run_setting direct;
        direct.zeltad = this_build;
        direct.bits = bits;
        const figures none = measure(direct, seconds);
        std::printf("%-5d %-12s %-6s %5s %7ld %9ld %7.2fms %8.4f %8s %7s %6.1fus\n", bits,
                    "(no adapter)", slack_name(direct.timer_slack), none.tick.c_str(), none.failed,
                    none.good + none.failed, none.period_ms, none.period_ms / ideal_scan_ms(bits), "-",
                    "-", none.cpu_us_per_reading);
        for (const bool low : {true, false}) {
            for (const slack s : {slack::minimum, slack::kernel_default}) {
                run_setting r;
                r.zeltad = this_build;
                r.bits = bits;
                r.adapter_ms = adapter_latency_ms;
                r.low_latency = low;
                r.timer_slack = s;
                const figures f = measure(r, seconds);
                const double ratio = f.period_ms / ideal_scan_ms(bits);
                const bool met = f.ran && f.failed == 0 && ratio <= target_ratio(bits);
                std::printf("%-5d %-12s %-6s %5s %7ld %9ld %7.2fms %8.4f %8.4f %7.4f %6.1fus  %s\n",
                            bits, low ? "set" : "refused", slack_name(s), f.tick.c_str(), f.failed,
                            f.good + f.failed, f.period_ms, ratio,
                            none.period_ms > 0 ? f.period_ms / none.period_ms : 0, target_ratio(bits),
                            f.cpu_us_per_reading, low ? verdict(met) : "(without)");
                std::fflush(stdout);
            }
        }
    }
    for (const bool trace : {false, true}) {
        if (cpu_only) {
            break;
        }
        run_setting r;
        r.zeltad = this_build;
        r.adapter_ms = adapter_latency_ms;
        r.trace = trace;
        const figures f = measure(r, seconds);
        std::printf("8 bits, adapter, low latency%s: heap calls after start-up %ld (%s), peak RSS "
                    "%ld KiB (%s)\n",
                    trace ? ", --trace" : "", f.allocations, verdict(f.allocations == 0), f.hwm_kib,
                    verdict(f.hwm_kib >= 0 && f.hwm_kib < target_hwm_kib));
    }
    if (!baseline.empty()) {
        std::printf("CPU per reading at 8 bits without an adapter, beside %s:\n", baseline.c_str());
        for (const slack s : {slack::minimum, slack::kernel_default}) {
            compare_cpu(this_build, baseline, s, 12);
        }
    }
    return 0;
}
