#include "scripted_line.h"

#include <cerrno>
#include <cstring>

#include "core/globals.h"
#include "device/device.h"
#include "device/line_io.h"
#include "server/server.h"

namespace script {

counters seen;
long now_us = 0;

namespace {

struct reply {
    uint8_t bytes[max_reply_length];
    int length;
    int after_ms;
};

constexpr int queue_size = max_stale + max_replies * max_reply_length;

reply replies[max_replies];
int scripted = 0;
bool flooded = false;

// At most one reply is on its way at a time: each write schedules its own.
long arrival_us = -1;
const reply *on_its_way = nullptr;

uint8_t queue[queue_size];
int queued = 0;
int flushes_at_last_write = -1;

void deliver() {
    if (on_its_way == nullptr || arrival_us > now_us) {
        return;
    }
    std::memcpy(queue + queued, on_its_way->bytes, static_cast<size_t>(on_its_way->length));
    queued += on_its_way->length;
    on_its_way = nullptr;
}

void move_clock_to(int64_t deadline_us) {
    if (deadline_us > now_us) {
        now_us = static_cast<long>(deadline_us);
    }
}

} // namespace

void reset(bool flood) {
    seen = counters{};
    scripted = 0;
    flooded = flood;
    arrival_us = -1;
    on_its_way = nullptr;
    queued = 0;
    now_us = 0;
    flushes_at_last_write = -1;
}

void set_reply(int n, const uint8_t *bytes, int length, int after_ms) {
    reply &r = replies[n];
    std::memcpy(r.bytes, bytes, static_cast<size_t>(length));
    r.length = length;
    r.after_ms = after_ms;
    if (n + 1 > scripted) {
        scripted = n + 1;
    }
}

void put_stale(int length) {
    std::memset(queue, '+', static_cast<size_t>(length)); // would pass for a sign byte
    queued = length;
}

} // namespace script

using script::seen;

int line_flush_input(int) {
    script::deliver();
    script::queued = 0;
    ++seen.flushes;
    return 0;
}

ssize_t line_write(int, const void *data, size_t length) {
    if (seen.flushes == script::flushes_at_last_write) {
        seen.write_before_flush = true;
    }
    script::flushes_at_last_write = seen.flushes;
    seen.last_byte = static_cast<const uint8_t *>(data)[length - 1];
    seen.last_write_us = script::now_us;
    const int n = seen.writes++;
    script::on_its_way = nullptr; // a reply still travelling is lost with the flush
    if (n < script::scripted) {
        script::on_its_way = &script::replies[n];
        script::arrival_us = script::now_us + script::replies[n].after_ms * 1000L;
    }
    return static_cast<ssize_t>(length);
}

ssize_t line_read(int, void *data, size_t length) {
    script::deliver();
    const size_t n =
        length < static_cast<size_t>(script::queued) ? length : static_cast<size_t>(script::queued);
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    std::memcpy(data, script::queue, n);
    std::memmove(script::queue, script::queue + n, static_cast<size_t>(script::queued) - n);
    script::queued -= static_cast<int>(n);
    return static_cast<ssize_t>(n);
}

int line_waiting(int, int *count) {
    script::deliver();
    *count = script::queued;
    if (seen.checks < script::max_checks) {
        seen.check_writes[seen.checks] = seen.writes - 1;
        seen.check_after_write_us[seen.checks] = script::now_us - seen.last_write_us;
        ++seen.checks;
    }
    return 0;
}

int64_t line_now_us() {
    return script::now_us;
}

void line_sleep_until_us(int64_t deadline_us) {
    script::move_clock_to(deadline_us);
}

void line_sleep_us(unsigned microseconds) {
    script::now_us += microseconds;
}

bool line_await_input(int, int64_t deadline_us) {
    ++seen.awaits;
    if (script::flooded) {
        return true;
    }
    script::move_clock_to(deadline_us);
    return false;
}

void poll_socket() {
    if (server_opened != 0) {
        ++seen.polls;
    }
}
