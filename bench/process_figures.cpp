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

double cpu_seconds(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) {
        return 0;
    }
    // Fields after the name start with the state (field 3); utime and stime are 14 and 15.
    const char *cursor = stat.c_str() + end_of_name + 2;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15; ++field) {
        char *next = nullptr;
        const unsigned long long value = std::strtoull(cursor, &next, 10);
        if (field == 14) {
            utime = value;
        } else if (field == 15) {
            stime = value;
        }
        cursor = std::strchr(cursor, ' ');
        if (cursor == nullptr) {
            return 0;
        }
        ++cursor;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double sched_cpu_seconds(int pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/schedstat");
    return static_cast<double>(std::strtoull(text.c_str(), nullptr, 10)) / 1e9;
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
