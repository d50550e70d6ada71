#include "commands.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <string>

#include "client/block.h"

namespace {

constexpr int record_poll_ms = 2; // record looks for a new scan this often
constexpr int stop_poll_ms = 20;  // stop --wait looks at the attach count this often

volatile sig_atomic_t stop_signal;

void note_signal(int) {
    stop_signal = 1;
}

void sleep_ms(int ms) {
    poll(nullptr, 0, ms);
}

// Other processes on the segment: the daemon, and any other client.
int others_attached(const attached_block &attached) {
    const int count = attach_count(attached);
    return count < 0 ? -1 : count - 1;
}

void print_show_text(key_t key, int others, const block_snapshot &s) {
    std::printf("key         %d (0x%08x)\n", static_cast<int>(key), static_cast<unsigned>(key));
    if (others > 0) {
        std::printf("daemon      attached (%d other process%s on the segment)\n", others,
                    others == 1 ? "" : "es");
    } else {
        std::printf("daemon      not attached\n");
    }
    std::printf("running     %d\n", s.running);
    std::printf("scan_count  %d\n\n", s.scan_count);
    std::printf("channel  filtered_mv  raw_mv\n");
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        std::printf("%7d  %11d  %6d\n", i + 1, s.filtered_mv[i], s.raw_mv[i]);
    }
}

void print_array(const char *name, const int32_t *values) {
    std::printf("\"%s\":[", name);
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        std::printf("%s%d", i == 0 ? "" : ",", values[i]);
    }
    std::printf("]");
}

void print_show_json(key_t key, int others, const block_snapshot &s) {
    std::printf("{\"key\":%d,\"daemon_attached\":%s,\"other_attaches\":%d,\"running\":%d,"
                "\"scan_count\":%d,",
                static_cast<int>(key), others > 0 ? "true" : "false", others, s.running,
                s.scan_count);
    print_array("filtered_mv", s.filtered_mv);
    std::printf(",");
    print_array("raw_mv", s.raw_mv);
    std::printf("}\n");
}

// ISO 8601 in UTC with milliseconds, e.g. 2024-05-01T12:00:00.250Z.
std::string wall_clock_stamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ",
                  static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

void print_record_header() {
    std::printf("time,scan_count");
    for (int i = 1; i <= ZELTA_CHANNELS; ++i) {
        std::printf(",filtered_mv_%d", i);
    }
    for (int i = 1; i <= ZELTA_CHANNELS; ++i) {
        std::printf(",raw_mv_%d", i);
    }
    std::printf("\n");
}

void print_record_row(const block_snapshot &s) {
    std::printf("%s,%d", wall_clock_stamp().c_str(), s.scan_count);
    for (int32_t mv : s.filtered_mv) {
        std::printf(",%d", mv);
    }
    for (int32_t mv : s.raw_mv) {
        std::printf(",%d", mv);
    }
    std::printf("\n");
}

// Waits until only this process is left on the segment; a daemon whose
// start-up wrote 1 over our 0 is told again.
bool wait_for_detach(const attached_block &attached, double timeout_s, int &others) {
    const int64_t deadline = monotonic_ms() + static_cast<int64_t>(timeout_s * 1000.0);
    for (;;) {
        others = others_attached(attached);
        if (others <= 0) {
            return true;
        }
        if (monotonic_ms() >= deadline || stop_requested()) {
            return false;
        }
        if (read_running(*attached.block) != 0) {
            clear_running(attached);
        }
        sleep_ms(stop_poll_ms);
    }
}

} // namespace

void report(const std::string &message) {
    std::fprintf(stderr, "zeltactl: %s\n", message.c_str());
}

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
}

bool stop_requested() {
    return stop_signal != 0;
}

int run_show(const command_line &options) {
    attached_block attached;
    std::string error;
    if (!attach_block(options.key, false, attached, error)) {
        report(error);
        return status_failed;
    }
    const block_snapshot snapshot = read_snapshot(*attached.block);
    const int others = others_attached(attached);
    detach_block(attached);
    if (options.json) {
        print_show_json(options.key, others, snapshot);
    } else {
        print_show_text(options.key, others, snapshot);
    }
    return status_ok;
}

int run_record(const command_line &options) {
    attached_block attached;
    std::string error;
    if (!attach_block(options.key, false, attached, error)) {
        report(error);
        return status_failed;
    }
    catch_stop_signals();
    std::signal(SIGPIPE, SIG_IGN);
    const int64_t end_ms =
        options.seconds > 0 ? monotonic_ms() + static_cast<int64_t>(options.seconds * 1000.0) : 0;
    // Scans from here on are new; the header tells a reader that we are watching.
    int32_t last_count = read_scan_count(*attached.block);
    print_record_header();
    std::fflush(stdout);
    long rows = 0;
    int status = status_ok;
    while (!stop_requested() && (options.count == 0 || rows < options.count) &&
           (end_ms == 0 || monotonic_ms() < end_ms)) {
        if (read_scan_count(*attached.block) == last_count) {
            sleep_ms(record_poll_ms);
            continue;
        }
        const block_snapshot snapshot = read_snapshot(*attached.block);
        last_count = snapshot.scan_count;
        print_record_row(snapshot);
        ++rows;
        if (std::fflush(stdout) != 0) {
            status = status_failed; // the reader went away
            break;
        }
    }
    detach_block(attached);
    return status;
}

int run_stop(const command_line &options) {
    attached_block attached;
    std::string error;
    if (!attach_block(options.key, true, attached, error)) {
        report(error);
        return status_failed;
    }
    clear_running(attached);
    int status = status_ok;
    if (options.wait) {
        catch_stop_signals();
        int others = 0;
        if (!wait_for_detach(attached, options.stop_timeout_s, others)) {
            std::fprintf(stderr,
                         "zeltactl: timed out after %g s: %d process%s still attached to key %d "
                         "(zeltad finishing a slow scan, or another client such as watch)\n",
                         options.stop_timeout_s, others, others == 1 ? "" : "es",
                         static_cast<int>(options.key));
            status = status_failed;
        }
    }
    detach_block(attached);
    return status;
}

int run_remove(const command_line &options) {
    int others = 0;
    std::string error;
    if (!remove_block(options.key, others, error)) {
        report(error);
        return status_failed;
    }
    if (others > 0) {
        std::fprintf(stderr, "zeltactl: %d process%s still attached; the segment goes when %s\n",
                     others, others == 1 ? " is" : "es are",
                     others == 1 ? "it detaches" : "they detach");
    }
    return status_ok;
}
