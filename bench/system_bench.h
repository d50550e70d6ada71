// zelta-bench's pieces, shared by its files: the configurations and
// settings, the figures of one run, and the functions of each part.
//
// bench_daemon.cpp: the daemon's lifecycle (a simulator and a zeltad on it,
//   started, scanning, stopped; every process and segment tracked for a clean
//   end on SIGINT or SIGTERM). bench_measure.cpp: the measurements of one
//   configuration (scan period, query latency, a flood, the request gaps)
//   and of this machine's sleeps. bench_cpu_pair.cpp: both binaries side by
//   side for the CPU comparison. bench_report.cpp: the table and the JSON.
//   bench_options.cpp: the command line. system_bench.cpp: main.
#pragma once

#include <string>
#include <vector>

#include "sim_model.h"
#include "support/daemon.h"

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

// One simulator and one daemon on it, scanning, with the heap counter and
// the modem-line layer preloaded.
struct bench_daemon {
    sim_unit sim;
    child_process daemon;
    shared_block *block = nullptr;
    int key = 0, port = 0;
    std::string alloc_path;
};

// bench_daemon.cpp
void end_on_signal(int);
void track_pid(int pid);
void untrack_pid(int pid);
long read_allocations(const std::string &path);
std::vector<std::string> sim_options(const configuration &c);
bool start_bench_daemon(bench_daemon &d, const std::string &binary, const configuration &c);
int stop_bench_daemon(bench_daemon &d); // the exit status of the orderly stop

// bench_measure.cpp
double ms_between(double from_s, double to_s);
void sleep_us(long us);
double median(std::vector<double> values);
double measured_step_ms();
double measured_deadline_lateness_ms();
bool run_configuration(const configuration &c, const settings &s, const std::string &binary,
                       double step_ms_here, result &r);

// bench_cpu_pair.cpp
cpu_pair measure_cpu_pair(const settings &s);

// bench_report.cpp
void print_table(const std::vector<result> &results, const cpu_pair &pair, double step_ms_here,
                 double lateness_ms);
std::string json(const std::vector<result> &results, const cpu_pair &pair, double step_ms_here,
                 double lateness_ms);

// bench_options.cpp
bool parse_arguments(int argc, char **argv, settings &s);
