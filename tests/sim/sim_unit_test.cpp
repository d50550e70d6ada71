// The simulated unit on a fake clock: when each reply byte is due, what the
// unit ignores, and how faults and signals reach the reply.
#include <gtest/gtest.h>

#include "unit.h"

namespace {

constexpr long long ms = 1000000; // ns
constexpr long long t0 = 5000 * ms;

struct sent_byte {
    long long at_ns;
    unsigned char byte;
};

// Plays a punctual loop: every byte is taken exactly when it is due.
std::vector<sent_byte> run_until(sim_unit &unit, long long until_ns) {
    std::vector<sent_byte> sent;
    for (long long due = next_byte_ns(unit); due >= 0 && due <= until_ns;
         due = next_byte_ns(unit)) {
        unsigned char byte = 0;
        EXPECT_TRUE(take_due_byte(unit, due, byte));
        sent.push_back({due, byte});
    }
    return sent;
}

std::vector<unsigned char> bytes_of(const std::vector<sent_byte> &sent) {
    std::vector<unsigned char> bytes;
    for (const auto &s : sent) {
        bytes.push_back(s.byte);
    }
    return bytes;
}

signal_spec parsed(const char *text) {
    signal_spec form;
    std::string error;
    EXPECT_TRUE(parse_signal(text, form, error)) << error;
    return form;
}

class unit_test : public testing::Test {
  protected:
    void SetUp() override {
        std::array<signal_spec, sim_channels> signals;
        signals[0] = parsed("const:1000"); // channels 1 to 3
        signals[1] = parsed("list:10,20,30");
        signals[2] = parsed("const:-1000");
        unit = make_unit(signals, 1, 0);
    }
    sim_unit unit;
};

TEST_F(unit_test, version_reply_starts_at_once_one_character_time_apart) {
    const byte_outcome outcome = receive_byte(unit, 0x01, t0);
    EXPECT_STREQ(outcome.action, "answered");
    const auto sent = run_until(unit, t0 + 1000 * ms);
    EXPECT_EQ(bytes_of(sent), (std::vector<unsigned char>{16, 10}));
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].at_ns, t0);
    EXPECT_EQ(sent[1].at_ns, t0 + character_ns);
}

TEST_F(unit_test, reading_reply_follows_the_conversion_time_of_its_resolution) {
    struct timing_case {
        int percent;
        int resolution;
        long long first_byte_ns; // after the request
    };
    const timing_case cases[] = {
        {50, 8, 1500000},   {50, 12, 25 * ms}, {50, 16, 400 * ms},
        {100, 10, 12 * ms}, {0, 16, 0},        {200, 9, 12 * ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.percent << "% at " << c.resolution);
        unit.timing.conversion_percent = c.percent;
        const auto byte = static_cast<unsigned char>((c.resolution - 1) * 2); // channel 1
        const long long start = t0 + 10000 * ms * c.resolution;
        const byte_outcome outcome = receive_byte(unit, byte, start);
        EXPECT_EQ(outcome.value, 1000 > (1 << c.resolution) - 1 ? (1 << c.resolution) - 1 : 1000);
        const auto sent = run_until(unit, start + 2000 * ms);
        ASSERT_EQ(sent.size(), 3U);
        EXPECT_EQ(sent[0].at_ns - start, c.first_byte_ns);
        EXPECT_EQ(sent[1].at_ns - sent[0].at_ns, character_ns);
        EXPECT_EQ(sent[2].at_ns - sent[1].at_ns, character_ns);
    }
}

TEST_F(unit_test, instant_unit_hands_out_the_whole_reply_at_once) {
    unit.timing.instant = true;
    receive_byte(unit, 0x1F, t0); // channel 1, resolution 16
    unsigned char byte = 0;
    std::vector<unsigned char> bytes;
    while (take_due_byte(unit, t0, byte)) {
        bytes.push_back(byte);
    }
    EXPECT_EQ(bytes, (std::vector<unsigned char>{'+', 0x03, 0xE8}));
}

TEST_F(unit_test, a_late_loop_never_squeezes_bytes_together) {
    receive_byte(unit, 0x01, t0);
    unsigned char byte = 0;
    ASSERT_TRUE(take_due_byte(unit, t0 + 3 * ms, byte)); // the loop woke 3 ms late
    EXPECT_FALSE(take_due_byte(unit, t0 + 3 * ms + character_ns - 1, byte));
    EXPECT_TRUE(take_due_byte(unit, t0 + 3 * ms + character_ns, byte));
}

TEST_F(unit_test, surplus_reply_goes_out_in_one_piece_after_the_conversion) {
    unit.rule = fault_rule{fault_kind::surplus, 1, fault_scope::all};
    receive_byte(unit, 0x16, t0); // channel 1, 12 bits: 25 ms of conversion
    const auto sent = run_until(unit, t0 + 1000 * ms);
    ASSERT_EQ(sent.size(), 4U);
    for (const auto &s : sent) {
        EXPECT_EQ(s.at_ns, t0 + 25 * ms);
    }
}

TEST_F(unit_test, bytes_that_arrive_while_a_reply_is_pending_are_ignored) {
    receive_byte(unit, 0x1F, t0);
    const byte_outcome during = receive_byte(unit, 0x01, t0 + 100 * ms);
    EXPECT_STREQ(during.action, "ignored-busy");
    const auto sent = run_until(unit, t0 + 1000 * ms);
    EXPECT_EQ(bytes_of(sent), (std::vector<unsigned char>{'+', 0x03, 0xE8}));
    // Once the last byte is out the unit listens again at once.
    EXPECT_STREQ(receive_byte(unit, 0x01, sent.back().at_ns).action, "answered");
    EXPECT_EQ(unit.counters.ignored, 1);
    EXPECT_EQ(unit.counters.requests, 3);
}

TEST_F(unit_test, late_reply_starts_after_the_daemons_time_out_and_margin) {
    struct late_case {
        unsigned char byte;
        int margin_ms;
        long long first_byte_ns;
    };
    const late_case cases[] = {
        {0x0E, 50, (13 + 50) * ms},  // reading at 8 bits: time-out 13 ms
        {0x1F, 50, (810 + 50) * ms}, // reading at 16 bits: time-out 810 ms
        {0x01, 50, (50 + 50) * ms},  // version probe: time-out 50 ms
        {0x01, 5, (50 + 5) * ms},
    };
    long long start = t0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int{c.byte} << " margin " << c.margin_ms);
        unit.timing.late_margin_ms = c.margin_ms;
        unit.rule = fault_rule{fault_kind::late, 1, fault_scope::all};
        EXPECT_STREQ(receive_byte(unit, c.byte, start).action, "late");
        const auto sent = run_until(unit, start + 5000 * ms);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].at_ns - start, c.first_byte_ns);
        start = sent.back().at_ns + 1000 * ms;
    }
}

TEST_F(unit_test, in_reset_nothing_is_answered_or_drawn) {
    unit.rts_active = false;
    const byte_outcome outcome = receive_byte(unit, 0x2E, t0); // channel 2, 8 bits
    EXPECT_STREQ(outcome.action, "ignored-in-reset");
    EXPECT_FALSE(outcome.has_value);
    EXPECT_EQ(next_byte_ns(unit), -1);
    unit.rts_active = true;
    EXPECT_EQ(receive_byte(unit, 0x2E, t0).value, 10); // the list did not move
}

TEST_F(unit_test, dropped_reply_is_never_sent_and_frees_the_unit) {
    receive_byte(unit, 0x1F, t0);
    drop_reply(unit);
    EXPECT_EQ(next_byte_ns(unit), -1);
    EXPECT_FALSE(unit_busy(unit));
    EXPECT_STREQ(receive_byte(unit, 0x01, t0 + ms).action, "answered");
}

TEST_F(unit_test, counted_fault_spoils_only_its_scope_and_still_draws_values) {
    unit.timing.instant = true;
    unit.rule = fault_rule{fault_kind::silent, 2, fault_scope::readings};
    struct step {
        unsigned char byte;
        const char *action;
        int value;
        std::size_t reply_length;
    };
    const step steps[] = {
        {0x01, "answered", 0, 2}, // versions are out of scope
        {0x2E, "silent", 10, 0},  // channel 2: the list moves on
        {0x2E, "silent", 20, 0},
        {0x2E, "answered", 30, 3}, // the count is used up
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.action);
        const byte_outcome outcome = receive_byte(unit, s.byte, t0);
        EXPECT_STREQ(outcome.action, s.action);
        if (outcome.has_value) {
            EXPECT_EQ(outcome.value, s.value);
        }
        EXPECT_EQ(run_until(unit, t0).size(), s.reply_length);
    }
    EXPECT_EQ(unit.counters.faults, 2);
    EXPECT_EQ(unit.counters.replies, 2);
    EXPECT_EQ(unit.counters.readings, 3);
    EXPECT_EQ(unit.counters.versions, 1);
}

TEST_F(unit_test, unknown_bytes_are_not_answered) {
    for (const int byte : {0x00, 0x05, 0x0D, 0x21}) {
        SCOPED_TRACE(byte);
        EXPECT_STREQ(receive_byte(unit, static_cast<unsigned char>(byte), t0).action, "ignored");
        EXPECT_EQ(next_byte_ns(unit), -1);
    }
    EXPECT_EQ(unit.counters.unknown, 4);
}

TEST_F(unit_test, scaled_signals_are_at_16_bit_full_scale) {
    unit.scaled = true;
    unit.timing.instant = true;
    struct scaled_case {
        unsigned char byte;
        int value;
    };
    const scaled_case cases[] = {
        {0x1E, 1000}, // channel 1 at 16 bits: as given
        {0x16, 62},   // at 12 bits: 1000 / 16
        {0x4E, -3},   // channel 3 at 8 bits: -1000 / 256, toward zero
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int{c.byte});
        EXPECT_EQ(receive_byte(unit, c.byte, t0).value, c.value);
        run_until(unit, t0);
    }
}

} // namespace
