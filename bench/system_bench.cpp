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
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "system_bench.h"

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
