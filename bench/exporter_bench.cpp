// zelta-exporter-bench: zelta-exporter in front of one zeltad + zelta-sim
// pair (12 bits, the simulator's own timing). It prints the time a scrape of
// /metrics takes, zeltad's scan period with and without 100 scrapes a second,
// and the exporter's resident memory, each beside its target. It judges
// nothing.
//
//   zelta-exporter-bench [--seconds S] [--scrapes N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exporter/exporter_support.h"
#include "process_figures.h"

namespace {

constexpr int resolution = 12;
constexpr double scrape_rate_hz = 100;
constexpr double target_scrape_ms = 5;
// Allows the scan period to grow by half a percent under scraping: 400 ms may become 402 ms.
constexpr double target_period_ratio = 1.005;
constexpr long target_rss_kib = 8 * 1024;
constexpr double warm_up_s = 2;
// Also divides --seconds into windows, so a higher count makes each window shorter.
constexpr int rounds = 3; // scraped windows, between quiet ones

struct settings {
    double seconds = 15; // of scan periods measured under each condition
    int scrapes = 1000;  // timed one after another
};

// Scrapes /metrics at rate_hz until stop is set.
void scrape_steadily(const std::string &address, double rate_hz, std::atomic<bool> &stop,
                     std::atomic<int> &done, std::atomic<int> &failed) {
    // Scrapes are due on a fixed schedule, 10 ms apart at 100 Hz.
    const double every = 1.0 / rate_hz;
    double next = monotonic_seconds();
    while (!stop) {
        (http_get(address, "/metrics", 2000).status == 200 ? done : failed)++;
        // Advances from the due time, not from now, so a slow scrape does not lower the rate for
        // good. After one of 25 ms the next ones follow without a sleep until the schedule is
        // caught up.
        next += every;
        const double wait = next - monotonic_seconds();
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        }
    }
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1,
                               static_cast<size_t>(share * static_cast<double>(values.size())));
    return values[at];
}

// Reads options in pairs. An option without a value is not reached by the loop but makes argc
// even, which the last line refuses; no options at all leaves argc at 1 and keeps the defaults.
bool parse_settings(int argc, char **argv, settings &s) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            s.seconds = std::atof(argv[i + 1]);
        } else if (option == "--scrapes") {
            s.scrapes = std::atoi(argv[i + 1]);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && s.seconds > 0 && s.scrapes > 0;
}

} // namespace

// Starts the daemon pair, then the exporter that targets it, measures, and stops them in reverse
// order before printing. Returns 2 for bad usage, 1 if something did not start or no scrape was
// answered, and 0 otherwise, even when a target is missed.
int main(int argc, char **argv) {
    settings s;
    if (!parse_settings(argc, argv, s)) {
        std::fprintf(stderr, "usage: zelta-exporter-bench [--seconds S] [--scrapes N]\n");
        return 2;
    }
    end_cleanly_on_stop_signals();
    daemon_pair unit;
    std::string why;
    if (!start_pair(unit, "bench", {}, {"-r", std::to_string(resolution)}, why)) {
        std::fprintf(stderr, "zelta-exporter-bench: %s\n", why.c_str());
        stop_pair(unit);
        return 1;
    }
    exporter_run exporter = start_exporter({"--target", target_option(unit)});
    // An exporter that merely answers is not enough: its page must report the target as up. The
    // label matches the name given to start_pair, so the two must change together. An empty
    // address ends the test before any request is made.
    if (exporter.address.empty() || !eventually(
                                        [&] {
                                            return http_get(exporter.address, "/metrics")
                                                       .body.find("zelta_up{target=\"bench\"} 1") !=
                                                   std::string::npos;
                                        },
                                        5000)) {
        std::fprintf(stderr, "zelta-exporter-bench: the exporter did not come up: %s\n",
                     read_file(exporter.process.err_path).c_str());
        stop_exporter(exporter);
        stop_pair(unit);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warm_up_s));

    // One scrape after another, each on a new connection as a first scrape is.
    std::vector<double> scrape_ms;
    for (int i = 0; i < s.scrapes; ++i) {
        const double before = monotonic_seconds();
        // Only answered scrapes are timed, so the list can be shorter than --scrapes; the table
        // prints its real size.
        if (http_get(exporter.address, "/metrics").status == 200) {
            scrape_ms.push_back((monotonic_seconds() - before) * 1000.0);
        }
    }

    // Quiet and scraped windows in turn, quiet first and last, so that a
    // drift of the machine falls on both alike.
    double quiet_sum = 0, scraped_sum = 0, quiet_low = 1e9, quiet_high = 0;
    int done_total = 0, failed_total = 0;
    double scraping_s = 0;
    // Runs rounds + 1 times and leaves the last pass after its quiet window, giving Q S Q S Q S Q
    // for three rounds.
    for (int round = 0; round <= rounds; ++round) {
        // By default each window is 15 / 3 = 5 s, which makes 20 s quiet and 15 s scraped in
        // total.
        const double quiet = scan_period_ms(unit.block, s.seconds / rounds);
        quiet_sum += quiet;
        quiet_low = std::min(quiet_low, quiet);
        quiet_high = std::max(quiet_high, quiet);
        if (round == rounds) {
            break;
        }
        // The thread holds references to these three, so they must outlive it; the join below
        // comes before they go out of scope.
        std::atomic<bool> stop{false};
        std::atomic<int> done{0}, failed{0};
        std::thread scraper(scrape_steadily, exporter.address, scrape_rate_hz, std::ref(stop),
                            std::ref(done), std::ref(failed));
        const double begun = monotonic_seconds();
        scraped_sum += scan_period_ms(unit.block, s.seconds / rounds);
        stop = true;
        // The scraper looks at stop only between scrapes, so this waits for the one in hand. Its
        // counts are final only after the join.
        scraper.join();
        // The time up to the join is included because scrapes that finish after stop was set are
        // counted too.
        scraping_s += monotonic_seconds() - begun;
        done_total += done;
        failed_total += failed;
    }
    // There is one more quiet window than scraped ones, hence the different divisors.
    const double quiet = quiet_sum / (rounds + 1);
    const double scraped = scraped_sum / rounds;
    const double achieved_hz = done_total / scraping_s;

    // Read while the exporter still runs, since a process that has ended has no memory figures
    // left.
    const long rss_kib = status_kib(exporter.process.pid, "VmRSS:");
    const long hwm_kib = status_kib(exporter.process.pid, "VmHWM:");
    stop_exporter(exporter);
    stop_pair(unit);

    // percentile needs at least one value. By now both the exporter and the pair are stopped, so
    // returning leaves nothing to stop.
    if (scrape_ms.empty()) {
        std::fprintf(stderr, "zelta-exporter-bench: no scrape was answered\n");
        return 1;
    }
    std::printf("zelta-exporter against one zeltad at %d bits (zelta-sim's own timing)\n\n",
                resolution);
    std::printf("| figure | value | target |\n|---|---|---|\n");
    std::printf("| scrape of /metrics, one target, new connection: median | %.3f ms | |\n",
                percentile(scrape_ms, 0.5));
    std::printf("| scrape: p99 (%zu scrapes) | %.3f ms | < %.0f ms |\n", scrape_ms.size(),
                percentile(scrape_ms, 0.99), target_scrape_ms);
    std::printf("| scrape: max | %.3f ms | |\n", percentile(scrape_ms, 1.0));
    std::printf("| scan period, quiet (%d windows, %.3f to %.3f) | %.3f ms | |\n", rounds + 1,
                quiet_low, quiet_high, quiet);
    // Shows the achieved rate beside the requested one, since the ratio below says little if the
    // scraper fell behind or many scrapes failed.
    std::printf("| scan period, %.0f scrapes/s (%.1f achieved, %d failed) | %.3f ms | |\n",
                scrape_rate_hz, achieved_hz, failed_total, scraped);
    std::printf("| ratio scraped / quiet | %.4f | <= %.3f |\n", scraped / quiet,
                target_period_ratio);
    std::printf("| exporter VmRSS / VmHWM | %ld / %ld KiB | < %ld KiB |\n", rss_kib, hwm_kib,
                target_rss_kib);
    return 0;
}
