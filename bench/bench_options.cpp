/*
 * Turns the bench's command line into settings, one option at a time, and returns false on an
 * unknown option, a missing value or settings that cannot be run.
 */
#include "system_bench.h"

#include <cstdlib>
#include <string>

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
    // atof and atoi give 0 for text that is not a number, so these checks refuse that too. A
    // CPU-only run needs a baseline.
    return s.seconds > 0 && s.queries > 0 && s.cpu_windows > 0 &&
           (!s.cpu_only || !s.baseline_path.empty());
}
