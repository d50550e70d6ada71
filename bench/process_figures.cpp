#include "process_figures.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/daemon.h"

long status_kib(int pid, const char *field) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(field);
    return at == std::string::npos
               ? -1
               : std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
}

double scan_period_ms(shared_block *block, double seconds) {
    auto next_change = [&](int from, double &at) {
        int now = from;
        while ((now = load_word(block->scan_count)) == from) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        at = monotonic_seconds();
        return now;
    };
    double first = 0;
    double last = 0;
    const int start = next_change(load_word(block->scan_count), first);
    int count = start;
    do {
        count = next_change(count, last);
    } while (last - first < seconds);
    return (last - first) * 1000.0 / (count - start);
}
