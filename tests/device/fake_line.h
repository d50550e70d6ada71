// A scripted serial line, query socket and clock in virtual time, linked in
// place of line_io.cpp and the query server's poll_socket. Every call is
// recorded with the virtual time at which it was made; only the sleeps, the
// wait for a query and the serving of one move the clock. Bytes reach the
// input queue at scripted times, either absolute or relative to a write of a
// command byte, the way a unit would answer; query datagrams arrive at
// scripted times and are served oldest first.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace fake {

// sleep: line_sleep_until_us; pause: line_sleep_us; await: line_await_input;
// poll: poll_socket.
enum class call { flush, write, sleep, pause, await, poll, check, read };

struct event {
    call what;
    long time_us;
    // write: byte; sleep, await: deadline (us); pause: microseconds;
    // poll: number of the datagram served, 0 for none; check: count or -1
    // when failed; read: result
    long value;
    bool operator==(const event &) const = default;
};

using bytes = std::vector<unsigned char>;

constexpr int poisoned_count = 1000; // what a failing FIONREAD leaves in its int

extern long now_us;
extern std::vector<event> trace;
extern std::set<long> failing_checks_us; // virtual times at which FIONREAD fails
extern long serve_us;                    // virtual time poll_socket takes for one datagram

// The port's serial settings (TIOCGSERIAL, TIOCSSERIAL): the flags the port
// holds, the errno each request fails with (0: it succeeds), and the flags
// of every TIOCSSERIAL asked for, taken or not.
extern int serial_flags;
extern int get_serial_errno;
extern int set_serial_errno;
extern std::vector<int> serial_flags_set;

// Back to time 0, an empty line, no script, no datagram, an empty trace,
// serial flags 0 that may be read and written.
void reset();
// bytes reach the input queue at time_us.
void arrive(long time_us, const bytes &data);
// bytes reach the input queue delay_us after the nth write (1 for the first).
void answer(int write_number, long delay_us, const bytes &data);
// Query datagram number n (from 1, in call order) reaches the socket at time_us.
void datagram(long time_us);

int queued();                          // bytes in the input queue now
int datagrams_waiting();               // datagrams arrived by now and not served
std::vector<long> times_of(call what); // when each call of that kind was made
std::vector<long> values_of(call what);

std::string describe(const event &e);

} // namespace fake
