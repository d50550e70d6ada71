// zelta-bench: zeltad against zelta-sim, one daemon per configuration, with
// the figures side by side: scan period against the ideal that the
// simulator's timing allows, query latency while scanning, the scan period
// under a query flood, CPU time, peak memory and heap calls after start-up.
// Prints a table and then the same figures as JSON; it judges nothing.
//
//   zelta-bench [--seconds S] [--queries N] [--json PATH]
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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_model.h"
#include "support/daemon.h"

namespace {

constexpr int channels = ZELTA_CHANNELS;
constexpr int conversion_percent = 50;   // the simulator's default, passed explicitly
constexpr int min_scans = 3;             // a window holds at least this many scans
constexpr double flood_rate_hz = 1000;   // queries per second from the flooding process
constexpr int query_timeout_ms = 1000;   // a query without reply by then counts as lost
constexpr double max_query_gap_ms = 10;  // random pause before each timed query: one step
constexpr int block_poll_us = 500;       // how often scan_count is looked at
constexpr int start_timeout_ms = 10000;
constexpr double scan_timeout_s = 20;    // longer without a new scan: the daemon is stuck
constexpr int stop_timeout_ms = 15000;   // a 16-bit scan in progress runs to its end

// Targets, printed beside the figures.
constexpr double target_period_ratio = 1.02;
constexpr double target_p99_ms = 12;
constexpr double target_cpu_percent = 1;
constexpr long target_hwm_kib = 4096;

struct configuration {
    int resolution;
    bool instant;
};

constexpr configuration configurations[] = {{8, false}, {12, false}, {16, false}, {12, true}};

struct settings {
    double seconds = 8;
    int queries = 1000;
    std::string json_path;
};

struct period {
    double ms = 0; // per scan
    int scans = 0;
    double seconds = 0;
    double cpu_seconds = 0;     // of the daemon over the same window, /proc/PID/stat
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
    double ideal_reading_ms = 0, floor_reading_ms = 0, complete_ms = 0;
    double machine_reading_ms = 0; // the ideal with this machine's 10 ms sleeps
    period quiet, flooded;
    latency queries;
    flood_counts flood;
    long hwm_kib = -1;
    long allocations = -1; // -1: the counter's trigger was not seen
    int exit_status = -1;
};

// Processes and the segment of the run in progress, for a clean end on SIGINT.
volatile sig_atomic_t running_pids[3] = {-1, -1, -1};
volatile sig_atomic_t running_key = 0;

void end_on_signal(int) {
    for (auto &pid : running_pids) {
        if (pid > 0) {
            kill(pid, SIGKILL);
        }
    }
    if (running_key != 0) {
        remove_segment(running_key); // not async-signal-safe in theory; shmget/shmctl are plain syscalls
    }
    _exit(130);
}

double ms_between(double from_s, double to_s) { return (to_s - from_s) * 1000.0; }

void sleep_us(long us) {
    timespec pause{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&pause, nullptr);
}

// utime + stime of a process, in seconds.
double cpu_seconds(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) {
        return 0;
    }
    // Fields after the name start with the state (field 3); utime and stime are 14 and 15.
    const char *cursor = stat.c_str() + end_of_name + 2;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15; ++field) {
        char *next = nullptr;
        const unsigned long long value = std::strtoull(cursor, &next, 10);
        if (field == 14) {
            utime = value;
        } else if (field == 15) {
            stime = value;
        }
        cursor = std::strchr(cursor, ' ');
        if (cursor == nullptr) {
            return 0;
        }
        ++cursor;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on the CPU from /proc/PID/schedstat, in seconds; 0 where there is none.
double sched_cpu_seconds(int pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/schedstat");
    return static_cast<double>(std::strtoull(text.c_str(), nullptr, 10)) / 1e9;
}

// What usleep(10000), the daemon's wait step, really takes here: timer
// slack and wake-up latency come on top of the 10 ms.
double measured_step_ms() {
    constexpr int steps = 100;
    const double start = monotonic_seconds();
    for (int i = 0; i < steps; ++i) {
        usleep(10000);
    }
    return ms_between(start, monotonic_seconds()) / steps;
}

// The first check at or after the reply is complete, with checks every step_ms.
double reading_with_step(double complete_ms, double step) {
    const double steps = std::ceil(complete_ms / step);
    return (steps < 1 ? 1 : steps) * step;
}

long status_kib(int pid, const char *field) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(field);
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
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
    const auto index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

// "current\n" one at a time, each after a random pause of up to one step so
// that the queries fall on every phase of the daemon's 10 ms steps.
latency measure_latency(int port, int count) {
    sockaddr_in address;
    const int fd = open_client(port, address);
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> gap_us(0, static_cast<long>(max_query_gap_ms * 1000));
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

void stop_flood(int) { flood_stop = 1; }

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

period measure_flooded_period(shared_block *block, int pid, int port, double min_seconds, flood_counts &counts) {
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
    running_pids[2] = flooder;
    sleep_us(500000); // let the receive queue fill up first
    const period p = measure_period(block, pid, min_seconds);
    kill(flooder, SIGTERM);
    waitpid(flooder, nullptr, 0);
    running_pids[2] = -1;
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

bool run_configuration(const configuration &c, const settings &s, double step_ms_here, result &r) {
    r.config = c;
    r.complete_ms = reply_complete_ms(c.resolution, c.instant, conversion_percent);
    r.ideal_reading_ms = ideal_reading_ms(c.resolution, c.instant, conversion_percent);
    r.machine_reading_ms = reading_with_step(r.complete_ms, step_ms_here);
    r.floor_reading_ms = line_floor_ms(c.resolution, c.instant, conversion_percent);
    const double window = std::max(s.seconds, min_scans * channels * r.ideal_reading_ms / 1000.0);

    sim_unit sim;
    if (!start_sim(sim, sim_options(c))) {
        std::fprintf(stderr, "zelta-bench: zelta-sim did not start: %s\n", read_file(sim.process.err_path).c_str());
        stop_sim(sim);
        return false;
    }
    running_pids[0] = sim.process.pid;
    const int key = unique_key();
    const int port = free_udp_port();
    running_key = key;
    const std::string alloc_path = sim.dir + "/allocations";
    child_process daemon = start_program(
        {ZELTAD_BIN, "-r", std::to_string(c.resolution), "-k", std::to_string(key), "-p", std::to_string(port),
         sim.link},
        {std::string("LD_PRELOAD=") + MODEMLINES_LIB + " " + ALLOC_COUNTER_LIB, "ZELTA_MODEM_LOG=" + sim.modem_log,
         "ZELTA_ALLOC_COUNT=" + alloc_path});
    running_pids[1] = daemon.pid;

    shared_block *block = nullptr;
    const bool started =
        eventually([&] { return read_file(daemon.out_path).find("server ready\n") != std::string::npos; },
                   start_timeout_ms) &&
        (block = attach_block(key)) != nullptr && wait_for_scans(block, 1, start_timeout_ms);
    if (started) {
        r.quiet = measure_period(block, daemon.pid, window);
        r.queries = measure_latency(port, s.queries);
        r.flooded = measure_flooded_period(block, daemon.pid, port, window, r.flood);
        r.hwm_kib = status_kib(daemon.pid, "VmHWM:");
        store_word(block->running, 0);
        r.exit_status = wait_program(daemon, stop_timeout_ms);
        r.allocations = read_allocations(alloc_path);
    } else {
        std::fprintf(stderr, "zelta-bench: zeltad did not start scanning: %s\n",
                     read_file(daemon.out_path).c_str());
    }
    stop_program(daemon);
    stop_sim(sim);
    detach_block(block);
    remove_segment(key);
    running_pids[0] = -1;
    running_pids[1] = -1;
    running_key = 0;
    return started && r.quiet.scans > 0 && r.flooded.scans > 0 && r.exit_status == 0;
}

double per_reading(const period &p) { return p.ms / channels; }
double ratio(const result &r) { return per_reading(r.quiet) / r.ideal_reading_ms; }
double flood_ratio(const result &r) { return r.flooded.ms / r.quiet.ms; }
double cpu_percent(const period &p) { return p.seconds > 0 ? 100.0 * p.cpu_seconds / p.seconds : 0; }
double sched_cpu_percent(const period &p) { return p.seconds > 0 ? 100.0 * p.sched_cpu_seconds / p.seconds : 0; }

std::string label(const configuration &c) {
    return std::to_string(c.resolution) + (c.instant ? " instant" : "");
}

void print_table(const std::vector<result> &results, double step_ms_here) {
    std::printf("Scan timing, 8 active channels, ms per reading unless noted; usleep(10000) takes %.3f ms here\n\n",
                step_ms_here);
    std::printf("| resolution | line floor | reply complete | ideal, 10 ms steps | ideal, steps as slept here | measured "
                "| scan period | ratio to ideal | flooded ratio | scans |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const result &r : results) {
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %.4f | %.4f | %d |\n", label(r.config).c_str(),
                    r.floor_reading_ms, r.complete_ms, r.ideal_reading_ms, r.machine_reading_ms,
                    per_reading(r.quiet), r.quiet.ms, ratio(r), flood_ratio(r), r.quiet.scans);
    }
    std::printf("\nQueries and resources\n\n");
    std::printf("| resolution | query p50 ms | p99 ms | max ms | lost | flood answered/sent | CPU %% (stat) "
                "| CPU %% (schedstat) | VmHWM KiB | heap calls after ready |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const result &r : results) {
        char allocations[32];
        if (r.allocations < 0) {
            std::snprintf(allocations, sizeof allocations, "n/a");
        } else {
            std::snprintf(allocations, sizeof allocations, "%ld", r.allocations);
        }
        std::printf("| %s | %.2f | %.2f | %.2f | %d | %ld/%ld | %.2f | %.2f | %ld | %s |\n",
                    label(r.config).c_str(), r.queries.p50, r.queries.p99, r.queries.max, r.queries.lost,
                    r.flood.answered, r.flood.sent, cpu_percent(r.quiet), sched_cpu_percent(r.quiet), r.hwm_kib,
                    allocations);
    }
    std::printf("\nTargets: ratio <= %.2f, flooded ratio <= %.2f, p99 <= %.0f ms, CPU < %.0f %%, VmHWM < %ld KiB, "
                "0 heap calls.\nLine floor: 4 bytes at 9600 baud plus the conversion time. Reply complete: the "
                "simulator's reply, from the request's arrival to its last byte. Measured minus the ideal "
                "as slept here is the daemon's own cost per reading.\n\n",
                target_period_ratio, target_period_ratio, target_p99_ms, target_cpu_percent, target_hwm_kib);
}

std::string json(const std::vector<result> &results, double step_ms_here) {
    char head[128];
    std::snprintf(head, sizeof head, "{\"conversion_percent\": %d, \"usleep_10ms_ms\": %.4f, \"runs\": [",
                  conversion_percent, step_ms_here);
    std::string out = head;
    char item[1024];
    for (size_t i = 0; i < results.size(); ++i) {
        const result &r = results[i];
        std::snprintf(item, sizeof item,
                      "%s\n  {\"resolution\": %d, \"instant\": %s, \"reply_complete_ms\": %.3f, "
                      "\"line_floor_ms\": %.3f, \"ideal_reading_ms\": %.3f, \"ideal_reading_as_slept_ms\": %.3f, "
                      "\"measured_reading_ms\": %.3f, "
                      "\"scan_period_ms\": %.3f, \"scans\": %d, \"ratio\": %.4f, "
                      "\"flooded_scan_period_ms\": %.3f, \"flooded_ratio\": %.4f, \"flood_sent\": %ld, "
                      "\"flood_answered\": %ld, \"query_p50_ms\": %.3f, \"query_p99_ms\": %.3f, "
                      "\"query_max_ms\": %.3f, \"queries_answered\": %d, \"queries_lost\": %d, "
                      "\"cpu_percent\": %.3f, \"cpu_percent_schedstat\": %.3f, \"vm_hwm_kib\": %ld, "
                      "\"heap_calls_after_ready\": %ld}",
                      i == 0 ? "" : ",", r.config.resolution, r.config.instant ? "true" : "false", r.complete_ms,
                      r.floor_reading_ms, r.ideal_reading_ms, r.machine_reading_ms, per_reading(r.quiet), r.quiet.ms, r.quiet.scans,
                      ratio(r), r.flooded.ms, flood_ratio(r), r.flood.sent, r.flood.answered, r.queries.p50,
                      r.queries.p99, r.queries.max, r.queries.answered, r.queries.lost, cpu_percent(r.quiet),
                      sched_cpu_percent(r.quiet), r.hwm_kib, r.allocations);
        out += item;
    }
    out += "\n]}\n";
    return out;
}

bool parse_arguments(int argc, char **argv, settings &s) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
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
        } else {
            return false;
        }
    }
    return s.seconds > 0 && s.queries > 0;
}

} // namespace

int main(int argc, char **argv) {
    settings s;
    if (!parse_arguments(argc, argv, s)) {
        std::fprintf(stderr, "usage: zelta-bench [--seconds S] [--queries N] [--json PATH]\n");
        return 2;
    }
    std::signal(SIGINT, end_on_signal);
    std::signal(SIGTERM, end_on_signal);
    const double step_ms_here = measured_step_ms();
    std::vector<result> results;
    bool all_ran = true;
    for (const configuration &c : configurations) {
        std::fprintf(stderr, "zelta-bench: resolution %s...\n", label(c).c_str());
        result r;
        all_ran = run_configuration(c, s, step_ms_here, r) && all_ran;
        results.push_back(r);
    }
    print_table(results, step_ms_here);
    const std::string text = json(results, step_ms_here);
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
