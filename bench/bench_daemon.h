// The benchmarks' daemon lifecycle: one simulator and one zeltad on it, with
// the modem-line layer and the heap counter preloaded, started until it
// scans and stopped in order. Each bench says what differs (bench_setup).
// Every process started here (and those given to track_pid) is tracked, so
// that end_on_signal, installed for SIGINT and SIGTERM, leaves none behind,
// and no segment either; at most two pairs and one more process run at once.
#pragma once

#include <string>
#include <vector>

#include "support/daemon.h"

constexpr int start_timeout_ms = 15000; // each: "server ready", the block, two scans
constexpr int stop_timeout_ms = 15000;  // a 16-bit scan in progress runs to its end

struct bench_setup {
    std::string zeltad; // the binary
    int resolution = 8;
    std::vector<std::string> sim_options;    // after the link, control and log options
    std::vector<std::string> daemon_options; // after -r, -k and -p, before the link
    std::string preload;                     // more libraries after the two always preloaded
    std::vector<std::string> env;            // "NAME=value", added to zeltad's environment
};

struct bench_daemon {
    sim_unit sim;
    child_process daemon;
    shared_block *block = nullptr;
    int key = 0, port = 0;
    std::string alloc_path; // the heap counter's figures, written at zeltad's exit
};

// False, with what the programs said on stderr, when zeltad did not scan in
// time; stop_bench_daemon is due either way.
bool start_bench_daemon(bench_daemon &d, const bench_setup &setup);
// Clears running and waits for the orderly stop; returns the exit status
// (-1 when it did not come).
int stop_bench_daemon(bench_daemon &d);
// Heap calls after "server ready", from alloc_path; -1 when the counter's
// trigger was not seen.
long read_allocations(const std::string &path);

void end_on_signal(int);
void track_pid(int pid);
void untrack_pid(int pid);
