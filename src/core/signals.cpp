#include "core/signals.h"

#include <csignal>

namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int counted_signals = 2; // the second one is the last that changes anything

volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t signal_count = 0;

// The three signals block each other while it runs, so it is never nested.
void on_stop_signal(int signal_number) {
    if (first_signal == 0) {
        first_signal = signal_number;
    }
    if (signal_count < counted_signals) {
        signal_count = signal_count + 1;
    }
}

} // namespace

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal_number : stop_signals) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (int signal_number : stop_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

int stop_signal() {
    return first_signal;
}

int stop_signal_count() {
    return signal_count;
}

const char *signal_name(int signal_number) {
    switch (signal_number) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal";
    }
}
