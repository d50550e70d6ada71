/*
 * Starts a simulator, then a zeltad on its link, and holds the caller until scans are seen;
 * stopping runs the other way, daemon first. Each started pid is entered in a fixed table shared
 * with the signal handler, which kills whatever is still listed. Callers pair each start with a
 * stop, even a failed one.
 */
#include "bench_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Processes of the run in progress, for a clean end on SIGINT: two
// simulators, two daemons and a flooding process at most.
constexpr int max_running = 5;
// A value of -1 marks a free slot; volatile sig_atomic_t because the handler reads it between any
// two steps of the main code.
volatile sig_atomic_t running_pids[max_running] = {-1, -1, -1, -1, -1};

} // namespace

// Exits with 130 (128 + SIGINT) for SIGTERM too, and through _exit, so no destructors or atexit
// handlers run.
void end_on_signal(int) {
    for (auto &pid : running_pids) {
        if (pid > 0) {
            kill(pid, SIGKILL);
        }
    }
    remove_own_segments(); // every key unique_key gave this process
    _exit(130);
}

// Takes the first free slot; when all five are in use the pid is not recorded and a signal would
// not end that process.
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

// "armed=1 allocations=0" gives 0, a real result, while "armed=0 allocations=0" or unparsable text
// gives -1.
long read_allocations(const std::string &path) {
    int armed = 0;
    long count = -1;
    const std::string text = read_file(path);
    if (std::sscanf(text.c_str(), "armed=%d allocations=%ld", &armed, &count) != 2 || armed == 0) {
        return -1;
    }
    return count;
}

bool start_bench_daemon(bench_daemon &d, const bench_setup &setup) {
    if (!start_sim(d.sim, setup.sim_options)) {
        std::fprintf(stderr, "%s: zelta-sim did not start: %s\n", program_invocation_short_name,
                     read_file(d.sim.process.err_path).c_str());
        return false;
    }
    track_pid(d.sim.process.pid);
    d.key = unique_key();
    d.port = free_udp_port();
    d.alloc_path = d.sim.dir + "/allocations";
    std::vector<std::string> argv{setup.zeltad,
                                  "-r",
                                  std::to_string(setup.resolution),
                                  "-k",
                                  std::to_string(d.key),
                                  "-p",
                                  std::to_string(d.port)};
    argv.insert(argv.end(), setup.daemon_options.begin(), setup.daemon_options.end());
    argv.push_back(d.sim.link);
    std::string preload = std::string(MODEMLINES_LIB) + " " + ALLOC_COUNTER_LIB;
    if (!setup.preload.empty()) {
        preload += " " + setup.preload;
    }
    std::vector<std::string> env{"LD_PRELOAD=" + preload, "ZELTA_MODEM_LOG=" + d.sim.modem_log,
                                 "ZELTA_ALLOC_COUNT=" + d.alloc_path};
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    d.daemon = start_program(argv, env);
    track_pid(d.daemon.pid);
    // Order matters: the second wait sets d.block, which the third reads. Each has its own 15 s
    // limit, so a failing start can take about 45 s.
    const bool started =
        eventually(
            [&] {
                return read_file(d.daemon.out_path).find("server ready\n") != std::string::npos;
            },
            start_timeout_ms) &&
        eventually([&] { return (d.block = attach_block(d.key)) != nullptr; }, start_timeout_ms) &&
        wait_for_scans(d.block, 2, start_timeout_ms);
    if (!started) {
        std::fprintf(stderr, "%s: %s did not start scanning: %s%s\n", program_invocation_short_name,
                     setup.zeltad.c_str(), read_file(d.daemon.out_path).c_str(),
                     read_file(d.daemon.err_path).c_str());
    }
    return started;
}

// Without an attached block there is no running word to clear, so the daemon is stopped directly
// and the status stays -1.
int stop_bench_daemon(bench_daemon &d) {
    int status = -1;
    if (d.block != nullptr) {
        store_word(d.block->running, 0);
        status = wait_program(d.daemon, stop_timeout_ms);
    }
    // Pids are copied before the stops, so untracking does not depend on what those leave in d;
    // until then a signal still reaches both processes.
    const int daemon_pid = d.daemon.pid;
    const int sim_pid = d.sim.process.pid;
    stop_program(d.daemon);
    stop_sim(d.sim);
    detach_block(d.block);
    d.block = nullptr;
    remove_segment(d.key);
    untrack_pid(daemon_pid);
    untrack_pid(sim_pid);
    return status;
}
