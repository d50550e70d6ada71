// zelta-bench: zeltad against zelta-sim, one daemon per configuration, with
// the figures side by side: scan period against the ideal that the
// simulator's timing allows, query latency while scanning, the scan period
// under a query flood, CPU time, peak memory and heap calls after start-up.
// With --baseline, an older zeltad binary goes through the same
// configurations in the same run, and both run side by side at 8 bits for a
// paired CPU comparison. Prints a table and then the same figures as JSON;
// it judges nothing.
//
//   zelta-bench [--seconds S] [--queries N] [--json PATH] [--baseline ZELTAD]
//               [--cpu-windows N] [--cpu-only] [--zeltad ZELTAD]
//
// --zeltad measures another binary in place of this build's; --cpu-only runs
// the side-by-side CPU comparison alone (it needs --baseline). The variable
// ZELTA_BENCH_BASELINE stands for --baseline, which overrides it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device/device.h"
#include "process_figures.h"
#include "sim_model.h"
#include "support/daemon.h"

namespace {

constexpr int channels = ZELTA_CHANNELS;
constexpr int conversion_percent = 50;  // the simulator's default, passed explicitly
constexpr int min_scans = 3;            // a window holds at least this many scans
constexpr double flood_rate_hz = 1000;  // queries per second from the flooding process
constexpr int query_timeout_ms = 1000;  // a query without reply by then counts as lost
constexpr double min_query_gap_ms = 10; // pause before each timed query: one step at least,
constexpr double max_query_gap_ms = 20; // so that no two share a step, on a random phase
constexpr int block_poll_us = 500;      // how often scan_count is looked at
constexpr int start_timeout_ms = 10000;
constexpr double scan_timeout_s = 20;  // longer without a new scan: the daemon is stuck
constexpr int stop_timeout_ms = 15000; // a 16-bit scan in progress runs to its end

constexpr double cpu_window_s = 2.5; // one window of the paired CPU comparison
constexpr int cpu_resolution = 8;    // where the steps cost the most: one per reading

// Targets, printed beside the figures.
constexpr double target_ratio_one_step = 1.012;   // each reading taken at its first check
constexpr double target_ratio_more_steps = 1.003; // readings that take several steps
constexpr double target_flood_ratio = 1.01;
constexpr double target_p50_ms = 0.5;
constexpr double target_p99_ms = 2;
constexpr double target_cpu_cut = 0.25; // below the baseline's CPU at 8 bits
constexpr long target_hwm_kib = 2048;

struct configuration {
    int resolution;
    bool instant;
};

constexpr configuration configurations[] = {{8, false}, {12, false}, {16, false}, {12, true}};

struct settings {
    double seconds = 8;
    int queries = 1000;
    int cpu_windows = 12;
    std::string json_path;
    std::string baseline_path;            // an older zeltad to measure beside this one
    std::string zeltad_path = ZELTAD_BIN; // the zeltad measured as this build
    bool cpu_only = false;                // only the side-by-side CPU comparison
};

// Side by side at cpu_resolution: CPU per window of each binary, from
// /proc/PID/schedstat, and readings per second.
struct cpu_pair {
    std::vector<double> current_percent, baseline_percent, ratio;
    double current_median = 0, baseline_median = 0, ratio_median = 0;
    double current_readings_s = 0, baseline_readings_s = 0;
    bool ran = false;
};

struct period {
    double start_s = 0, end_s = 0; // the window, on CLOCK_MONOTONIC
    double ms = 0;                 // per scan
    int scans = 0;
    double seconds = 0;
    double cpu_seconds = 0;       // of the daemon over the same window, /proc/PID/stat
    double sched_cpu_seconds = 0; // the same from /proc/PID/schedstat, to the nanosecond
};

struct latency {
    double p50 = 0, p99 = 0, max = 0;
    int answered = 0, lost = 0;
};

struct flood_counts {
    long sent = 0, answered = 0;
};

struct result {
    configuration config{};
    bool baseline = false; // measured with the --baseline binary
    double ideal_reading_ms = 0, floor_reading_ms = 0, complete_ms = 0;
    double machine_reading_ms = 0; // the ideal with this machine's 10 ms sleeps
    double median_reading_ms = 0; // from one reading request to the next, as the simulator saw them
    period quiet, flooded;
    latency queries;
    flood_counts flood;
    long hwm_kib = -1;
    long allocations = -1; // -1: the counter's trigger was not seen
    int exit_status = -1;
};

// Processes and segments of the run in progress, for a clean end on SIGINT:
// two simulators, two daemons and a flooding process at most.
constexpr int max_running = 5;
volatile sig_atomic_t running_pids[max_running] = {-1, -1, -1, -1, -1};
volatile sig_atomic_t running_keys[2] = {0, 0};

void end_on_signal(int) {
    for (auto &pid : running_pids) {
        if (pid > 0) {
            kill(pid, SIGKILL);
        }
    }
    for (auto &key : running_keys) {
        if (key != 0) {
            remove_segment(
                key); // not async-signal-safe in theory; shmget/shmctl are plain syscalls
        }
    }
    _exit(130);
}

void track_pid(int pid) {
    for (auto &slot : running_pids) {
        if (slot <= 0) {
            slot = pid;
            return;
        }
    }
}

void untrack_pid(int pid) {
    for (auto &slot : running_pids) {
        if (slot == pid) {
            slot = -1;
        }
    }
}

double ms_between(double from_s, double to_s) {
    return (to_s - from_s) * 1000.0;
}

void sleep_us(long us) {
    timespec pause{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&pause, nullptr);
}

// Time on the CPU from /proc/PID/schedstat, in seconds; 0 where there is none.
double sched_cpu_seconds(int pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/schedstat");
    return static_cast<double>(std::strtoull(text.c_str(), nullptr, 10)) / 1e9;
}

// What usleep(10000), the older daemons' wait step, really takes here: timer
// slack and wake-up latency come on top of the 10 ms, step after step.
double measured_step_ms() {
    constexpr int steps = 100;
    const double start = monotonic_seconds();
    for (int i = 0; i < steps; ++i) {
        usleep(10000);
    }
    return ms_between(start, monotonic_seconds()) / steps;
}

// How late a sleep to an absolute 10 ms deadline wakes here, on average,
// with the timer slack zeltad sets: what each of its checks is late by.
double measured_deadline_lateness_ms() {
    constexpr int steps = 100;
    constexpr long step_ns = 10000000;
    prctl(PR_SET_TIMERSLACK, 1UL);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    double late_ms = 0;
    for (int i = 0; i < steps; ++i) {
        deadline.tv_nsec += step_ns;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_nsec -= 1000000000;
            ++deadline.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        late_ms += static_cast<double>(now.tv_sec - deadline.tv_sec) * 1000.0 +
                   static_cast<double>(now.tv_nsec - deadline.tv_nsec) / 1e6;
    }
    prctl(PR_SET_TIMERSLACK, 0UL); // back to the default
    return late_ms / steps;
}

// The first check at or after the reply is complete, with checks every step_ms.
double reading_with_step(double complete_ms, double step) {
    const double steps = std::ceil(complete_ms / step);
    return (steps < 1 ? 1 : steps) * step;
}

// Scan period over a window of at least min_seconds, from one change of
// scan_count to another, so that no partial scan is counted.
// Zero scans when the daemon stops scanning.
period measure_period(shared_block *block, int pid, double min_seconds) {
    bool stuck = false;
    auto next_change = [&](int from) {
        const double give_up = monotonic_seconds() + scan_timeout_s;
        int now = from;
        while ((now = load_word(block->scan_count)) == from && !stuck) {
            sleep_us(block_poll_us);
            stuck = monotonic_seconds() > give_up;
        }
        return now;
    };
    const int first = next_change(load_word(block->scan_count));
    const double start = monotonic_seconds();
    const double cpu_start = cpu_seconds(pid);
    const double sched_start = sched_cpu_seconds(pid);
    int last = first;
    double end = start;
    while (end - start < min_seconds && !stuck) {
        last = next_change(last);
        end = monotonic_seconds();
    }
    period p;
    if (stuck) {
        return p;
    }
    p.start_s = start;
    p.end_s = end;
    p.scans = last - first;
    p.seconds = end - start;
    p.ms = ms_between(start, end) / p.scans;
    p.cpu_seconds = cpu_seconds(pid) - cpu_start;
    p.sched_cpu_seconds = sched_cpu_seconds(pid) - sched_start;
    return p;
}

int open_client(int port, sockaddr_in &address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    return fd;
}

double percentile(std::vector<double> sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    const auto index =
        static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

// "current\n" one at a time, each after a random pause of one to two steps,
// so that the queries fall on every phase of the daemon's 10 ms steps and
// none arrives in a step that has already served the one before it (a step
// serves one query at most: that one would wait for the next step).
latency measure_latency(int port, int count) {
    sockaddr_in address;
    const int fd = open_client(port, address);
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> gap_us(static_cast<long>(min_query_gap_ms * 1000),
                                               static_cast<long>(max_query_gap_ms * 1000));
    std::vector<double> times;
    latency l;
    char reply[512];
    for (int i = 0; i < count; ++i) {
        sleep_us(gap_us(random));
        const double sent = monotonic_seconds();
        send(fd, "current\n", 8, 0);
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, query_timeout_ms) > 0 && recv(fd, reply, sizeof reply, 0) > 0) {
            times.push_back(ms_between(sent, monotonic_seconds()));
        } else {
            ++l.lost;
        }
    }
    close(fd);
    std::sort(times.begin(), times.end());
    l.answered = static_cast<int>(times.size());
    l.p50 = percentile(times, 0.50);
    l.p99 = percentile(times, 0.99);
    l.max = times.empty() ? 0 : times.back();
    return l;
}

// A child that sends "current\n" at flood_rate_hz until SIGTERM, takes the
// replies as they come, and writes "sent answered" to report_fd at the end.
volatile sig_atomic_t flood_stop = 0;

void stop_flood(int) {
    flood_stop = 1;
}

[[noreturn]] void flood(int port, int report_fd) {
    std::signal(SIGTERM, stop_flood);
    std::signal(SIGINT, SIG_DFL);
    sockaddr_in address;
    const int fd = open_client(port, address);
    const long interval_ns = static_cast<long>(1e9 / flood_rate_hz);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    flood_counts counts;
    char reply[512];
    while (flood_stop == 0) {
        send(fd, "current\n", 8, MSG_DONTWAIT);
        ++counts.sent;
        while (recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0) {
            ++counts.answered;
        }
        next.tv_nsec += interval_ns;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%ld %ld\n", counts.sent, counts.answered);
    const ssize_t written = write(report_fd, line, static_cast<size_t>(length));
    (void)written;
    _exit(0);
}

period measure_flooded_period(shared_block *block, int pid, int port, double min_seconds,
                              flood_counts &counts) {
    int report[2];
    if (pipe(report) != 0) {
        return {};
    }
    const int flooder = fork();
    if (flooder == 0) {
        close(report[0]);
        flood(port, report[1]);
    }
    close(report[1]);
    track_pid(flooder);
    sleep_us(500000); // let the receive queue fill up first
    const period p = measure_period(block, pid, min_seconds);
    kill(flooder, SIGTERM);
    waitpid(flooder, nullptr, 0);
    untrack_pid(flooder);
    char line[64] = {};
    const ssize_t n = read(report[0], line, sizeof line - 1);
    close(report[0]);
    if (n > 0) {
        std::sscanf(line, "%ld %ld", &counts.sent, &counts.answered);
    }
    return p;
}

long read_allocations(const std::string &path) {
    int armed = 0;
    long count = -1;
    const std::string text = read_file(path);
    if (std::sscanf(text.c_str(), "armed=%d allocations=%ld", &armed, &count) != 2 || armed == 0) {
        return -1;
    }
    return count;
}

std::vector<std::string> sim_options(const configuration &c) {
    std::vector<std::string> options{"--conversion-percent", std::to_string(conversion_percent)};
    if (c.instant) {
        options.emplace_back("--instant");
    }
    for (int channel = 0; channel < channels; ++channel) {
        options.emplace_back("--channel");
        options.push_back(std::to_string(channel + 1) + "=const:" + std::to_string((channel + 1) * 25));
    }
    return options;
}

// One simulator and one daemon on it, scanning, with the heap counter and
// the modem-line layer preloaded.
struct bench_daemon {
    sim_unit sim;
    child_process daemon;
    shared_block *block = nullptr;
    int key = 0, port = 0;
    std::string alloc_path;
};

bool start_bench_daemon(bench_daemon &d, const std::string &binary, const configuration &c) {
    if (!start_sim(d.sim, sim_options(c))) {
        std::fprintf(stderr, "zelta-bench: zelta-sim did not start: %s\n",
                     read_file(d.sim.process.err_path).c_str());
        return false;
    }
    track_pid(d.sim.process.pid);
    d.key = unique_key();
    d.port = free_udp_port();
    for (auto &slot : running_keys) {
        if (slot == 0) {
            slot = d.key;
            break;
        }
    }
    d.alloc_path = d.sim.dir + "/allocations";
    d.daemon =
        start_program({binary, "-r", std::to_string(c.resolution), "-k", std::to_string(d.key),
                       "-p", std::to_string(d.port), d.sim.link},
                      {std::string("LD_PRELOAD=") + MODEMLINES_LIB + " " + ALLOC_COUNTER_LIB,
                       "ZELTA_MODEM_LOG=" + d.sim.modem_log, "ZELTA_ALLOC_COUNT=" + d.alloc_path});
    track_pid(d.daemon.pid);
    const bool started =
        eventually(
            [&] {
                return read_file(d.daemon.out_path).find("server ready\n") != std::string::npos;
            },
            start_timeout_ms) &&
        (d.block = attach_block(d.key)) != nullptr && wait_for_scans(d.block, 1, start_timeout_ms);
    if (!started) {
        std::fprintf(stderr, "zelta-bench: %s did not start scanning: %s\n", binary.c_str(),
                     read_file(d.daemon.out_path).c_str());
    }
    return started;
}

// Clears running and waits for the orderly stop; returns the exit status.
int stop_bench_daemon(bench_daemon &d) {
    int status = -1;
    if (d.block != nullptr) {
        store_word(d.block->running, 0);
        status = wait_program(d.daemon, stop_timeout_ms);
    }
    const int daemon_pid = d.daemon.pid;
    const int sim_pid = d.sim.process.pid;
    stop_program(d.daemon);
    stop_sim(d.sim);
    detach_block(d.block);
    d.block = nullptr;
    remove_segment(d.key);
    for (auto &slot : running_keys) {
        if (slot == d.key) {
            slot = 0;
        }
    }
    untrack_pid(daemon_pid);
    untrack_pid(sim_pid);
    return status;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median time from one reading request to the next over a window, from
// the simulator's request log: the typical reading, free of the rare one that
// a late wake-up of either process (the daemon or the simulator) stretches.
double median_request_gap_ms(const sim_unit &sim, const period &window) {
    std::vector<double> times;
    for (const sim_request &request : sim_requests(sim)) {
        if (request.meaning == "read" && request.t >= window.start_s && request.t <= window.end_s) {
            times.push_back(request.t);
        }
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i) {
        gaps.push_back(ms_between(times[i - 1], times[i]));
    }
    return median(gaps);
}

bool run_configuration(const configuration &c, const settings &s, const std::string &binary,
                       double step_ms_here, result &r) {
    r.config = c;
    r.complete_ms = reply_complete_ms(c.resolution, c.instant, conversion_percent);
    r.ideal_reading_ms = ideal_reading_ms(c.resolution, c.instant, conversion_percent);
    r.machine_reading_ms = reading_with_step(r.complete_ms, step_ms_here);
    r.floor_reading_ms = line_floor_ms(c.resolution, c.instant, conversion_percent);
    const double window = std::max(s.seconds, min_scans * channels * r.ideal_reading_ms / 1000.0);

    bench_daemon d;
    const bool started = start_bench_daemon(d, binary, c);
    if (started) {
        r.quiet = measure_period(d.block, d.daemon.pid, window);
        r.median_reading_ms = median_request_gap_ms(d.sim, r.quiet);
        r.queries = measure_latency(d.port, s.queries);
        r.flooded = measure_flooded_period(d.block, d.daemon.pid, d.port, window, r.flood);
        r.hwm_kib = status_kib(d.daemon.pid, "VmHWM:");
    }
    r.exit_status = stop_bench_daemon(d);
    if (started) {
        r.allocations = read_allocations(d.alloc_path);
    }
    return started && r.quiet.scans > 0 && r.flooded.scans > 0 && r.exit_status == 0;
}

// Both binaries scan eight channels at cpu_resolution at the same time, each
// against its own simulator, so that both see the same machine; the CPU each
// used in every window comes from /proc/PID/schedstat.
cpu_pair measure_cpu_pair(const settings &s) {
    cpu_pair pair;
    const configuration c{cpu_resolution, false};
    bench_daemon current, baseline;
    if (start_bench_daemon(current, s.zeltad_path, c) &&
        start_bench_daemon(baseline, s.baseline_path, c)) {
        int scans_current = 0, scans_baseline = 0;
        double seconds = 0;
        for (int w = 0; w < s.cpu_windows; ++w) {
            const int first_current = load_word(current.block->scan_count);
            const int first_baseline = load_word(baseline.block->scan_count);
            const double start = monotonic_seconds();
            const double cpu_current = sched_cpu_seconds(current.daemon.pid);
            const double cpu_baseline = sched_cpu_seconds(baseline.daemon.pid);
            sleep_us(static_cast<long>(cpu_window_s * 1e6));
            const double used_current = sched_cpu_seconds(current.daemon.pid) - cpu_current;
            const double used_baseline = sched_cpu_seconds(baseline.daemon.pid) - cpu_baseline;
            const double elapsed = monotonic_seconds() - start;
            scans_current += load_word(current.block->scan_count) - first_current;
            scans_baseline += load_word(baseline.block->scan_count) - first_baseline;
            seconds += elapsed;
            pair.current_percent.push_back(100.0 * used_current / elapsed);
            pair.baseline_percent.push_back(100.0 * used_baseline / elapsed);
            if (used_baseline > 0) {
                pair.ratio.push_back(used_current / used_baseline);
            }
        }
        pair.current_median = median(pair.current_percent);
        pair.baseline_median = median(pair.baseline_percent);
        pair.ratio_median = median(pair.ratio);
        pair.current_readings_s = scans_current * channels / seconds;
        pair.baseline_readings_s = scans_baseline * channels / seconds;
        pair.ran = !pair.ratio.empty();
    }
    const int status_current = stop_bench_daemon(current);
    const int status_baseline = stop_bench_daemon(baseline);
    pair.ran = pair.ran && status_current == 0 && status_baseline == 0;
    return pair;
}

double per_reading(const period &p) {
    return p.ms / channels;
}
double ratio(const result &r) {
    return per_reading(r.quiet) / r.ideal_reading_ms;
}
double median_ratio(const result &r) {
    return r.median_reading_ms / r.ideal_reading_ms;
}
double flood_ratio(const result &r) {
    return r.flooded.ms / r.quiet.ms;
}
double cpu_percent(const period &p) {
    return p.seconds > 0 ? 100.0 * p.cpu_seconds / p.seconds : 0;
}
double sched_cpu_percent(const period &p) {
    return p.seconds > 0 ? 100.0 * p.sched_cpu_seconds / p.seconds : 0;
}

std::string label(const result &r) {
    return std::to_string(r.config.resolution) + (r.config.instant ? " instant" : "") +
           (r.baseline ? ", baseline" : "");
}

// Readings that take one step are held to the looser target: each pays one
// wake-up in full, where several steps share it.
double target_ratio(const result &r) {
    return r.ideal_reading_ms <= step_ms ? target_ratio_one_step : target_ratio_more_steps;
}

const char *verdict(bool met) {
    return met ? "met" : "MISSED";
}

void print_table(const std::vector<result> &results, const cpu_pair &pair, double step_ms_here,
                 double lateness_ms) {
    std::printf("Scan timing, 8 active channels, ms per reading unless noted. Here usleep(10000) "
                "takes %.3f ms; "
                "a sleep to an absolute deadline wakes %.3f ms late.\n\n",
                step_ms_here, lateness_ms);
    std::printf(
        "| resolution | line floor | reply complete | ideal | measured | scan period | "
        "ratio to ideal | target | median reading | median ratio | flooded ratio | scans |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const result &r : results) {
        std::printf(
            "| %s | %.2f | %.2f | %.2f | %.3f | %.1f | %.4f | %.3f | %.3f | %.4f | %.4f | %d |\n",
            label(r).c_str(), r.floor_reading_ms, r.complete_ms, r.ideal_reading_ms,
            per_reading(r.quiet), r.quiet.ms, ratio(r), target_ratio(r), r.median_reading_ms,
            median_ratio(r), flood_ratio(r), r.quiet.scans);
    }
    std::printf("\nQueries and resources\n\n");
    std::printf("| resolution | query p50 ms | p99 ms | max ms | lost | flood answered/sent | CPU "
                "%% (stat) "
                "| CPU %% (schedstat) | VmHWM KiB | heap calls after ready |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const result &r : results) {
        char allocations[32];
        if (r.allocations < 0) {
            std::snprintf(allocations, sizeof allocations, "n/a");
        } else {
            std::snprintf(allocations, sizeof allocations, "%ld", r.allocations);
        }
        std::printf("| %s | %.3f | %.3f | %.2f | %d | %ld/%ld | %.2f | %.2f | %ld | %s |\n",
                    label(r).c_str(), r.queries.p50, r.queries.p99, r.queries.max, r.queries.lost,
                    r.flood.answered, r.flood.sent, cpu_percent(r.quiet),
                    sched_cpu_percent(r.quiet), r.hwm_kib, allocations);
    }
    if (pair.ran) {
        std::printf("\nCPU side by side at %d bits, both daemons at once, %zu windows of %.1f s "
                    "(schedstat)\n\n",
                    cpu_resolution, pair.ratio.size(), cpu_window_s);
        std::printf("| binary | CPU %% median | min | max | readings/s |\n|---|---|---|---|---|\n");
        const auto row = [](const char *name, const std::vector<double> &v, double m, double rate) {
            std::printf("| %s | %.3f | %.3f | %.3f | %.1f |\n", name, m,
                        *std::min_element(v.begin(), v.end()),
                        *std::max_element(v.begin(), v.end()), rate);
        };
        row("this build", pair.current_percent, pair.current_median, pair.current_readings_s);
        row("baseline", pair.baseline_percent, pair.baseline_median, pair.baseline_readings_s);
        const double cut = 1.0 - pair.ratio_median;
        std::printf(
            "\nMedian of the per-window ratios, this build over the baseline: %.3f (%.1f %% "
            "%s; target %.0f %% below: %s)\n",
            pair.ratio_median, 100.0 * std::fabs(cut), cut >= 0 ? "below" : "above",
            100.0 * target_cpu_cut, verdict(cut >= target_cpu_cut));
    }
    std::printf("\nTargets for this build: ratio <= %.3f where a reading takes one step, <= %.3f "
                "where it takes "
                "several; flooded ratio <= %.2f; query p50 <= %.1f ms, p99 <= %.0f ms; VmHWM < %ld "
                "KiB; 0 heap "
                "calls.\n",
                target_ratio_one_step, target_ratio_more_steps, target_flood_ratio, target_p50_ms,
                target_p99_ms, target_hwm_kib);
    for (const result &r : results) {
        if (r.baseline) {
            continue;
        }
        std::printf(
            "  %s: ratio %s, flooded %s, p50 %s, p99 %s, VmHWM %s, heap %s\n", label(r).c_str(),
            verdict(ratio(r) <= target_ratio(r)), verdict(flood_ratio(r) <= target_flood_ratio),
            verdict(r.queries.p50 <= target_p50_ms), verdict(r.queries.p99 <= target_p99_ms),
            verdict(r.hwm_kib >= 0 && r.hwm_kib < target_hwm_kib), verdict(r.allocations == 0));
    }
    std::printf("Line floor: 4 bytes at 9600 baud plus the conversion time. Reply complete: the "
                "simulator's reply, from the request's arrival to its last byte. Ideal: the first "
                "check at or after that, on the grid of 10 ms steps from the request that ends at "
                "the time-out. Median reading: from one reading request to the next in the "
                "simulator's log over the quiet window.\n\n");
}

std::string json(const std::vector<result> &results, const cpu_pair &pair, double step_ms_here,
                 double lateness_ms) {
    char head[256];
    std::snprintf(
        head, sizeof head,
        "{\"conversion_percent\": %d, \"usleep_10ms_ms\": %.4f, \"deadline_lateness_ms\": %.4f, "
        "\"runs\": [",
        conversion_percent, step_ms_here, lateness_ms);
    std::string out = head;
    char item[1200];
    for (size_t i = 0; i < results.size(); ++i) {
        const result &r = results[i];
        std::snprintf(
            item, sizeof item,
            "%s\n  {\"resolution\": %d, \"instant\": %s, \"baseline\": %s, \"reply_complete_ms\": "
            "%.3f, "
            "\"line_floor_ms\": %.3f, \"ideal_reading_ms\": %.3f, \"usleep_ideal_reading_ms\": "
            "%.3f, "
            "\"measured_reading_ms\": %.4f, \"median_reading_ms\": %.4f, "
            "\"scan_period_ms\": %.3f, \"scans\": %d, \"ratio\": %.5f, "
            "\"flooded_scan_period_ms\": %.3f, \"flooded_ratio\": %.5f, \"flood_sent\": %ld, "
            "\"flood_answered\": %ld, \"query_p50_ms\": %.4f, \"query_p99_ms\": %.4f, "
            "\"query_max_ms\": %.3f, \"queries_answered\": %d, \"queries_lost\": %d, "
            "\"cpu_percent\": %.3f, \"cpu_percent_schedstat\": %.3f, \"vm_hwm_kib\": %ld, "
            "\"heap_calls_after_ready\": %ld}",
            i == 0 ? "" : ",", r.config.resolution, r.config.instant ? "true" : "false",
            r.baseline ? "true" : "false", r.complete_ms, r.floor_reading_ms, r.ideal_reading_ms,
            r.machine_reading_ms, per_reading(r.quiet), r.median_reading_ms, r.quiet.ms,
            r.quiet.scans, ratio(r), r.flooded.ms, flood_ratio(r), r.flood.sent, r.flood.answered,
            r.queries.p50, r.queries.p99, r.queries.max, r.queries.answered, r.queries.lost,
            cpu_percent(r.quiet), sched_cpu_percent(r.quiet), r.hwm_kib, r.allocations);
        out += item;
    }
    out += "\n]";
    if (pair.ran) {
        std::snprintf(
            item, sizeof item,
            ",\n\"cpu_pair\": {\"resolution\": %d, \"windows\": %zu, \"window_s\": %.1f, "
            "\"current_percent_median\": %.4f, \"baseline_percent_median\": %.4f, "
            "\"ratio_median\": %.4f, \"current_readings_s\": %.2f, \"baseline_readings_s\": %.2f}",
            cpu_resolution, pair.ratio.size(), cpu_window_s, pair.current_median,
            pair.baseline_median, pair.ratio_median, pair.current_readings_s,
            pair.baseline_readings_s);
        out += item;
    }
    out += "}\n";
    return out;
}

bool parse_arguments(int argc, char **argv, settings &s) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--cpu-only") {
            s.cpu_only = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const char *value = argv[++i];
        if (option == "--seconds") {
            s.seconds = std::atof(value);
        } else if (option == "--queries") {
            s.queries = std::atoi(value);
        } else if (option == "--json") {
            s.json_path = value;
        } else if (option == "--baseline") {
            s.baseline_path = value;
        } else if (option == "--zeltad") {
            s.zeltad_path = value;
        } else if (option == "--cpu-windows") {
            s.cpu_windows = std::atoi(value);
        } else {
            return false;
        }
    }
    return s.seconds > 0 && s.queries > 0 && s.cpu_windows > 0 &&
           (!s.cpu_only || !s.baseline_path.empty());
}

} // namespace

int main(int argc, char **argv) {
    settings s;
    // make bench passes its environment on: ZELTA_BENCH_BASELINE=OLD make bench
    const char *baseline_variable = std::getenv("ZELTA_BENCH_BASELINE");
    if (baseline_variable != nullptr && *baseline_variable != 0) {
        s.baseline_path = baseline_variable;
    }
    if (!parse_arguments(argc, argv, s)) {
        std::fprintf(
            stderr,
            "usage: zelta-bench [--seconds S] [--queries N] [--json PATH] [--baseline ZELTAD] "
            "[--cpu-windows N] [--cpu-only] [--zeltad ZELTAD]\n");
        return 2;
    }
    if (!s.baseline_path.empty() && access(s.baseline_path.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "zelta-bench: %s: %s\n", s.baseline_path.c_str(),
                     std::strerror(errno));
        return 2;
    }
    std::signal(SIGINT, end_on_signal);
    std::signal(SIGTERM, end_on_signal);
    const double step_ms_here = measured_step_ms();
    const double lateness_ms = measured_deadline_lateness_ms();
    std::vector<result> results;
    bool all_ran = true;
    for (const configuration &c : configurations) {
        if (s.cpu_only) {
            break;
        }
        for (bool baseline : {false, true}) {
            if (baseline && s.baseline_path.empty()) {
                continue;
            }
            std::fprintf(stderr, "zelta-bench: resolution %s%s...\n",
                         std::to_string(c.resolution).c_str(), baseline ? ", baseline" : "");
            result r;
            r.baseline = baseline;
            all_ran = run_configuration(c, s, baseline ? s.baseline_path : s.zeltad_path,
                                        step_ms_here, r) &&
                      all_ran;
            results.push_back(r);
        }
    }
    cpu_pair pair;
    if (!s.baseline_path.empty()) {
        std::fprintf(stderr, "zelta-bench: CPU side by side at %d bits...\n", cpu_resolution);
        pair = measure_cpu_pair(s);
        all_ran = pair.ran && all_ran;
    }
    print_table(results, pair, step_ms_here, lateness_ms);
    const std::string text = json(results, pair, step_ms_here, lateness_ms);
    std::fputs(text.c_str(), stdout);
    if (!s.json_path.empty()) {
        FILE *file = std::fopen(s.json_path.c_str(), "w");
        if (file != nullptr) {
            std::fputs(text.c_str(), file);
            std::fclose(file);
        }
    }
    return all_ran ? 0 : 1;
}
