// The USB serial adapter of the simulator on a fake clock: bytes wait for the
// latency timer's tick, 1 ms ticks in low-latency mode, nothing but an unplug
// takes them away; and the low-latency flag as the modem log shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter.h"
#include "control_command.h"
#include "modem_log.h"

namespace {

constexpr long long ms = 1000000; // ns
constexpr long long start = 1000 * ms;

sim_adapter adapter_of(int latency_ms) {
    sim_adapter a;
    a.start_ns = start;
    a.latency_ms = latency_ms;
    return a;
}

std::vector<unsigned char> released(sim_adapter &a, long long now_ns) {
    unsigned char out[adapter_buffer_size];
    const std::size_t n = adapter_release(a, now_ns, out, sizeof out);
    return {out, out + n};
}

const std::vector<unsigned char> reply = {'+', 0x12, 0x34};

TEST(sim_adapter, bytes_wait_for_the_next_tick_of_the_latency_timer) {
    struct tick_case {
        int latency_ms;
        bool low_latency;
        long long taken_ns;  // after start
        long long release_ns; // after start
    };
    const tick_case cases[] = {
        {16, false, 3 * ms, 16 * ms},            // 8 bits: complete after 3.6 ms, out at 16
        {16, false, 16 * ms, 32 * ms},           // a byte taken on a tick waits for the next
        {16, false, 17 * ms + 1, 32 * ms},
        {16, true, 3 * ms + ms / 2, 4 * ms},     // low latency: the next 1 ms tick
        {2, false, 5 * ms, 6 * ms},
        {0, false, 5 * ms + 7, 5 * ms + 7},      // no adapter: out at once
        {0, true, 5 * ms + 7, 5 * ms + 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.latency_ms) + (c.low_latency ? " ms, low latency" : " ms") +
                     ", taken at " + std::to_string(c.taken_ns));
        sim_adapter a = adapter_of(c.latency_ms);
        set_adapter_tick(a, c.latency_ms, c.low_latency, start);
        EXPECT_EQ(adapter_take(a, reply.data(), reply.size(), start + c.taken_ns), reply.size());
        EXPECT_EQ(adapter_next_ns(a), start + c.release_ns);
        if (c.release_ns > c.taken_ns) {
            EXPECT_TRUE(released(a, start + c.release_ns - 1).empty());
        }
        EXPECT_EQ(released(a, start + c.release_ns), reply);
        EXPECT_EQ(adapter_next_ns(a), -1);
    }
}

TEST(sim_adapter, bytes_of_one_tick_go_out_together_later_ones_wait_for_the_next) {
    sim_adapter a = adapter_of(16);
    adapter_take(a, reply.data(), 1, start + 1 * ms);
    adapter_take(a, reply.data() + 1, 1, start + 2 * ms);
    EXPECT_EQ(released(a, start + 16 * ms), (std::vector<unsigned char>{'+', 0x12}));
    adapter_take(a, reply.data() + 2, 1, start + 17 * ms); // a reply split by a tick
    EXPECT_EQ(released(a, start + 31 * ms), std::vector<unsigned char>{});
    EXPECT_EQ(released(a, start + 32 * ms), std::vector<unsigned char>{0x34});
}

TEST(sim_adapter, a_change_of_tick_moves_the_held_bytes_and_only_an_unplug_drops_them) {
    sim_adapter a = adapter_of(16);
    adapter_take(a, reply.data(), reply.size(), start + 3 * ms);
    set_adapter_tick(a, 16, true, start + 5 * ms + 1); // the daemon set low latency
    EXPECT_EQ(adapter_next_ns(a), start + 6 * ms);
    set_adapter_tick(a, 16, false, start + 5 * ms + 2); // and took it back
    EXPECT_EQ(adapter_next_ns(a), start + 16 * ms);
    set_adapter_tick(a, 0, false, start + 7 * ms); // the control socket took the adapter away
    EXPECT_EQ(released(a, start + 7 * ms), reply);

    a = adapter_of(16);
    adapter_take(a, reply.data(), reply.size(), start + 3 * ms);
    adapter_drop(a);
    EXPECT_EQ(adapter_next_ns(a), -1);
    EXPECT_TRUE(released(a, start + 16 * ms).empty());
}

TEST(sim_adapter, a_full_buffer_takes_what_fits) {
    sim_adapter a = adapter_of(16);
    const std::vector<unsigned char> many(adapter_buffer_size + 5, 0x55);
    EXPECT_EQ(adapter_take(a, many.data(), many.size(), start), adapter_buffer_size);
    EXPECT_EQ(adapter_take(a, many.data(), 1, start), 0u);
    EXPECT_EQ(released(a, start + 16 * ms).size(), adapter_buffer_size);
}

TEST(sim_adapter, status_shows_the_latency_the_flag_the_tick_and_the_held_bytes) {
    sim_adapter a = adapter_of(16);
    EXPECT_EQ(format_adapter_fields(a), " adapter_latency_ms=16 low_latency=0 tick_ms=16 held=0");
    set_adapter_tick(a, 16, true, start);
    adapter_take(a, reply.data(), 2, start);
    EXPECT_EQ(format_adapter_fields(a), " adapter_latency_ms=16 low_latency=1 tick_ms=1 held=2");
    EXPECT_EQ(format_adapter_fields(adapter_of(0)),
              " adapter_latency_ms=0 low_latency=0 tick_ms=0 held=0");
}

TEST(sim_adapter, the_control_command_takes_0_to_255_ms) {
    struct command_case {
        const char *line;
        bool good;
        int latency_ms;
    };
    const command_case cases[] = {
        {"adapter-latency 16", true, 16}, {"adapter-latency 0", true, 0},
        {"adapter-latency 255", true, 255}, {"adapter-latency 256", false, 0},
        {"adapter-latency -1", false, 0},  {"adapter-latency", false, 0},
        {"adapter-latency x", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        control_command command;
        std::string error;
        ASSERT_EQ(parse_control_line(c.line, command, error), c.good) << error;
        if (c.good) {
            EXPECT_EQ(command.verb, control_verb::adapter_latency);
            EXPECT_EQ(command.delay_ms, c.latency_ms);
        }
    }
}

TEST(modem_log_line, low_latency_follows_the_serial_requests) {
    struct line_case {
        const char *line;
        bool before;
        bool after;
    };
    const line_case cases[] = {
        {"1.000000001 42 TIOCSSERIAL - LOW_LATENCY=1", false, true},
        {"1.000000001 42 TIOCSSERIAL - LOW_LATENCY=0", true, false},
        {"1.000000001 42 TIOCSSERIAL EPERM LOW_LATENCY=0", false, false}, // refused
        {"1.000000001 42 TIOCGSERIAL - LOW_LATENCY=1", false, true},      // found set
        {"1.000000001 42 CLOSE", true, true},                             // the port keeps it
        {"1.000000001 42 TIOCMBIC RTS DTR=0 RTS=0", true, true},
        {"1.0 42 TIOCSSERIAL - LOW_LATENCY=x", true, true},
        {"", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(low_latency_after_line(c.line, c.before), c.after);
        if (std::string(c.line).find("SERIAL") != std::string::npos) {
            EXPECT_TRUE(rts_after_line(c.line, true)) << "a serial request leaves RTS alone";
        }
    }
}

} // namespace
