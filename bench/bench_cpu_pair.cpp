/*
 * Compares the CPU use of two daemons window by window and reduces the windows to medians, so load
 * that slows both in the same window largely cancels in the ratio. The result counts only if both
 * daemons started scanning, at least one window gave a ratio, and both ended with status 0.
 */
#include "system_bench.h"

// Both binaries scan eight channels at cpu_resolution at the same time, each
// against its own simulator, so that both see the same machine; the CPU each
// used in every window comes from /proc/PID/schedstat.
cpu_pair measure_cpu_pair(const settings &s) {
    cpu_pair pair;
    const configuration c{cpu_resolution, false};
    bench_daemon current, baseline;
    // A failed first start skips the second, but both stops below still run, since a stop is due
    // either way.
    if (start_bench_daemon(current, setup_for(c, s.zeltad_path)) &&
        start_bench_daemon(baseline, setup_for(c, s.baseline_path))) {
        int scans_current = 0, scans_baseline = 0;
        double seconds = 0;
        for (int w = 0; w < s.cpu_windows; ++w) {
            const int first_current = load_word(current.block->scan_count);
            const int first_baseline = load_word(baseline.block->scan_count);
            const double start = monotonic_seconds();
            const double cpu_current = run_seconds(current.daemon.pid);
            const double cpu_baseline = run_seconds(baseline.daemon.pid);
            sleep_us(static_cast<long>(cpu_window_s * 1e6));
            const double used_current = run_seconds(current.daemon.pid) - cpu_current;
            const double used_baseline = run_seconds(baseline.daemon.pid) - cpu_baseline;
            // Dividing by the measured time, not cpu_window_s, keeps an overlong sleep from
            // inflating the percentages: 0.05 s of CPU over 2.5 s elapsed is 2 percent.
            const double elapsed = monotonic_seconds() - start;
            scans_current += load_word(current.block->scan_count) - first_current;
            scans_baseline += load_word(baseline.block->scan_count) - first_baseline;
            seconds += elapsed;
            pair.current_percent.push_back(100.0 * used_current / elapsed);
            pair.baseline_percent.push_back(100.0 * used_baseline / elapsed);
            // A window without baseline CPU gives no ratio, so this list can be shorter than the
            // percentage lists.
            if (used_baseline > 0) {
                pair.ratio.push_back(used_current / used_baseline);
            }
        }
        pair.current_median = median(pair.current_percent);
        pair.baseline_median = median(pair.baseline_percent);
        pair.ratio_median = median(pair.ratio);
        // Rates cover all windows together: 30 scans of eight channels in 10 s make 24 readings a
        // second.
        pair.current_readings_s = scans_current * channels / seconds;
        pair.baseline_readings_s = scans_baseline * channels / seconds;
        pair.ran = !pair.ratio.empty();
    }
    const int status_current = stop_bench_daemon(current);
    const int status_baseline = stop_bench_daemon(baseline);
    pair.ran = pair.ran && status_current == 0 && status_baseline == 0;
    return pair;
}
