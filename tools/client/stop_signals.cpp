/*
 * Holds the stop signals back from normal delivery and reads them from a descriptor instead. The
 * descriptor and the first signal read are process-wide state, set by catch_stop_signals and
 * drained by stop_signal.
 */
#include "client/stop_signals.h"

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

struct named_signal {
    int number;
    const char *name;
};
// Both the blocked mask and the names come from this table.
constexpr named_signal stop_signals[] = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

int signal_fd = -1;
int first_signal = 0; // 0 until a stop signal has been read

} // namespace

bool catch_stop_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    for (const named_signal &stop : stop_signals) {
        sigaddset(&stops, stop.number);
    }
    sigset_t before;
    // Blocking comes before the descriptor is opened: an unblocked stop signal would still take
    // its default action and end the process.
    if (sigprocmask(SIG_BLOCK, &stops, &before) != 0) {
        return false;
    }
    signal_fd = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return false;
    }
    return true;
}

int stop_signal_fd() {
    return signal_fd;
}

int stop_signal() {
    signalfd_siginfo info{};
    // Ends when the non-blocking read finds nothing more; later signals are consumed but do not
    // replace the first.
    while (signal_fd >= 0 && read(signal_fd, &info, sizeof info) == sizeof info) {
        if (first_signal == 0) {
            first_signal = static_cast<int>(info.ssi_signo);
        }
    }
    return first_signal;
}

const char *stop_signal_name(int signal_number) {
    for (const named_signal &stop : stop_signals) {
        if (stop.number == signal_number) {
            return stop.name;
        }
    }
    return "a signal";
}
