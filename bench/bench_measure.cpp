#include "system_bench.h"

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

double ms_between(double from_s, double to_s) {
    return (to_s - from_s) * 1000.0;
}

void sleep_us(long us) {
    timespec pause{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&pause, nullptr);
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

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

namespace {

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
    const double sched_start = run_seconds(pid);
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
    p.sched_cpu_seconds = run_seconds(pid) - sched_start;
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

} // namespace

// The simulator at the default conversion time, each channel on its own
// constant value; zeltad at the configuration's resolution.
bench_setup setup_for(const configuration &c, const std::string &binary) {
    bench_setup setup;
    setup.zeltad = binary;
    setup.resolution = c.resolution;
    setup.sim_options = {"--conversion-percent", std::to_string(conversion_percent)};
    if (c.instant) {
        setup.sim_options.emplace_back("--instant");
    }
    for (int channel = 0; channel < channels; ++channel) {
        setup.sim_options.emplace_back("--channel");
        setup.sim_options.push_back(std::to_string(channel + 1) +
                                    "=const:" + std::to_string((channel + 1) * 25));
    }
    return setup;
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
    const bool started = start_bench_daemon(d, setup_for(c, binary));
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
