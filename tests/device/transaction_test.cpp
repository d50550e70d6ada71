// command against the scripted line: when the queue is examined, how the steps
// are made, and what each kind of reply gives, for every time-out in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/globals.h"
#include "device/device.h"
#include "fake_line.h"

namespace {

using fake::call;
using fake::event;

constexpr long ms = 1000; // virtual time is in microseconds
constexpr unsigned char untouched = 0xEE;
constexpr int any_command = 0x42;
constexpr int reply_length = 3;
const fake::bytes full_reply = {'+', 0x12, 0x34};

// One row per time-out in use: the number of checks with the server open,
// and with it closed the initial wait, the number of checks and the times of
// the first and last. Checks come every 10 ms; the last is at the time-out
// itself, after a shorter step where the time-out is no multiple of 10 ms.
struct timing_row {
    int timeout_ms;
    int open_checks;
    int closed_initial_wait_ms;
    int closed_checks;
    int closed_first_ms;
    int closed_last_ms;
};

constexpr timing_row timing_rows[] = {
    {50, 5, 30, 2, 40, 50},       // version probe
    {13, 2, 0, 2, 10, 13},        // resolution 8
    {16, 2, 0, 2, 10, 16},        // 9
    {22, 3, 0, 3, 10, 22},        // 10
    {35, 4, 10, 3, 20, 35},       // 11
    {60, 6, 30, 3, 40, 60},       // 12
    {110, 11, 70, 4, 80, 110},    // 13
    {210, 21, 150, 6, 160, 210},  // 14
    {410, 41, 300, 11, 310, 410}, // 15
    {810, 81, 600, 21, 610, 810}, // 16
};

struct timing_case {
    timing_row row;
    bool server_open;

    long initial_wait_us() const { return server_open ? 0 : row.closed_initial_wait_ms * ms; }
    std::vector<long> check_times_us() const {
        std::vector<long> times;
        const int first = server_open ? 10 : row.closed_first_ms;
        const int count = server_open ? row.open_checks : row.closed_checks;
        for (int i = 0; i < count; ++i) {
            times.push_back(std::min(first + 10 * i, row.timeout_ms) * ms);
        }
        return times;
    }
    long first_check_us() const { return check_times_us().front(); }
    long last_check_us() const { return check_times_us().back(); }
};

std::vector<timing_case> all_timing_cases() {
    std::vector<timing_case> cases;
    for (const timing_row &row : timing_rows) {
        cases.push_back({row, true});
        cases.push_back({row, false});
    }
    return cases;
}

void PrintTo(const timing_case &c, std::ostream *os) {
    *os << "timeout " << c.row.timeout_ms << " ms, server " << (c.server_open ? "open" : "closed");
}

std::string case_name(const testing::TestParamInfo<timing_case> &info) {
    return "timeout" + std::to_string(info.param.row.timeout_ms) +
           (info.param.server_open ? "_open" : "_closed");
}

// The whole trace of a transaction whose queue is examined at check_times
// (the last check with count last_count, every earlier one with 0) and that
// ends with a read giving read_result, while no query arrives. With the
// server open each step waits for a query until its deadline; with it closed
// it sleeps until then.
std::vector<event> expected_trace(long initial_wait_us, const std::vector<long> &check_times,
                                  long last_count, long read_result, bool server_open) {
    std::vector<event> trace = {{call::flush, 0, 0}, {call::write, 0, any_command}};
    if (initial_wait_us > 0) {
        trace.push_back({call::sleep, 0, initial_wait_us});
    }
    long step_start = initial_wait_us;
    for (size_t i = 0; i < check_times.size(); ++i) {
        const long t = check_times[i];
        trace.push_back({server_open ? call::await : call::sleep, step_start, t});
        trace.push_back({call::check, t, i + 1 == check_times.size() ? last_count : 0});
        step_start = t;
    }
    trace.push_back({call::read, check_times.empty() ? 0 : check_times.back(), read_result});
    return trace;
}

void expect_trace(const std::vector<event> &expected) {
    ASSERT_EQ(fake::trace.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fake::trace[i], expected[i])
            << "call " << i << ": got " << fake::describe(fake::trace[i]) << ", want "
            << fake::describe(expected[i]);
    }
}

class line_test : public testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        buffer.fill(untouched);
    }
    void TearDown() override { server_opened = 0; }

    int run(int timeout_ms, bool server_open, int command_byte = any_command) {
        server_opened = server_open ? 1 : 0;
        return command(buffer.data(), reply_length, command_byte, timeout_ms);
    }

    std::array<unsigned char, reply_length + 2> buffer{};
};

class timing : public line_test, public testing::WithParamInterface<timing_case> {};

TEST_P(timing, silent_unit_is_examined_at_every_scheduled_check_then_fails) {
    const timing_case c = GetParam();
    EXPECT_EQ(run(c.row.timeout_ms, c.server_open), -1);
    expect_trace(expected_trace(c.initial_wait_us(), c.check_times_us(), 0, -1, c.server_open));
    EXPECT_EQ(fake::now_us, c.row.timeout_ms * ms) << "the sleeps add up to the time-out";
    EXPECT_EQ(c.last_check_us(), c.row.timeout_ms * ms);
}

TEST_P(timing, reply_complete_before_the_first_check_is_read_there) {
    const timing_case c = GetParam();
    fake::answer(1, 0, full_reply);
    EXPECT_EQ(run(c.row.timeout_ms, c.server_open), reply_length);
    expect_trace(expected_trace(c.initial_wait_us(), {c.first_check_us()}, reply_length,
                                reply_length, c.server_open));
    EXPECT_TRUE(std::equal(full_reply.begin(), full_reply.end(), buffer.begin()));
    EXPECT_EQ(buffer[reply_length], untouched);
}

TEST_P(timing, reply_complete_exactly_at_the_last_check_is_accepted) {
    const timing_case c = GetParam();
    fake::answer(1, c.first_check_us(), {full_reply[0]});
    fake::answer(1, c.last_check_us(), {full_reply[1], full_reply[2]});
    EXPECT_EQ(run(c.row.timeout_ms, c.server_open), reply_length);
    EXPECT_EQ(fake::times_of(call::check), c.check_times_us());
    EXPECT_TRUE(std::equal(full_reply.begin(), full_reply.end(), buffer.begin()));
}

TEST_P(timing, reply_completed_just_after_the_last_check_is_partial) {
    const timing_case c = GetParam();
    fake::answer(1, c.first_check_us(), {full_reply[0], full_reply[1]});
    fake::answer(1, c.last_check_us() + 1, {full_reply[2]});
    EXPECT_EQ(run(c.row.timeout_ms, c.server_open), 2);
    EXPECT_EQ(fake::times_of(call::check), c.check_times_us());
    EXPECT_EQ(fake::times_of(call::read), std::vector<long>{c.last_check_us()});
    EXPECT_EQ(buffer[0], full_reply[0]);
    EXPECT_EQ(buffer[1], full_reply[1]);
    EXPECT_EQ(buffer[2], untouched);
}

TEST_P(timing, surplus_is_counted_not_read) {
    const timing_case c = GetParam();
    fake::answer(1, 0, {'+', 1, 2, 3});
    EXPECT_EQ(run(c.row.timeout_ms, c.server_open), 4);
    EXPECT_EQ(fake::times_of(call::check), std::vector<long>{c.first_check_us()});
    EXPECT_TRUE(fake::times_of(call::read).empty());
    for (unsigned char b : buffer) {
        EXPECT_EQ(b, untouched);
    }
    EXPECT_EQ(fake::queued(), 4);

    // The next transaction starts from an empty queue.
    fake::answer(2, 0, full_reply);
    EXPECT_EQ(run(c.row.timeout_ms, c.server_open), reply_length);
    EXPECT_TRUE(std::equal(full_reply.begin(), full_reply.end(), buffer.begin()));
}

INSTANTIATE_TEST_SUITE_P(timeouts_in_use, timing, testing::ValuesIn(all_timing_cases()), case_name);

// The event that ends in each check: the step's wait (open) or sleep
// (closed), with its start time and its deadline.
std::vector<event> steps_of_trace() {
    std::vector<event> steps;
    for (size_t i = 1; i < fake::trace.size(); ++i) {
        if (fake::trace[i].what == call::check) {
            steps.push_back(fake::trace[i - 1]);
        }
    }
    return steps;
}

// For every time-out, not just those in use: the sleeps add up to the
// time-out, the checks come every 10 ms and the last at the time-out itself,
// and each step is a wait or sleep to its deadline, then the check. With the
// server closed the initial wait is the largest whole number of steps not
// above 3/4 of (timeout - 10 ms).
TEST_F(line_test, every_timeout_keeps_the_step_pattern) {
    for (int timeout_ms = 0; timeout_ms <= 1000; ++timeout_ms) {
        for (bool server_open : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "timeout " << timeout_ms << (server_open ? " open" : " closed"));
            fake::reset();
            EXPECT_EQ(run(timeout_ms, server_open), -1);
            const long timeout_us = timeout_ms * ms;
            EXPECT_EQ(fake::now_us, timeout_us);

            const std::vector<long> checks = fake::times_of(call::check);
            const std::vector<event> steps = steps_of_trace();
            ASSERT_EQ(steps.size(), checks.size());
            ASSERT_EQ(checks.empty(), timeout_ms == 0);
            if (checks.empty()) {
                continue;
            }
            EXPECT_EQ(checks.back(), timeout_us);
            for (size_t i = 0; i < checks.size(); ++i) {
                EXPECT_EQ(steps[i].what, server_open ? call::await : call::sleep);
                EXPECT_EQ(steps[i].value, checks[i]) << "checked at the step's deadline";
                const long length = checks[i] - steps[i].time_us;
                if (i + 1 < checks.size()) {
                    EXPECT_EQ(length, 10 * ms) << "whole steps up to the last";
                    EXPECT_EQ(steps[i + 1].time_us, checks[i])
                        << "the next step starts at the check";
                } else {
                    EXPECT_EQ(length, timeout_ms % 10 == 0 ? 10 * ms : timeout_ms % 10 * ms);
                }
            }

            const long initial_us = steps.front().time_us;
            if (server_open || timeout_ms < 10) {
                EXPECT_EQ(initial_us, 0);
            } else {
                const long three_quarters_us = 3 * (timeout_ms - 10) * ms / 4;
                EXPECT_EQ(initial_us % (10 * ms), 0);
                EXPECT_LE(initial_us, three_quarters_us);
                EXPECT_GT(initial_us + 10 * ms, three_quarters_us);
            }
        }
    }
}

// A time-out below one step is one short step that ends at the time-out; a
// time-out of 0 has no wait at all and reads at once.
TEST_F(line_test, timeouts_below_one_step_check_once_at_the_timeout) {
    for (int timeout_ms = 0; timeout_ms < 10; ++timeout_ms) {
        for (bool server_open : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "timeout " << timeout_ms << (server_open ? " open" : " closed"));
            fake::reset();
            EXPECT_EQ(run(timeout_ms, server_open), -1);
            std::vector<long> checks;
            if (timeout_ms > 0) {
                checks.push_back(timeout_ms * ms);
            }
            expect_trace(expected_trace(0, checks, 0, -1, server_open));
        }
    }
}

TEST_F(line_test, closed_server_short_timeouts_have_no_initial_wait) {
    for (int timeout_ms = 10; timeout_ms <= 23; ++timeout_ms) {
        SCOPED_TRACE(testing::Message() << "timeout " << timeout_ms);
        fake::reset();
        run(timeout_ms, false);
        ASSERT_GE(fake::trace.size(), 3u);
        EXPECT_EQ(fake::trace[2], (event{call::sleep, 0, 10 * ms}))
            << "the first step follows the write at once";
        EXPECT_EQ(fake::times_of(call::check).front(), 10 * ms);
    }
}

TEST_F(line_test, only_the_low_eight_bits_of_the_command_are_sent) {
    struct {
        int command_byte;
        long sent;
    } const cases[] = {{0x1FF, 0xFF}, {0x100, 0x00}, {0x01, 0x01}, {0xAF, 0xAF}, {-1, 0xFF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command_byte);
        fake::reset();
        run(50, true, c.command_byte);
        EXPECT_EQ(fake::values_of(call::write), std::vector<long>{c.sent});
    }
}

TEST_F(line_test, bytes_waiting_before_the_call_never_reach_the_buffer) {
    struct {
        const char *name;
        bool unit_answers;
        int result;
    } const cases[] = {{"unit answers", true, reply_length}, {"unit silent", false, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        buffer.fill(untouched);
        fake::arrive(0, {'-', 0x55, 0x66});
        if (c.unit_answers) {
            fake::answer(1, 0, full_reply);
        }
        EXPECT_EQ(run(60, true), c.result);
        ASSERT_GE(fake::trace.size(), 2u);
        EXPECT_EQ(fake::trace[0].what, call::flush) << "flush comes before the command byte";
        EXPECT_EQ(fake::trace[1].what, call::write);
        EXPECT_EQ(buffer[0], c.unit_answers ? full_reply[0] : untouched);
        EXPECT_EQ(buffer[1], c.unit_answers ? full_reply[1] : untouched);
    }
}

// A failing FIONREAD leaves the waiting count as the previous check found it,
// whatever the request left in its int.
TEST_F(line_test, failed_queue_check_keeps_the_earlier_count) {
    struct {
        const char *name;
        std::vector<std::pair<long, fake::bytes>> arrivals; // after the write
        std::set<long> failing_us;
        std::vector<long> checks_ms;
        int result;
    } const cases[] = {
        {"failure before any byte: wait goes on",
         {{15 * ms, full_reply}},
         {20 * ms},
         {10, 20, 30},
         reply_length},
        {"count of 1 kept: no early end",
         {{5 * ms, {'+'}}, {15 * ms, {0x12, 0x34}}},
         {20 * ms, 30 * ms, 40 * ms, 50 * ms, 60 * ms},
         {10, 20, 30, 40, 50, 60},
         reply_length},
        {"every check fails: read at the end",
         {{0, full_reply}},
         {10 * ms, 20 * ms, 30 * ms, 40 * ms, 50 * ms, 60 * ms},
         {10, 20, 30, 40, 50, 60},
         reply_length},
        {"every check fails, silent unit",
         {},
         {10 * ms, 20 * ms, 30 * ms, 40 * ms, 50 * ms, 60 * ms},
         {10, 20, 30, 40, 50, 60},
         -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        buffer.fill(untouched);
        for (const auto &[delay_us, data] : c.arrivals) {
            fake::answer(1, delay_us, data);
        }
        fake::failing_checks_us = c.failing_us;
        EXPECT_EQ(run(60, true), c.result);
        std::vector<long> checks_us;
        for (long t : c.checks_ms) {
            checks_us.push_back(t * ms);
        }
        EXPECT_EQ(fake::times_of(call::check), checks_us);
        if (c.result == reply_length) {
            EXPECT_TRUE(std::equal(full_reply.begin(), full_reply.end(), buffer.begin()));
        }
    }
}

} // namespace

// Where the time-out is no multiple of 10 ms, a reply completed after the
// last whole step is taken at the time-out itself instead of being given up
// on: at 9 bits the unit needs about 10.4 ms, taken at 16 ms.
TEST_F(line_test, a_reply_after_the_last_whole_step_is_taken_at_the_timeout) {
    struct {
        int timeout_ms;
        long complete_us;
    } const cases[] = {{13, 12 * ms}, {16, 10400}, {22, 21 * ms}, {35, 34 * ms}};
    for (const auto &c : cases) {
        for (bool server_open : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "timeout " << c.timeout_ms << (server_open ? " open" : " closed"));
            fake::reset();
            buffer.fill(untouched);
            fake::answer(1, c.complete_us, full_reply);
            EXPECT_EQ(run(c.timeout_ms, server_open), reply_length);
            EXPECT_EQ(fake::times_of(call::check).back(), c.timeout_ms * ms);
            EXPECT_EQ(fake::times_of(call::read), std::vector<long>{c.timeout_ms * ms});
            EXPECT_TRUE(std::equal(full_reply.begin(), full_reply.end(), buffer.begin()));
        }
    }
}

// Queries during the wait: each step serves the oldest waiting datagram the
// moment it is there, at most one, sleeps out the rest of the step and checks
// the line at the step's deadline, which serving never moves.
TEST_F(line_test, a_query_is_answered_on_arrival_and_the_step_slept_out) {
    fake::datagram(3500);
    EXPECT_EQ(run(20, true), -1);
    expect_trace({
        {call::flush, 0, 0},
        {call::write, 0, any_command},
        {call::await, 0, 10 * ms},
        {call::poll, 3500, 1},
        {call::sleep, 3500, 10 * ms},
        {call::check, 10 * ms, 0},
        {call::await, 10 * ms, 20 * ms},
        {call::check, 20 * ms, 0},
        {call::read, 20 * ms, -1},
    });
}

TEST_F(line_test, one_datagram_per_step_oldest_first) {
    struct {
        const char *name;
        std::vector<long> arrivals_us;
        std::vector<long> served_at_ms;
        std::vector<long> served; // numbers of the datagrams served, in order
        int left_waiting;
    } const cases[] = {
        {"two within one step", {2 * ms, 4 * ms}, {2, 10}, {1, 2}, 0},
        {"a burst waiting before the write",
         std::vector<long>(8, 0),
         {0, 10, 20, 30, 40, 50},
         {1, 2, 3, 4, 5, 6},
         2},
        {"a flood of one a millisecond",
         {0, 1 * ms, 2 * ms, 3 * ms, 15 * ms, 16 * ms, 17 * ms},
         {0, 10, 20, 30, 40, 50},
         {1, 2, 3, 4, 5, 6},
         1},
        {"arrivals out of order of sending", {25 * ms, 12 * ms}, {12, 25}, {2, 1}, 0},
        {"one exactly at a deadline", {20 * ms}, {20}, {1}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        for (long t : c.arrivals_us) {
            fake::datagram(t);
        }
        EXPECT_EQ(run(60, true), -1);
        std::vector<long> served_at_us;
        for (long t : c.served_at_ms) {
            served_at_us.push_back(t * ms);
        }
        EXPECT_EQ(fake::times_of(call::poll), served_at_us);
        EXPECT_EQ(fake::values_of(call::poll), c.served);
        EXPECT_EQ(fake::datagrams_waiting(), c.left_waiting);
        EXPECT_EQ(fake::times_of(call::check),
                  (std::vector<long>{10 * ms, 20 * ms, 30 * ms, 40 * ms, 50 * ms, 60 * ms}));
    }
}

// The checks stay on the grid counted from the write: time spent serving
// comes out of the step, and a step that overran its deadline is checked at
// once while the next one keeps its own deadline.
TEST_F(line_test, serving_a_query_never_moves_the_checks) {
    struct {
        const char *name;
        long serve_us;
        std::vector<long> arrivals_us;
        std::vector<long> checks_ms;
    } const cases[] = {
        {"short serves", 4 * ms, {1 * ms, 15 * ms, 26 * ms}, {10, 20, 30, 40, 50, 60}},
        {"a serve past the deadline", 15 * ms, {5 * ms}, {20, 20, 30, 40, 50, 60}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::serve_us = c.serve_us;
        for (long t : c.arrivals_us) {
            fake::datagram(t);
        }
        fake::answer(1, 52 * ms, full_reply);
        EXPECT_EQ(run(60, true), reply_length);
        std::vector<long> checks_us;
        for (long t : c.checks_ms) {
            checks_us.push_back(t * ms);
        }
        EXPECT_EQ(fake::times_of(call::check), checks_us);
        EXPECT_EQ(fake::values_of(call::await).back(), 60 * ms);
        EXPECT_EQ(fake::datagrams_waiting(), 0);
    }
}

TEST_F(line_test, no_query_is_served_while_the_server_is_closed) {
    fake::datagram(0);
    fake::datagram(35 * ms);
    EXPECT_EQ(run(50, false), -1);
    EXPECT_TRUE(fake::times_of(call::poll).empty());
    EXPECT_TRUE(fake::times_of(call::await).empty());
    EXPECT_EQ(fake::datagrams_waiting(), 2);
}

// --trace: one line per transaction with the command byte, the bytes read,
// the time from the write to the end of the wait and the result; nothing
// without it.
TEST_F(line_test, trace_tells_each_transaction_in_one_line) {
    struct trace_case {
        const char *name;
        long reply_at_us;    // after the write; -1: none
        fake::bytes reply;
        const char *line;
    };
    const trace_case cases[] = {
        {"reply", 4 * ms, full_reply, "zeltad: trace 42: 2b 12 34 after 10.000 ms: reply\n"},
        {"second step", 14 * ms, full_reply, "zeltad: trace 42: 2b 12 34 after 20.000 ms: reply\n"},
        {"partial", 4 * ms, {'+', 0x12}, "zeltad: trace 42: 2b 12 after 60.000 ms: partial\n"},
        {"surplus", 4 * ms, {'+', 0x12, 0x34, 0},
         "zeltad: trace 42: 4 bytes waiting after 10.000 ms: surplus\n"},
        {"none", -1, {}, "zeltad: trace 42: - after 60.000 ms: none\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        if (c.reply_at_us >= 0) {
            fake::answer(1, c.reply_at_us, c.reply);
        }
        trace_transactions = true;
        testing::internal::CaptureStderr();
        run(60, true);
        trace_transactions = false;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    fake::reset();
    fake::answer(1, 4 * ms, full_reply);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(60, true), reply_length);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "off by default";
}
