// zeltactl show, status, stop and remove.
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "client/block.h"
#include "client/daemon_process.h"
#include "client/liveness.h"
#include "client/snapshot_json.h"
#include "client/stale.h"
#include "client/stop_signals.h"
#include "view.h"

namespace {

constexpr int stop_poll_ms = 20; // stop --wait looks at the daemon this often

// Other processes on the segment: the daemon, and any other client.
int others_attached(const attached_block &attached) {
    const int count = attach_count(attached);
    return count < 0 ? -1 : count - 1;
}

std::string target_text(const query_target &target) {
    return std::string(target.host) + ":" + std::to_string(target.port);
}

// Says so when the reply names another key than the block's.
bool other_blocks_status(const command_line &options, const daemon_status &status,
                         const char *consequence) {
    if (status_of_block(status, options.key)) {
        return false;
    }
    report("the status reply from " + target_text(options.target) + " is of key " +
           std::to_string(*status.key) + ", not of key " + std::to_string(options.key) +
           " (is -p right?): " + consequence);
    return true;
}

// The status reply for show: none when nothing answers, or when it comes
// from another zeltad than the one that holds the key (a wrong -p, or a
// zeltad of another key on the port of one that is gone).
std::optional<daemon_status> status_for_block(const command_line &options) {
    daemon_status status;
    std::string error;
    if (!ask_status(options.target, status, error)) {
        report(error + ": showing the block alone");
        return std::nullopt;
    }
    if (other_blocks_status(options, status, "showing the block alone")) {
        return std::nullopt;
    }
    target_addresses addresses;
    if (!resolve_target(options.target, addresses, error) || !is_local_address(addresses)) {
        return status; // another host's pid says nothing about this host's processes
    }
    located_daemon daemon = locate_daemon(options.key, &status);
    const bool mismatch = daemon.status_mismatch;
    if (mismatch) {
        report("the status reply from " + target_text(options.target) + " comes from pid " +
               std::to_string(status.pid) + ", but key " + std::to_string(options.key) +
               " is held by " + daemon_name(daemon) + " (is -p right?): showing the block alone");
    }
    forget_daemon(daemon);
    if (mismatch) {
        return std::nullopt;
    }
    return status;
}

std::string mean_period_text(const daemon_status &s) {
    if (s.scans == 0) {
        return "no scan completed yet";
    }
    return human_duration(s.uptime_ms / s.scans) + " a scan";
}

std::string stale_limit_text(const daemon_status &s, uint64_t setting_ms) {
    return std::to_string(stale_limit_ms(s, setting_ms)) +
           (setting_ms > 0 ? " (--stale-ms)"
                           : " (default: three mean scan periods, at least 1000)");
}

// The age column and the mark of one channel: "13", "1801  stale", "-  inactive".
void print_age(const daemon_status &s, int channel, uint64_t limit_ms) {
    const auto &age = s.age_ms[static_cast<size_t>(channel)];
    if (!age) {
        std::printf("%6s  inactive", "-");
        return;
    }
    std::printf("%6llu  %-8s", static_cast<unsigned long long>(*age),
                *channel_stale(s, channel, limit_ms) ? "stale" : "");
}

size_t unit_column_width(const unit_settings &unit) {
    size_t width = 4;
    for (const channel_settings &c : unit.channels) {
        width = std::max(width, c.unit.size());
    }
    return width;
}

// A channel's engineering value and its unit, then its name, ending the row.
void print_value_and_name(const channel_settings &channel, size_t unit_width,
                          const int32_t *filtered_mv) {
    if (filtered_mv != nullptr) {
        std::printf("  %12s", value_text(channel, *filtered_mv).c_str());
    } else {
        std::printf("  %12s", "-");
    }
    std::printf("  %-*s  %s\n", static_cast<int>(unit_width), channel.unit.c_str(),
                channel.name.c_str());
}

// "factor 10: time constant 2.44 s (10 x 244 ms a scan)"; empty when the
// status does not give the factor.
std::string filter_text(const daemon_status &s) {
    if (!s.filter) {
        return "";
    }
    std::string text = "factor " + std::to_string(*s.filter);
    const auto time_constant_ms = filter_time_constant_ms(s);
    if (!time_constant_ms) {
        return text + " (no scan yet to time it by)";
    }
    char seconds[96];
    std::snprintf(seconds, sizeof seconds, ": time constant %.2f s (%d x %llu ms a scan)",
                  static_cast<double>(*time_constant_ms) / 1000.0, *s.filter,
                  static_cast<unsigned long long>(*mean_scan_period_ms(s)));
    return text + seconds;
}

void print_filter_lines(const daemon_status &s) {
    if (s.resolution) {
        std::printf("%-11s %d bits\n", "resolution", *s.resolution);
    }
    if (s.filter) {
        std::printf("%-11s %s\n", "filter", filter_text(s).c_str());
    }
}

void print_unit_line(const command_line &options) {
    if (!options.unit.name.empty()) {
        std::printf("%-11s %s (%s)\n", "unit", options.unit.name.c_str(),
                    options.unit.path.c_str());
    }
}

void print_show_text(const command_line &options, int others, const block_snapshot &b,
                     const std::optional<daemon_status> &status) {
    print_unit_line(options);
    std::printf("%-11s %s\n", "key", key_name(options.key).substr(4).c_str());
    if (others > 0) {
        std::printf("daemon      attached (%d other process%s on the segment)\n", others,
                    others == 1 ? "" : "es");
    } else {
        std::printf("daemon      not attached\n");
    }
    std::printf("running     %d\n", b.running);
    std::printf("scan_count  %d\n", b.scan_count);
    const size_t unit_width = unit_column_width(options.unit);
    if (!status) {
        std::printf("state       unknown (no status reply: whether the values are fresh is not "
                    "known)\n\n");
        std::printf("channel  filtered_mv  raw_mv  %12s  %-*s  name\n", "value",
                    static_cast<int>(unit_width), "unit");
        for (int i = 0; i < ZELTA_CHANNELS; ++i) {
            std::printf("%7d  %11d  %6d", i + 1, b.filtered_mv[i], b.raw_mv[i]);
            print_value_and_name(options.unit.channels[static_cast<size_t>(i)], unit_width,
                                 &b.filtered_mv[i]);
        }
        return;
    }
    const daemon_status &s = *status;
    const uint64_t limit = stale_limit_ms(s, options.stale_ms);
    std::printf("state       %s (pid %d, up %s)\n", state_name(s.state), s.pid,
                human_duration(s.uptime_ms).c_str());
    print_filter_lines(s);
    std::printf("stale_ms    %s\n\n", stale_limit_text(s, options.stale_ms).c_str());
    std::printf("channel  filtered_mv  raw_mv  age_ms  %-8s  %12s  %-*s  name\n", "", "value",
                static_cast<int>(unit_width), "unit");
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        const bool active = channel_active(s, i);
        if (active) {
            std::printf("%7d  %11d  %6d  ", i + 1, b.filtered_mv[i], b.raw_mv[i]);
        } else {
            // Never written by this zeltad: no reading, whatever the slot holds.
            std::printf("%7d  %11s  %6s  ", i + 1, "-", "-");
        }
        print_age(s, i, limit);
        print_value_and_name(options.unit.channels[static_cast<size_t>(i)], unit_width,
                             active ? &b.filtered_mv[i] : nullptr);
    }
}

void print_status_text(const command_line &options, const daemon_status &s) {
    print_unit_line(options);
    std::printf("zeltad      pid %d at %s\n", s.pid, target_text(options.target).c_str());
    std::printf("state       %s\n", state_name(s.state));
    std::printf("uptime      %s (%llu ms)\n", human_duration(s.uptime_ms).c_str(),
                static_cast<unsigned long long>(s.uptime_ms));
    std::printf("scans       %llu (%s)\n", static_cast<unsigned long long>(s.scans),
                mean_period_text(s).c_str());
    const std::pair<const char *, uint64_t> counters[] = {{"good", s.good},
                                                          {"failed", s.failed},
                                                          {"recoveries", s.recoveries},
                                                          {"reopens", s.reopens}};
    for (const auto &[name, value] : counters) {
        std::printf("%-11s %llu\n", name, static_cast<unsigned long long>(value));
    }
    print_filter_lines(s);
    std::printf("stale_ms    %s\n\n", stale_limit_text(s, options.stale_ms).c_str());
    std::printf("channel  age_ms            name\n");
    const uint64_t limit = stale_limit_ms(s, options.stale_ms);
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        std::printf("%7d  ", i + 1);
        print_age(s, i, limit);
        std::printf("  %s\n", options.unit.channels[static_cast<size_t>(i)].name.c_str());
    }
}

// Waits until zeltad itself has ended, however many other clients stay
// attached; a daemon whose start-up wrote 1 over our 0 is told again.
bool wait_for_end(const attached_block &attached, const located_daemon &daemon, double timeout_s) {
    const int64_t deadline = monotonic_ms() + static_cast<int64_t>(timeout_s * 1000.0);
    for (;;) {
        if (!daemon_running(daemon)) {
            return true;
        }
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0 || stop_signal() != 0) {
            return false;
        }
        if (read_running(*attached.block) != 0) {
            clear_running(attached);
        }
        wait_daemon_end(daemon, static_cast<int>(std::min<int64_t>(left, stop_poll_ms)));
    }
}

// The zeltad to wait for: the holder of the key, or the one that answers
// status on the port.
located_daemon daemon_to_stop(const command_line &options) {
    query_target local = options.target;
    local.timeout_ms = static_cast<int>(
        std::min<double>(local.timeout_ms, std::max(1.0, options.stop_timeout_s * 1000.0)));
    daemon_status status;
    std::string error;
    const bool answered = ask_status(local, status, error) &&
                          !other_blocks_status(options, status, "its pid is not waited for");
    located_daemon daemon = locate_daemon(options.key, answered ? &status : nullptr);
    if (daemon.status_mismatch) {
        report("the status reply from " + target_text(local) + " comes from pid " +
               std::to_string(status.pid) + "; waiting for " + daemon_name(daemon) +
               ", which holds key " + std::to_string(options.key));
    }
    return daemon;
}

} // namespace

void report(const std::string &message) {
    std::fprintf(stderr, "zeltactl: %s\n", message.c_str());
}

bool attach_for_command(const command_line &options, bool writable, attached_block &attached) {
    std::string error;
    if (!attach_block(options.key, writable, attached, error)) {
        report(error);
        return false;
    }
    return true;
}

bool catch_stop_signals_or_report() {
    if (!catch_stop_signals()) {
        report("cannot catch the stop signals");
        return false;
    }
    return true;
}

bool attach_to_follow(const command_line &options, attached_block &attached) {
    if (!attach_for_command(options, false, attached)) {
        return false;
    }
    if (!catch_stop_signals_or_report()) {
        detach_block(attached);
        return false;
    }
    return true;
}

int run_show(const command_line &options) {
    attached_block attached;
    if (!attach_for_command(options, false, attached)) {
        return status_failed;
    }
    snapshot_report shown;
    shown.key = options.key;
    shown.block = read_snapshot(*attached.block);
    shown.other_attaches = others_attached(attached);
    shown.stale_setting_ms = options.stale_ms;
    shown.unit = &options.unit;
    detach_block(attached);
    shown.status = status_for_block(options);
    if (options.json) {
        std::printf("%s\n", snapshot_json(shown).c_str());
    } else {
        print_show_text(options, shown.other_attaches, shown.block, shown.status);
    }
    return status_ok;
}

int run_status(const command_line &options) {
    daemon_status status;
    std::string error;
    if (!ask_status(options.target, status, error)) {
        report(error);
        return status_failed;
    }
    if (options.json) {
        std::string out;
        append_status_json(out, status, options.stale_ms);
        std::printf("%s\n", out.c_str());
    } else {
        print_status_text(options, status);
    }
    return status_ok;
}

int run_stop(const command_line &options) {
    attached_block attached;
    if (!attach_for_command(options, true, attached)) {
        return status_failed;
    }
    clear_running(attached);
    int status = status_ok;
    if (options.wait && !catch_stop_signals_or_report()) {
        status = status_failed;
    } else if (options.wait) {
        located_daemon daemon = daemon_to_stop(options);
        if (daemon.how == daemon_found::none) {
            report("no zeltad holds key " + std::to_string(options.key) + " or answers on " +
                   target_text(options.target) + ": nothing to wait for");
        } else if (!wait_for_end(attached, daemon, options.stop_timeout_s)) {
            char waited[32];
            std::snprintf(waited, sizeof waited, "timed out after %g s", options.stop_timeout_s);
            report(std::string(stop_signal() != 0 ? "interrupted" : waited) + ": " +
                   daemon_name(daemon) + " still runs" +
                   (stop_signal() != 0 ? "" : " (finishing a slow scan or a recovery?)"));
            status = status_failed;
        }
        forget_daemon(daemon);
    }
    detach_block(attached);
    return status;
}

int run_remove(const command_line &options) {
    located_daemon daemon = locate_daemon(options.key, nullptr);
    if (!options.force && daemon.how == daemon_found::key_holder) {
        report(daemon_name(daemon) + " is running on key " + std::to_string(options.key) +
               ": stop it first (zeltactl stop --wait -k " + std::to_string(options.key) +
               "), or remove the block anyway with --force");
        forget_daemon(daemon);
        return status_failed;
    }
    forget_daemon(daemon);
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
