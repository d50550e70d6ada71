#include "sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "client/stop_signals.h"
#include "control_command.h"
#include "request_log.h"

namespace {

constexpr long long modem_poll_ns = 5000000; // how often the modem log is read again
constexpr std::size_t read_chunk = 64;       // request bytes taken per read
constexpr long long ns_per_s = 1000000000;

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * ns_per_s + now.tv_nsec;
}

bool following_modem(const simulator &sim) {
    return !sim.options.modem_log_path.empty();
}

void announce_pty(const simulator &sim) {
    std::printf("%s\n", sim.pty.slave_path.c_str());
    std::fflush(stdout);
}

void refresh_modem_state(simulator &sim, long long now_ns) {
    if (!following_modem(sim)) {
        return;
    }
    sim.next_modem_ns = now_ns + modem_poll_ns;
    if (follow_modem_log(sim.modem)) {
        sim.unit.rts_active = sim.modem.rts_active;
        if (!sim.unit.rts_active) {
            drop_reply(sim.unit); // a unit in reset stops what it was doing
        }
    }
    set_adapter_tick(sim.adapter, sim.adapter.latency_ms, sim.modem.low_latency, now_ns);
}

// What the adapter hands on by now reaches the pty.
void release_adapter_bytes(simulator &sim, long long now_ns) {
    unsigned char bytes[adapter_buffer_size];
    const std::size_t count = adapter_release(sim.adapter, now_ns, bytes, sizeof bytes);
    if (count > 0 && sim.plugged) {
        const ssize_t written = write(sim.pty.master, bytes, count);
        (void)written; // a full pty loses the reply, as a line would
    }
}

// The unit's due bytes go into the adapter, which passes them at once when
// there is none.
void send_due_bytes(simulator &sim, long long now_ns) {
    unsigned char bytes[max_reply_length];
    std::size_t count = 0;
    while (count < sizeof bytes && take_due_byte(sim.unit, now_ns, bytes[count])) {
        ++count;
    }
    if (count > 0 && sim.plugged) {
        adapter_take(sim.adapter, bytes, count, now_ns);
    }
    release_adapter_bytes(sim, now_ns);
}

void take_requests(simulator &sim) {
    unsigned char bytes[read_chunk];
    const ssize_t n = read(sim.pty.master, bytes, sizeof bytes);
    for (ssize_t i = 0; i < n; ++i) {
        const long long now_ns = monotonic_ns();
        refresh_modem_state(sim, now_ns);
        const byte_outcome outcome = receive_byte(sim.unit, bytes[i], now_ns);
        log_request(sim.log_fd, now_ns, bytes[i], outcome);
        send_due_bytes(sim, monotonic_ns());
    }
}

bool plug(simulator &sim, std::string &error) {
    if (!open_sim_pty(sim.pty, error)) {
        return false;
    }
    sim.plugged = true;
    if (!sim.options.link_path.empty() &&
        !point_link(sim.options.link_path, sim.pty.slave_path, error)) {
        return false;
    }
    return true;
}

void unplug(simulator &sim) {
    drop_reply(sim.unit);
    adapter_drop(sim.adapter);
    if (!sim.options.link_path.empty()) {
        remove_link(sim.options.link_path, sim.pty.slave_path);
    }
    close_sim_pty(sim.pty);
    sim.plugged = false;
}

std::string plug_command(simulator &sim, control_verb verb) {
    if (verb == control_verb::unplug) {
        if (!sim.plugged) {
            return "error already unplugged\n";
        }
        unplug(sim);
        return "ok\n";
    }
    if (sim.plugged) {
        return "error already plugged\n";
    }
    std::string error;
    const bool plugged = plug(sim, error);
    if (sim.plugged) {
        announce_pty(sim);
    }
    return plugged ? "ok\n" : "error " + error + "\n";
}

std::string answer_control(simulator &sim, const control_line &line) {
    if (line.too_long) {
        return "error line too long\n";
    }
    control_command command;
    std::string error;
    if (!parse_control_line(line.text, command, error)) {
        return "error " + error + "\n";
    }
    if (apply_to_unit(sim.unit, command)) {
        return "ok\n";
    }
    if (command.verb == control_verb::adapter_latency) {
        set_adapter_tick(sim.adapter, command.delay_ms, sim.adapter.low_latency, monotonic_ns());
        return "ok\n";
    }
    if (command.verb == control_verb::status) {
        std::string status = format_status(sim.unit, sim.plugged, sim.pty.slave_path);
        status.insert(status.size() - 1, format_adapter_fields(sim.adapter));
        return status;
    }
    return plug_command(sim, command.verb);
}

void serve_control(simulator &sim, const std::vector<pollfd> &fds) {
    for (const auto &line : service_control(sim.control, fds)) {
        send_answer(line.client_fd, answer_control(sim, line));
    }
    drop_gone_clients(sim.control);
}

long long earlier_ns(long long a_ns, long long b_ns) {
    if (a_ns < 0) {
        return b_ns;
    }
    return b_ns >= 0 && b_ns < a_ns ? b_ns : a_ns;
}

// The time until the next reply byte, tick of the adapter with bytes to hand
// on, or look at the modem log; nullptr when none is waiting.
const timespec *wait_time(const simulator &sim, long long now_ns, timespec &out) {
    long long due_ns = earlier_ns(next_byte_ns(sim.unit), adapter_next_ns(sim.adapter));
    if (following_modem(sim) && (due_ns < 0 || sim.next_modem_ns < due_ns)) {
        due_ns = sim.next_modem_ns;
    }
    if (due_ns < 0) {
        return nullptr;
    }
    const long long wait_ns = due_ns > now_ns ? due_ns - now_ns : 0;
    out.tv_sec = wait_ns / ns_per_s;
    out.tv_nsec = wait_ns % ns_per_s;
    return &out;
}

short master_events(const simulator &sim, const std::vector<pollfd> &fds) {
    if (!sim.plugged || fds.empty() || fds[0].fd != sim.pty.master) {
        return 0;
    }
    return fds[0].revents;
}

} // namespace

bool start_simulator(simulator &sim, const sim_options &options, std::string &error) {
    if (!catch_stop_signals()) {
        error = "cannot catch the stop signals";
        return false;
    }
    sim.options = options;
    const long long now_ns = monotonic_ns();
    sim.unit = make_unit(options.signals, options.seed, now_ns);
    sim.unit.scaled = options.scaled;
    sim.unit.timing = options.timing;
    sim.unit.rule = options.fault;
    sim.adapter.start_ns = now_ns;
    sim.adapter.latency_ms = options.adapter_latency_ms;
    if (!options.log_path.empty()) {
        sim.log_fd = open_request_log(options.log_path);
        if (sim.log_fd < 0) {
            error = "cannot open the request log " + options.log_path;
            return false;
        }
    }
    sim.modem.path = options.modem_log_path;
    refresh_modem_state(sim, now_ns);
    sim.unit.rts_active = sim.modem.rts_active;
    if (!options.control_path.empty() && !open_control(sim.control, options.control_path, error)) {
        return false;
    }
    if (!plug(sim, error)) {
        return false;
    }
    announce_pty(sim);
    return true;
}

void run_simulator(simulator &sim) {
    std::vector<pollfd> fds;
    while (stop_signal() == 0) {
        fds.clear();
        if (sim.plugged) {
            fds.push_back(pollfd{sim.pty.master, POLLIN, 0});
        }
        control_poll_fds(sim.control, fds);
        fds.push_back(pollfd{stop_signal_fd(), POLLIN, 0});
        timespec timeout{};
        const timespec *wait = wait_time(sim, monotonic_ns(), timeout);
        if (ppoll(fds.data(), fds.size(), wait, nullptr) < 0 && errno != EINTR) {
            return;
        }
        if ((master_events(sim, fds) & POLLIN) != 0) {
            take_requests(sim);
        }
        const long long now_ns = monotonic_ns();
        send_due_bytes(sim, now_ns);
        if (following_modem(sim) && now_ns >= sim.next_modem_ns) {
            refresh_modem_state(sim, now_ns);
        }
        serve_control(sim, fds);
    }
}

bool go_to_background(std::string &error) {
    std::fflush(stdout); // the pty's path, written once, by the foreground process
    const pid_t child = fork();
    if (child < 0) {
        error = std::string("cannot go to the background: ") + std::strerror(errno);
        return false;
    }
    if (child > 0) {
        std::printf("%d\n", static_cast<int>(child));
        std::fflush(stdout);
        _exit(0); // the link and the socket now belong to the child
    }
    setsid();
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && null_fd >= 0; ++fd) {
        dup2(null_fd, fd);
    }
    if (null_fd > STDERR_FILENO) {
        close(null_fd);
    }
    return true;
}

void stop_simulator(simulator &sim) {
    if (sim.plugged) {
        unplug(sim);
    }
    close_sim_pty(sim.pty);
    close_control(sim.control);
    if (sim.log_fd >= 0) {
        close(sim.log_fd);
        sim.log_fd = -1;
    }
}
