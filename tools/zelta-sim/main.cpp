// zelta-sim: a zelta converter unit on a pseudo-terminal. See --help.
#include <cstdio>
#include <string>

#include "options.h"
#include "sim.h"

int main(int argc, char **argv) {
    sim_options options;
    const std::string refused = parse_sim_options(argc, argv, options);
    if (!refused.empty()) {
        std::fprintf(stderr, "zelta-sim: %s\nTry 'zelta-sim --help'.\n", refused.c_str());
        return sim_usage_error;
    }
    if (options.help) {
        print_help(stdout);
        return 0;
    }
    simulator sim;
    std::string error;
    if (!start_simulator(sim, options, error)) {
        std::fprintf(stderr, "zelta-sim: %s\n", error.c_str());
        stop_simulator(sim);
        return sim_failure;
    }
    if (options.background && !go_to_background(error)) {
        std::fprintf(stderr, "zelta-sim: %s\n", error.c_str());
        stop_simulator(sim);
        return sim_failure;
    }
    run_simulator(sim);
    stop_simulator(sim);
    return 0;
}
