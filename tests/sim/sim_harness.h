// A running zelta-sim for end-to-end tests: started with its own temporary
// link, control socket and request log, killed by its pid and reaped at the
// end, its files removed.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

struct sim_under_test {
    child_process process;
    std::string link;
    std::string control;
    std::string log;
    std::string modem_log; // passed only when start_sim is asked to follow it
    std::string pty;       // first line on its standard output
};

// Starts zelta-sim with --link, --control and --log and the extra arguments;
// waits for its first line on standard output.
bool start_sim(sim_under_test &sim, const std::vector<std::string> &extra,
               bool follow_modem_log = false);
void stop_sim(sim_under_test &sim);
// Waits until the simulator has printed count lines; returns them.
std::vector<std::string> sim_output_lines(const sim_under_test &sim, std::size_t count,
                                          int timeout_ms = 5000);
// One control command on a fresh connection; the answer without its newline.
std::string sim_command(const sim_under_test &sim, const std::string &line);
std::vector<std::string> sim_log_lines(const sim_under_test &sim);

// Opens a terminal raw and non-blocking, as the daemon does.
int open_raw_line(const std::string &path);
// Flushes stale input, sends byte, and collects what arrives within window_ms
// (returning early once limit bytes are in).
std::string exchange(int fd, unsigned char byte, int window_ms, std::size_t limit = 16);
std::string bytes(std::initializer_list<int> values);
long long monotonic_ns();
