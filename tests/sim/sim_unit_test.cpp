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

// --- reply delays and the queue --------------------------------------------

TEST_F(unit_test, reply_starts_after_the_time_that_applies_to_it) {
    struct delay_case {
        const char *name;
        timing_model timing;
        unsigned char byte;
        fault_kind fault;
        long long first_byte_ns;
    };
    timing_model percent; // 50 % of the nominal time
    timing_model fixed;
    fixed.conversion_ms = 7;
    timing_model delayed = fixed;
    delayed.delay_ms[1] = 75; // channel 2
    timing_model instant_delayed = delayed;
    instant_delayed.instant = true;
    const delay_case cases[] = {
        {"percent of nominal, 12 bits", percent, 0x36, fault_kind::none, 25 * ms},
        {"fixed ms at 12 bits", fixed, 0x36, fault_kind::none, 7 * ms},
        {"fixed ms at 16 bits", fixed, 0x3F, fault_kind::none, 7 * ms},
        {"own delay of channel 2", delayed, 0x36, fault_kind::none, 75 * ms},
        {"channel 1 has none", delayed, 0x16, fault_kind::none, 7 * ms},
        {"own delay holds when instant", instant_delayed, 0x36, fault_kind::none, 75 * ms},
        {"instant without one", instant_delayed, 0x16, fault_kind::none, 0},
        {"late fault wins over the delay", delayed, 0x36, fault_kind::late, (60 + 50) * ms},
        {"versions start at once", delayed, 0x01, fault_kind::none, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply_delay_ns(c.timing, decode_command(c.byte), c.fault), c.first_byte_ns);
    }
}

// The unit that does not cancel: channel 1 answers after 75 ms, channel 2
// after 30 ms, and a request for channel 2 comes at 60 ms, when a daemon
// at 12 bits has given up on channel 1.
class queue_test : public unit_test {
  protected:
    void SetUp() override {
        unit_test::SetUp();
        unit.timing.queue = true;
        unit.timing.delay_ms[0] = 75;
        unit.timing.delay_ms[1] = 30;
    }
    static constexpr unsigned char channel_1 = 0x17; // 12 bits, type flag 1
    static constexpr unsigned char channel_2 = 0x37;
};

TEST_F(queue_test, late_answer_and_the_next_channels_answer_both_come_in_turn) {
    const byte_outcome first = receive_byte(unit, channel_1, t0);
    EXPECT_FALSE(first.queued);
    const byte_outcome second = receive_byte(unit, channel_2, t0 + 60 * ms);
    EXPECT_TRUE(second.queued);
    EXPECT_STREQ(second.action, "answered");
    EXPECT_EQ(second.value, 10); // drawn at once: the list's first value
    EXPECT_EQ(unit.waiting_count, 1U);

    const auto sent = run_until(unit, t0 + 1000 * ms);
    EXPECT_EQ(bytes_of(sent), (std::vector<unsigned char>{'+', 0x03, 0xE8, '+', 0, 10}));
    ASSERT_EQ(sent.size(), 6U);
    EXPECT_EQ(sent[0].at_ns, t0 + 75 * ms);
    // Channel 2's reply starts 30 ms after its request, the line being free.
    EXPECT_EQ(sent[3].at_ns, t0 + 90 * ms);
    EXPECT_EQ(sent[5].at_ns - sent[3].at_ns, 2 * character_ns);
    EXPECT_FALSE(unit_busy(unit));
    EXPECT_EQ(unit.counters.queued, 1);
    EXPECT_EQ(unit.counters.ignored, 0);
}

TEST_F(queue_test, a_reply_due_early_waits_until_the_one_ahead_has_ended) {
    receive_byte(unit, channel_1, t0);
    receive_byte(unit, channel_2, t0 + 1 * ms); // due at 31 ms, while channel 1 converts
    receive_byte(unit, channel_2, t0 + 2 * ms);
    const auto sent = run_until(unit, t0 + 1000 * ms);
    ASSERT_EQ(sent.size(), 9U);
    EXPECT_EQ(sent[3].at_ns, sent[2].at_ns + character_ns);
    EXPECT_EQ(sent[6].at_ns, sent[5].at_ns + character_ns);
    EXPECT_EQ(bytes_of(sent)[5], 10); // the list's values in the order asked
    EXPECT_EQ(bytes_of(sent)[8], 20);
}

TEST_F(queue_test, queued_requests_keep_their_faults_and_silent_ones_wait_for_nothing) {
    receive_byte(unit, channel_1, t0);
    unit.rule = fault_rule{fault_kind::silent, 1, fault_scope::all};
    const byte_outcome silent = receive_byte(unit, channel_2, t0 + 1 * ms);
    EXPECT_TRUE(silent.queued);
    EXPECT_STREQ(silent.action, "silent");
    EXPECT_EQ(unit.waiting_count, 0U);
    unit.rule = fault_rule{fault_kind::garbage, 1, fault_scope::all};
    EXPECT_STREQ(receive_byte(unit, 0x01, t0 + 2 * ms).action, "garbage");
    // An unknown byte is never answered, queue or not.
    EXPECT_STREQ(receive_byte(unit, 0x05, t0 + 3 * ms).action, "ignored");

    const auto sent = run_until(unit, t0 + 1000 * ms);
    EXPECT_EQ(bytes_of(sent), (std::vector<unsigned char>{'+', 0x03, 0xE8, '?', 10}));
    ASSERT_EQ(sent.size(), 5U);
    EXPECT_EQ(sent[3].at_ns, sent[2].at_ns + character_ns); // versions start at once
    EXPECT_EQ(unit.counters.queued, 2);
}

TEST_F(queue_test, a_full_queue_ignores_more_and_a_reset_drops_it_all) {
    receive_byte(unit, channel_1, t0);
    for (std::size_t i = 0; i < queue_limit; ++i) {
        ASSERT_TRUE(receive_byte(unit, 0x01, t0 + 1 * ms).queued);
    }
    const byte_outcome overflow = receive_byte(unit, 0x01, t0 + 2 * ms);
    EXPECT_FALSE(overflow.queued);
    EXPECT_STREQ(overflow.action, "ignored-busy");
    EXPECT_EQ(unit.waiting_count, queue_limit);

    drop_reply(unit);
    EXPECT_FALSE(unit_busy(unit));
    EXPECT_EQ(next_byte_ns(unit), -1);
    EXPECT_FALSE(receive_byte(unit, 0x01, t0 + 3 * ms).queued);
    EXPECT_EQ(run_until(unit, t0 + 1000 * ms).size(), 2U);
}

TEST_F(queue_test, without_the_queue_the_busy_unit_still_ignores) {
    unit.timing.queue = false;
    receive_byte(unit, channel_1, t0);
    EXPECT_STREQ(receive_byte(unit, channel_2, t0 + 60 * ms).action, "ignored-busy");
    EXPECT_EQ(bytes_of(run_until(unit, t0 + 1000 * ms)),
              (std::vector<unsigned char>{'+', 0x03, 0xE8}));
}

} // namespace
