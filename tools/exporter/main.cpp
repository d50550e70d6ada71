// zelta-exporter: the values and health of the zeltad daemons on this host
// for Prometheus, as JSON and as a live page. A client of zeltad like
// zeltactl: it reads each block read-only and asks status\n; it changes
// nothing in either.
//
// main is the start-up sequence, then one loop that follows the targets and
// serves HTTP, until SIGTERM, SIGINT or SIGHUP. Exit status 0 after a stop by
// signal, 1 when start-up fails, 2 for a wrong command line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <vector>

#include "client/query.h"
#include "client/stop_signals.h"
#include "core/service_notify.h"
#include "http.h"
#include "listen.h"
#include "options.h"
#include "targets.h"

namespace {

constexpr int status_failed = 1;
constexpr int status_usage = 2;

void report(const std::string &message) {
    std::fprintf(stderr, "zelta-exporter: %s\n", message.c_str());
}

int fail(const std::string &message) {
    report(message);
    return status_failed;
}

std::string target_list(const std::vector<daemon_target> &targets) {
    std::string text;
    for (const daemon_target &target : targets) {
        text += (text.empty() ? "" : " ") + target_text(target);
    }
    return text;
}

// The longest the loop may sleep: until the next feed, MHD or watchdog deadline.
int wait_ms(int64_t now_ms, int64_t feed_ms, int http_ms, int64_t watchdog_ms) {
    int64_t wait = std::max<int64_t>(0, feed_ms - now_ms);
    if (http_ms >= 0) {
        wait = std::min<int64_t>(wait, http_ms);
    }
    if (watchdog_ms > 0) {
        wait = std::min<int64_t>(wait, std::max<int64_t>(0, watchdog_ms - now_ms));
    }
    return static_cast<int>(wait);
}

// Serves until a stop signal arrives; returns its name.
const char *serve(http_server &server, followed_targets &targets) {
    std::vector<pollfd> fds;
    for (;;) {
        int64_t now_ms = monotonic_ms();
        const int64_t feed_ms = feed_targets(targets, now_ms);
        for (const std::string &line : note_target_changes(targets, now_ms)) {
            report(line);
        }
        const int64_t watchdog_due_ms = service_watchdog(now_ms);
        fds.assign(
            {pollfd{stop_signal_fd(), POLLIN, 0}, pollfd{http_descriptor(server), POLLIN, 0}});
        add_target_descriptors(targets, fds);
        poll(fds.data(), fds.size(),
             wait_ms(now_ms, feed_ms, http_timeout_ms(server), watchdog_due_ms));
        if ((fds[0].revents & POLLIN) != 0 && stop_signal() != 0) {
            return stop_signal_name(stop_signal());
        }
        run_http(server);
    }
}

} // namespace

int main(int argc, char **argv) {
    exporter_options options;
    std::string error;
    switch (parse_exporter_options(argc, argv, options, error)) {
    case parse_outcome::help:
        std::fputs(exporter_usage, stdout);
        return 0;
    case parse_outcome::version:
        std::puts("zelta-exporter " ZELTA_VERSION);
        return 0;
    case parse_outcome::refused:
        report(error + "\nTry 'zelta-exporter --help'.");
        return status_usage;
    case parse_outcome::run:
        break;
    }
    listen_address address;
    if (!parse_listen_address(options.listen, address, error)) {
        report(error + "\nTry 'zelta-exporter --help'.");
        return status_usage;
    }

    if (!catch_stop_signals()) {
        return fail("cannot catch the stop signals");
    }
    if (service_notify_open() == notify_setup::unusable) {
        report(std::string("NOTIFY_SOCKET=") + std::getenv("NOTIFY_SOCKET") +
               " is no socket to send to; systemd is not told");
    }
    followed_targets targets;
    if (!follow_targets(targets, options.targets, options.timeout_ms, options.stale_ms, error)) {
        return fail(error);
    }
    const int listen_fd = open_listener(address, error);
    if (listen_fd < 0) {
        return fail(error);
    }
    const std::string where = listener_name(listen_fd);
    http_server server;
    if (!start_http(server, listen_fd, targets, error)) {
        return fail(error);
    }
    report("listening on " + where + " for " + target_list(options.targets));
    const std::string status =
        "serving " + std::to_string(options.targets.size()) + " target(s) on " + where;
    service_notify_status("READY=1\n", status.c_str());

    const std::string signal_name = serve(server, targets);
    service_notify("STOPPING=1");
    report("stopping on " + signal_name);
    stop_http(server);
    close_targets(targets);
    return 0;
}
