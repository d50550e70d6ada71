// zelta-sim: its command line.
//
// parse_sim_options fills options from argv and returns an empty string, or
// the reason the command line is refused (main prints it and exits with
// status sim_usage_error). It prints nothing and may be called again.
// print_help writes the whole help text.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "faults.h"
#include "signals.h"
#include "unit.h"

constexpr int sim_usage_error = 2; // exit status of a refused command line
constexpr int sim_failure = 1;     // exit status when the pty, a file or the socket fails

struct sim_options {
    std::array<signal_spec, sim_channels> signals = default_signals();
    std::uint64_t seed = 1;
    bool scaled = false;
    timing_model timing;
    fault_rule fault;
    std::string control_path;
    std::string link_path;
    std::string log_path;
    std::string modem_log_path;
    int adapter_latency_ms = 0; // 0: no adapter between the unit and the pty
    bool background = false; // once everything exists, go on in the background
    bool help = false;
};

std::string parse_sim_options(int argc, char **argv, sim_options &options);
void print_help(std::FILE *out);
