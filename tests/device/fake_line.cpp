#include "fake_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/serial.h>

#include "core/globals.h"
#include "device/line_io.h"
#include "server/server.h"

namespace fake {

namespace {

struct arrival {
    long time_us;
    bytes data;
};

struct reply {
    int write_number;
    long delay_us;
    bytes data;
};

std::vector<arrival> arrivals;
std::vector<reply> replies;
std::deque<unsigned char> queue;
int writes = 0;

struct query {
    long time_us;
    long number;
};
std::deque<query> queries; // not yet served, in order of arrival
long queries_sent = 0;

// Moves every arrival that is due by now into the input queue, in time order.
void deliver() {
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const arrival &a, const arrival &b) { return a.time_us < b.time_us; });
    auto due = arrivals.begin();
    while (due != arrivals.end() && due->time_us <= now_us) {
        queue.insert(queue.end(), due->data.begin(), due->data.end());
        ++due;
    }
    arrivals.erase(arrivals.begin(), due);
}

void record(call what, long value) {
    trace.push_back({what, now_us, value});
}

} // namespace

long now_us = 0;
std::vector<event> trace;
std::set<long> failing_checks_us;
long serve_us = 0;
int serial_flags = 0;
int get_serial_errno = 0;
int set_serial_errno = 0;
std::vector<int> serial_flags_set;

void reset() {
    serial_flags = 0;
    get_serial_errno = 0;
    set_serial_errno = 0;
    serial_flags_set.clear();
    now_us = 0;
    trace.clear();
    failing_checks_us.clear();
    serve_us = 0;
    arrivals.clear();
    replies.clear();
    queue.clear();
    writes = 0;
    queries.clear();
    queries_sent = 0;
}

void arrive(long time_us, const bytes &data) {
    arrivals.push_back({time_us, data});
}

void answer(int write_number, long delay_us, const bytes &data) {
    replies.push_back({write_number, delay_us, data});
}

void datagram(long time_us) {
    query q{time_us, ++queries_sent};
    auto later =
        std::upper_bound(queries.begin(), queries.end(), q,
                         [](const query &a, const query &b) { return a.time_us < b.time_us; });
    queries.insert(later, q);
}

int datagrams_waiting() {
    return static_cast<int>(std::count_if(queries.begin(), queries.end(),
                                          [](const query &q) { return q.time_us <= now_us; }));
}

int queued() {
    deliver();
    return static_cast<int>(queue.size());
}

std::vector<long> times_of(call what) {
    std::vector<long> times;
    for (const event &e : trace) {
        if (e.what == what) {
            times.push_back(e.time_us);
        }
    }
    return times;
}

std::vector<long> values_of(call what) {
    std::vector<long> found;
    for (const event &e : trace) {
        if (e.what == what) {
            found.push_back(e.value);
        }
    }
    return found;
}

std::string describe(const event &e) {
    static const char *const names[] = {"flush", "write", "sleep", "pause",
                                        "await", "poll",  "check", "read"};
    char text[80];
    std::snprintf(text, sizeof text, "%s(%ld) at %ld us", names[static_cast<int>(e.what)], e.value,
                  e.time_us);
    return text;
}

} // namespace fake

using fake::call;

int line_flush_input(int) {
    fake::deliver();
    const int discarded = static_cast<int>(fake::queue.size());
    fake::queue.clear();
    fake::record(call::flush, 0);
    return discarded;
}

ssize_t line_write(int, const void *data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        fake::record(call::write, static_cast<const unsigned char *>(data)[i]);
        ++fake::writes;
        for (const fake::reply &r : fake::replies) {
            if (r.write_number == fake::writes) {
                fake::arrive(fake::now_us + r.delay_us, r.data);
            }
        }
    }
    return static_cast<ssize_t>(length);
}

ssize_t line_read(int, void *data, size_t length) {
    fake::deliver();
    const size_t n = std::min(length, fake::queue.size());
    if (n == 0 && length > 0) {
        errno = EAGAIN; // non-blocking descriptor with nothing to read
        fake::record(call::read, -1);
        return -1;
    }
    std::copy_n(fake::queue.begin(), n, static_cast<unsigned char *>(data));
    fake::queue.erase(fake::queue.begin(), fake::queue.begin() + static_cast<long>(n));
    fake::record(call::read, static_cast<long>(n));
    return static_cast<ssize_t>(n);
}

int line_waiting(int, int *count) {
    if (fake::failing_checks_us.count(fake::now_us) != 0) {
        *count = fake::poisoned_count; // nothing promises the int is left alone
        fake::record(call::check, -1);
        errno = EIO;
        return -1;
    }
    *count = fake::queued();
    fake::record(call::check, *count);
    return 0;
}

int line_get_serial(int, serial_struct *settings) {
    if (fake::get_serial_errno != 0) {
        errno = fake::get_serial_errno;
        return -1;
    }
    *settings = serial_struct{};
    settings->flags = fake::serial_flags;
    return 0;
}

int line_set_serial(int, const serial_struct *settings) {
    fake::serial_flags_set.push_back(settings->flags);
    if (fake::set_serial_errno != 0) {
        errno = fake::set_serial_errno;
        return -1;
    }
    fake::serial_flags = settings->flags;
    return 0;
}

int64_t line_now_us() {
    return fake::now_us;
}

void line_sleep_until_us(int64_t deadline_us) {
    fake::record(call::sleep, static_cast<long>(deadline_us));
    fake::now_us = std::max(fake::now_us, static_cast<long>(deadline_us));
}

void line_sleep_us(unsigned microseconds) {
    fake::record(call::pause, static_cast<long>(microseconds));
    fake::now_us += static_cast<long>(microseconds);
}

bool line_await_input(int, int64_t deadline_us) {
    fake::record(call::await, static_cast<long>(deadline_us));
    if (!fake::queries.empty() && fake::queries.front().time_us <= deadline_us) {
        fake::now_us = std::max(fake::now_us, fake::queries.front().time_us);
        return true;
    }
    fake::now_us = std::max(fake::now_us, static_cast<long>(deadline_us));
    return false;
}

// Like the real one, a call serves the oldest datagram that has arrived.
void poll_socket() {
    long served = 0;
    if (server_opened != 0 && !fake::queries.empty() &&
        fake::queries.front().time_us <= fake::now_us) {
        served = fake::queries.front().number;
        fake::queries.pop_front();
    }
    fake::record(call::poll, served);
    if (served != 0) {
        fake::now_us += fake::serve_us;
    }
}
