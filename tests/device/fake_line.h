// A scripted serial line and clock in virtual time, linked in place of
// line_io.cpp and the query server's poll_socket. Every call is recorded with
// the virtual time at which it was made; only line_sleep_us moves the clock.
// Bytes reach the input queue at scripted times, either absolute or relative
// to a write of a command byte, the way a unit would answer.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace fake {

enum class call { flush, write, sleep, poll, check, read };

struct event {
    call what;
    long time_us;
    long value; // write: byte; sleep: microseconds; check: count or -1 when failed; read: result
    bool operator==(const event &) const = default;
};

using bytes = std::vector<unsigned char>;

constexpr int poisoned_count = 1000; // what a failing FIONREAD leaves in its int

extern long now_us;
extern std::vector<event> trace;
extern std::set<long> failing_checks_us; // virtual times at which FIONREAD fails

// Back to time 0, an empty line, no script, an empty trace.
void reset();
// bytes reach the input queue at time_us.
void arrive(long time_us, const bytes &data);
// bytes reach the input queue delay_us after the nth write (1 for the first).
void answer(int write_number, long delay_us, const bytes &data);

int queued();                              // bytes in the input queue now
std::vector<long> times_of(call what);     // when each call of that kind was made
std::vector<long> values_of(call what);

std::string describe(const event &e);

} // namespace fake
