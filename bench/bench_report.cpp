/*
 * Turns finished bench results into two forms: Markdown tables with verdicts on stdout, and one
 * JSON object returned as a string. Both take their ratios and CPU shares from the same small
 * helpers, so a figure differs between them only in its rounding. The results are only read, and
 * nothing is measured here. The side-by-side CPU part appears in either form only when that
 * comparison ran.
 */
#include "system_bench.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "device/device.h"

namespace {

// A period covers one scan of all channels, so the mean reading is its share: with 8 channels, a
// scan of 80.8 ms gives 10.1 ms.
double per_reading(const period &p) {
    return p.ms / channels;
}

// Mean reading of the quiet window over the ideal, so 1 is perfect and 1.01 is one percent slow.
// The ideal must be above 0.
double ratio(const result &r) {
    return per_reading(r.quiet) / r.ideal_reading_ms;
}

double median_ratio(const result &r) {
    return r.median_reading_ms / r.ideal_reading_ms;
}

// Compares two windows of the same run, so the ideal plays no part: 404 ms flooded against 400 ms
// quiet gives 1.01.
double flood_ratio(const result &r) {
    return r.flooded.ms / r.quiet.ms;
}

// Share of one core: 0.3 CPU seconds over a 15 s window is 2 %. A window without length gives 0
// instead of a division by zero.
double cpu_percent(const period &p) {
    return p.seconds > 0 ? 100.0 * p.cpu_seconds / p.seconds : 0;
}

// Same share from the second CPU count, which the table heads as schedstat. Both are printed so
// that they can be compared.
double sched_cpu_percent(const period &p) {
    return p.seconds > 0 ? 100.0 * p.sched_cpu_seconds / p.seconds : 0;
}

std::string label(const result &r) {
    return std::to_string(r.config.resolution) + (r.config.instant ? " instant" : "") +
           (r.baseline ? ", baseline" : "");
}

// Readings that take one step are held to the looser target: each pays one
// wake-up in full, where several steps share it.
double target_ratio(const result &r) {
    // An ideal of exactly step_ms still counts as one step.
    return r.ideal_reading_ms <= step_ms ? target_ratio_one_step : target_ratio_more_steps;
}

const char *verdict(bool met) {
    return met ? "met" : "MISSED";
}

} // namespace

// Prints the timing table, the resource table, the CPU comparison if there is one, and last the
// verdicts. Baseline runs have rows in both tables but get no verdict. step_ms_here and
// lateness_ms are only reported in the heading; no ratio is corrected by them.
void print_table(const std::vector<result> &results, const cpu_pair &pair, double step_ms_here,
                 double lateness_ms) {
    std::printf("Scan timing, 8 active channels, ms per reading unless noted. Here usleep(10000) "
                "takes %.3f ms; "
                "a sleep to an absolute deadline wakes %.3f ms late.\n\n",
                step_ms_here, lateness_ms);
    std::printf(
        "| resolution | line floor | reply complete | ideal | measured | scan period | "
        "ratio to ideal | target | median reading | median ratio | flooded ratio | scans |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const result &r : results) {
        // The twelve values follow the order of the heading printed above the loop, so a new
        // column has to be added in the heading, the dashes, the format and the arguments alike.
        std::printf(
            "| %s | %.2f | %.2f | %.2f | %.3f | %.1f | %.4f | %.3f | %.3f | %.4f | %.4f | %d |\n",
            label(r).c_str(), r.floor_reading_ms, r.complete_ms, r.ideal_reading_ms,
            per_reading(r.quiet), r.quiet.ms, ratio(r), target_ratio(r), r.median_reading_ms,
            median_ratio(r), flood_ratio(r), r.quiet.scans);
    }
    std::printf("\nQueries and resources\n\n");
    std::printf("| resolution | query p50 ms | p99 ms | max ms | lost | flood answered/sent | CPU "
                "%% (stat) "
                "| CPU %% (schedstat) | VmHWM KiB | heap calls after ready |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const result &r : results) {
        char allocations[32];
        // A negative number means there is no count to show. Zero is a real result, and the one
        // the heap target asks for.
        if (r.allocations < 0) {
            std::snprintf(allocations, sizeof allocations, "n/a");
        } else {
            std::snprintf(allocations, sizeof allocations, "%ld", r.allocations);
        }
        std::printf("| %s | %.3f | %.3f | %.2f | %d | %ld/%ld | %.2f | %.2f | %ld | %s |\n",
                    label(r).c_str(), r.queries.p50, r.queries.p99, r.queries.max, r.queries.lost,
                    r.flood.answered, r.flood.sent, cpu_percent(r.quiet),
                    sched_cpu_percent(r.quiet), r.hwm_kib, allocations);
    }
    // When ran is set, both percent lists must hold at least one window, because row reads through
    // the iterators that min_element and max_element return, and an empty list has no element
    // there.
    if (pair.ran) {
        std::printf("\nCPU side by side at %d bits, both daemons at once, %zu windows of %.1f s "
                    "(schedstat)\n\n",
                    cpu_resolution, pair.ratio.size(), cpu_window_s);
        std::printf("| binary | CPU %% median | min | max | readings/s |\n|---|---|---|---|---|\n");
        const auto row = [](const char *name, const std::vector<double> &v, double m, double rate) {
            std::printf("| %s | %.3f | %.3f | %.3f | %.1f |\n", name, m,
                        *std::min_element(v.begin(), v.end()),
                        *std::max_element(v.begin(), v.end()), rate);
        };
        row("this build", pair.current_percent, pair.current_median, pair.current_readings_s);
        row("baseline", pair.baseline_percent, pair.baseline_median, pair.baseline_readings_s);
        // A median ratio of 0.80 gives a cut of 0.20, printed as 20.0 % below. A ratio of 1.05
        // gives -0.05, printed as 5.0 % above: the word carries the sign, so fabs drops it from
        // the number. The target is compared with the signed cut, so a rise cannot pass for a
        // saving of the same size.
        const double cut = 1.0 - pair.ratio_median;
        std::printf(
            "\nMedian of the per-window ratios, this build over the baseline: %.3f (%.1f %% "
            "%s; target %.0f %% below: %s)\n",
            pair.ratio_median, 100.0 * std::fabs(cut), cut >= 0 ? "below" : "above",
            100.0 * target_cpu_cut, verdict(cut >= target_cpu_cut));
    }
    std::printf("\nTargets for this build: ratio <= %.3f where a reading takes one step, <= %.3f "
                "where it takes "
                "several; flooded ratio <= %.2f; query p50 <= %.1f ms, p99 <= %.0f ms; VmHWM < %ld "
                "KiB; 0 heap "
                "calls.\n",
                target_ratio_one_step, target_ratio_more_steps, target_flood_ratio, target_p50_ms,
                target_p99_ms, target_hwm_kib);
    for (const result &r : results) {
        // The targets are set for this build, so a baseline run is not held to them.
        if (r.baseline) {
            continue;
        }
        // These verdicts use unrounded values, so a ratio just over its limit can read MISSED
        // although the table shows it equal to the target. A negative VmHWM would lie below the
        // limit, hence the extra test for 0 or more. The heap verdict asks for exactly 0, so a run
        // shown as n/a does not meet it.
        std::printf(
            "  %s: ratio %s, flooded %s, p50 %s, p99 %s, VmHWM %s, heap %s\n", label(r).c_str(),
            verdict(ratio(r) <= target_ratio(r)), verdict(flood_ratio(r) <= target_flood_ratio),
            verdict(r.queries.p50 <= target_p50_ms), verdict(r.queries.p99 <= target_p99_ms),
            verdict(r.hwm_kib >= 0 && r.hwm_kib < target_hwm_kib), verdict(r.allocations == 0));
    }
    std::printf("Line floor: 4 bytes at 9600 baud plus the conversion time. Reply complete: the "
                "simulator's reply, from the request's arrival to its last byte. Ideal: the first "
                "check at or after that, on the grid of 10 ms steps from the request that ends at "
                "the time-out. Median reading: from one reading request to the next in the "
                "simulator's log over the quiet window.\n\n");
}

// Builds the object in order: machine figures and the opening of runs, one entry per result, then
// the optional cpu_pair. Only numbers and fixed words are inserted, so no text needs escaping.
// Unlike the tables, it holds no targets or verdicts.
std::string json(const std::vector<result> &results, const cpu_pair &pair, double step_ms_here,
                 double lateness_ms) {
    char head[256];
    std::snprintf(
        head, sizeof head,
        "{\"conversion_percent\": %d, \"usleep_10ms_ms\": %.4f, \"deadline_lateness_ms\": %.4f, "
        "\"runs\": [",
        conversion_percent, step_ms_here, lateness_ms);
    std::string out = head;
    // Reused for each entry. snprintf cuts off what does not fit, which would leave broken JSON,
    // so check the size when adding fields.
    char item[1200];
    for (size_t i = 0; i < results.size(); ++i) {
        const result &r = results[i];
        // The comma comes before each entry except the first, so none trails after the last and an
        // empty list still gives a valid array. usleep_ideal_reading_ms is taken from
        // machine_reading_ms, which the tables do not show. A missing heap count stays a negative
        // number here, not n/a.
        std::snprintf(
            item, sizeof item,
            "%s\n  {\"resolution\": %d, \"instant\": %s, \"baseline\": %s, \"reply_complete_ms\": "
            "%.3f, "
            "\"line_floor_ms\": %.3f, \"ideal_reading_ms\": %.3f, \"usleep_ideal_reading_ms\": "
            "%.3f, "
            "\"measured_reading_ms\": %.4f, \"median_reading_ms\": %.4f, "
            "\"scan_period_ms\": %.3f, \"scans\": %d, \"ratio\": %.5f, "
            "\"flooded_scan_period_ms\": %.3f, \"flooded_ratio\": %.5f, \"flood_sent\": %ld, "
            "\"flood_answered\": %ld, \"query_p50_ms\": %.4f, \"query_p99_ms\": %.4f, "
            "\"query_max_ms\": %.3f, \"queries_answered\": %d, \"queries_lost\": %d, "
            "\"cpu_percent\": %.3f, \"cpu_percent_schedstat\": %.3f, \"vm_hwm_kib\": %ld, "
            "\"heap_calls_after_ready\": %ld}",
            i == 0 ? "" : ",", r.config.resolution, r.config.instant ? "true" : "false",
            r.baseline ? "true" : "false", r.complete_ms, r.floor_reading_ms, r.ideal_reading_ms,
            r.machine_reading_ms, per_reading(r.quiet), r.median_reading_ms, r.quiet.ms,
            r.quiet.scans, ratio(r), r.flooded.ms, flood_ratio(r), r.flood.sent, r.flood.answered,
            r.queries.p50, r.queries.p99, r.queries.max, r.queries.answered, r.queries.lost,
            cpu_percent(r.quiet), sched_cpu_percent(r.quiet), r.hwm_kib, r.allocations);
        out += item;
    }
    out += "\n]";
    // Without a comparison the key is left out altogether, so a reader of the JSON must treat
    // cpu_pair as optional. Its text starts with the comma that separates it from runs.
    if (pair.ran) {
        std::snprintf(
            item, sizeof item,
            ",\n\"cpu_pair\": {\"resolution\": %d, \"windows\": %zu, \"window_s\": %.1f, "
            "\"current_percent_median\": %.4f, \"baseline_percent_median\": %.4f, "
            "\"ratio_median\": %.4f, \"current_readings_s\": %.2f, \"baseline_readings_s\": %.2f}",
            cpu_resolution, pair.ratio.size(), cpu_window_s, pair.current_median,
            pair.baseline_median, pair.ratio_median, pair.current_readings_s,
            pair.baseline_readings_s);
        out += item;
    }
    // Closes the object that head opened.
    out += "}\n";
    return out;
}
