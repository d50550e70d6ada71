// zelta-mqtt: publishes the scans of local zeltad instances to an MQTT
// broker, as a client of each zeltad (its block read-only, its status reply).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bridge.h"
#include "client/stop_signals.h"
#include "notify.h"
#include "options.h"
#include "password_file.h"

namespace {

constexpr int status_usage = 2;
constexpr int status_failed = 1;
constexpr int loop_poll_ms = 10;          // the blocks are looked at this often
constexpr int64_t stop_timeout_ms = 3000; // for "offline" to reach the broker at the stop

int fail(const std::string &message) {
    std::fprintf(stderr, "zelta-mqtt: %s\n", message.c_str());
    return status_failed;
}

bool read_settings(const bridge_options &options, broker_settings &broker, std::string &error) {
    broker.host = options.broker_host;
    broker.port = options.broker_port;
    broker.qos = options.qos;
    broker.cafile = options.cafile;
    if (!options.cafile.empty() && access(options.cafile.c_str(), R_OK) != 0) {
        error = "cannot read the CA file " + options.cafile + ": " + std::strerror(errno);
        return false;
    }
    return options.password_file.empty() ||
           read_password_file(options.password_file, broker.login, error);
}

// Waits at most timeout_ms for any descriptor of any target, or a stop signal.
// Each target's link is told what its socket saw (its descriptor comes first
// among the target's, when it has one).
void wait_for_events(std::vector<bridge_target> &targets, std::vector<pollfd> &fds,
                     int timeout_ms) {
    fds[0] = pollfd{stop_signal_fd(), POLLIN, 0};
    int used = 1;
    const int room = static_cast<int>(fds.size());
    for (const bridge_target &t : targets) {
        used += target_descriptors(t, &fds[static_cast<size_t>(used)], room - used);
    }
    const int ready = poll(fds.data(), static_cast<nfds_t>(used), timeout_ms);
    size_t at = 1;
    for (bridge_target &t : targets) {
        const int socket = link_socket(t.link);
        const bool polled = socket >= 0 && at < fds.size() && fds[at].fd == socket;
        note_link_events(t.link, ready < 0 ? POLLIN : polled ? fds[at].revents : short{0});
        at += polled ? 1 : 0;
        at += t.asking && t.exchange.fd >= 0 ? 1 : 0;
    }
    stop_signal(); // takes what came, so that the descriptor stops being readable
}

std::string service_status(const std::vector<bridge_target> &targets) {
    size_t online = 0;
    size_t connected = 0;
    for (const bridge_target &t : targets) {
        online += t.judged && t.health == target_health::online ? 1U : 0U;
        connected += link_connected(t.link) ? 1U : 0U;
    }
    const std::string of = " of " + std::to_string(targets.size());
    return std::to_string(online) + of + " targets online, " + std::to_string(connected) + of +
           " connected to the broker";
}

void run_bridge(std::vector<bridge_target> &targets, std::vector<pollfd> &fds) {
    service_notifier notifier;
    start_notifier(notifier);
    notify_ready(notifier, service_status(targets));
    while (stop_signal() == 0) {
        const int64_t now_ms = monotonic_ms();
        for (bridge_target &t : targets) {
            step_target(t, now_ms);
        }
        notify_status(notifier, service_status(targets));
        notify_watchdog(now_ms);
        wait_for_events(targets, fds, loop_poll_ms);
    }
}

// Services the links until done() holds or the stop's time is up.
template <typename F>
void service_links_until(std::vector<bridge_target> &targets, std::vector<pollfd> &fds,
                         int64_t deadline_ms, F done) {
    while (!done() && monotonic_ms() < deadline_ms) {
        for (bridge_target &t : targets) {
            service_link(t.link, monotonic_ms());
        }
        wait_for_events(targets, fds, loop_poll_ms);
    }
}

// "offline" on every connected link, then a clean disconnect: the broker
// drops the will of a client that says goodbye, so the message must come first.
void stop_bridge(std::vector<bridge_target> &targets, std::vector<pollfd> &fds) {
    notify_stopping();
    std::fprintf(stderr, "zelta-mqtt: stopping (%s)\n", stop_signal_name(stop_signal()));
    for (bridge_target &t : targets) {
        if (!link_connected(t.link)) {
            close_link(t.link); // no new connection now
        }
        finish_target(t);
    }
    const int64_t deadline_ms = monotonic_ms() + stop_timeout_ms;
    service_links_until(targets, fds, deadline_ms, [&] {
        for (const bridge_target &t : targets) {
            if (link_connected(t.link) && !link_ready(t.link)) {
                return false;
            }
        }
        return true;
    });
    for (bridge_target &t : targets) {
        close_link(t.link);
    }
    service_links_until(targets, fds, deadline_ms, [&] {
        for (const bridge_target &t : targets) {
            if (!link_closed(t.link)) {
                return false;
            }
        }
        return true;
    });
    for (bridge_target &t : targets) {
        close_target(t);
    }
}

} // namespace

int main(int argc, char **argv) {
    bridge_options options;
    std::string message;
    switch (parse_options(argc, argv, options, message)) {
    case parse_result::exit:
        std::fputs(message.c_str(), stdout);
        return 0;
    case parse_result::error:
        std::fprintf(stderr, "zelta-mqtt: %s\nTry 'zelta-mqtt --help'.\n", message.c_str());
        return status_usage;
    case parse_result::ok:
        break;
    }
    broker_settings broker;
    if (!read_settings(options, broker, message)) {
        return fail(message);
    }
    if (!start_mqtt_library(message)) {
        return fail(message);
    }
    // Fixed from here on: each target's link keeps the target's address.
    std::vector<bridge_target> targets(options.targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!open_target(targets[i], options.targets[i], options, broker, message)) {
            return fail(message);
        }
    }
    forget_login(broker.login);                      // libmosquitto keeps its own copy
    std::vector<pollfd> fds(1 + 2 * targets.size()); // the stop signals, then each target's
    if (!catch_stop_signals()) {
        return fail("cannot catch the stop signals");
    }
    run_bridge(targets, fds);
    stop_bridge(targets, fds);
    end_mqtt_library();
    return 0;
}
