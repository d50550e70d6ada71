// get_version, get_reading and the command byte of a reading, against the
// scripted line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "core/globals.h"
#include "device/device.h"
#include "fake_line.h"

namespace {

using fake::call;

constexpr long ms = 1000;
constexpr long second = 1000 * ms;

class queries : public testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        std::strcpy(channel_types, "SSSSSSSS");
        resolution = 12;
        conversion_ms = 60;
        server_opened = 1;
        judge_replies_afresh();
    }
    void TearDown() override { server_opened = 0; }
};

TEST_F(queries, version_probe_accepts_only_16_10_on_either_attempt) {
    using reply = std::optional<fake::bytes>;
    struct {
        const char *name;
        reply first, second;
        int result;
        size_t attempts;
    } const cases[] = {
        {"valid", fake::bytes{16, 10}, {}, 10, 1},
        {"silent, then valid", {}, fake::bytes{16, 10}, 10, 2},
        {"swapped, then valid", fake::bytes{10, 16}, fake::bytes{16, 10}, 10, 2},
        {"swapped twice", fake::bytes{10, 16}, fake::bytes{10, 16}, 0, 2},
        {"16 11, then silent", fake::bytes{16, 11}, {}, 0, 2},
        {"short, then short", fake::bytes{16}, fake::bytes{16}, 0, 2},
        {"surplus, then silent", fake::bytes{16, 10, 0}, {}, 0, 2},
        {"valid, then surplus", fake::bytes{16, 10}, fake::bytes{16, 10, 0}, 10, 1},
        {"silent twice", {}, {}, 0, 2},
    };
    for (const auto &c : cases) {
        for (int opened : {0, 1}) {
            SCOPED_TRACE(testing::Message()
                         << c.name << (opened ? ", server open" : ", server closed"));
            fake::reset();
            server_opened = opened;
            if (c.first) {
                fake::answer(1, 0, *c.first);
            }
            if (c.second) {
                fake::answer(2, 0, *c.second);
            }
            EXPECT_EQ(get_version(), c.result);

            EXPECT_EQ(fake::values_of(call::write), std::vector<long>(c.attempts, version_command));
            const std::vector<long> pauses = fake::values_of(call::pause);
            EXPECT_EQ(pauses, std::vector<long>(c.attempts == 2 ? 1 : 0, second))
                << "one pause of a second before the retry only";
            if (!c.first && c.attempts == 2) {
                EXPECT_EQ(fake::times_of(call::write)[1], 50 * ms + second)
                    << "whole time-out, then the pause";
            }
        }
    }
}

TEST_F(queries, late_first_version_answer_is_flushed_before_the_retry) {
    fake::answer(1, 500 * ms, {16, 10}); // arrives during the pause
    EXPECT_EQ(get_version(), 0);
    EXPECT_EQ(fake::times_of(call::flush), (std::vector<long>{0, 50 * ms + second}));
}

// The pause between the two attempts serves nothing: a query that comes
// then waits for the first step of the retry, which serves it at once.
TEST_F(queries, no_query_is_served_in_the_pause_before_the_retry) {
    fake::datagram(20 * ms);  // during the first attempt
    fake::datagram(500 * ms); // during the pause
    EXPECT_EQ(get_version(), 0);
    EXPECT_EQ(fake::times_of(call::pause), std::vector<long>{50 * ms});
    EXPECT_EQ(fake::times_of(call::poll), (std::vector<long>{20 * ms, 50 * ms + second}));
    EXPECT_EQ(fake::values_of(call::poll), (std::vector<long>{1, 2}));
}

constexpr int untouched = 12345;

TEST_F(queries, reading_reply_gives_the_signed_count) {
    struct {
        const char *name;
        std::optional<fake::bytes> reply;
        int result;
        int value;
    } const cases[] = {
        {"positive", fake::bytes{'+', 0x12, 0x34}, 1, 0x1234},
        {"minus zero", fake::bytes{'-', 0, 0}, 1, 0},
        {"largest", fake::bytes{'+', 0xFF, 0xFF}, 1, 65535},
        {"smallest", fake::bytes{'-', 0xFF, 0xFF}, 1, -65535},
        {"high byte only", fake::bytes{'-', 1, 0}, 1, -256},
        {"low byte only", fake::bytes{'+', 0, 1}, 1, 1},
        {"garbage sign", fake::bytes{'x', 1, 2}, 0, untouched},
        {"zero sign", fake::bytes{0, 1, 2}, 0, untouched},
        {"short", fake::bytes{'+', 1}, 0, untouched},
        {"surplus", fake::bytes{'+', 1, 2, 3}, 0, untouched},
        {"silent", {}, 0, untouched},
    };
    for (const auto &c : cases) {
        for (int bits : {8, 16}) { // the count is not bounded by max_value
            SCOPED_TRACE(testing::Message() << c.name << ", resolution " << bits);
            fake::reset();
            resolution = bits;
            if (c.reply) {
                fake::answer(1, 0, *c.reply);
            }
            int value = untouched;
            EXPECT_EQ(get_reading(&value, 3), c.result);
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST_F(queries, reading_waits_conversion_ms) {
    conversion_ms = 110;
    int value = untouched;
    EXPECT_EQ(get_reading(&value, 0), 0);
    const std::vector<long> checks = fake::times_of(call::check);
    ASSERT_EQ(checks.size(), 11u);
    EXPECT_EQ(checks.back(), 110 * ms);
    EXPECT_EQ(fake::values_of(call::write).size(), 1u) << "no retry of a reading";
}

// After a reading without a reply of three bytes the line is left alone for
// one more time-out, in 10 ms steps that serve queries, before get_reading
// returns; a reply of three bytes, good or not, costs nothing more. The
// deadlines of these steps are the ones a query wait has.
TEST_F(queries, failed_reading_waits_one_more_timeout_serving_queries) {
    struct {
        const char *name;
        std::optional<fake::bytes> reply;
        int result;
        long last_check_ms;
        long end_ms;
    } const cases[] = {
        {"good", fake::bytes{'+', 1, 2}, 1, 10, 10},
        {"bad sign", fake::bytes{'x', 1, 2}, 0, 10, 10},
        {"silent", {}, 0, 60, 120},
        {"short", fake::bytes{'+', 1}, 0, 60, 120},
        {"surplus", fake::bytes{'+', 1, 2, 3}, 0, 10, 70},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        if (c.reply) {
            fake::answer(1, 0, *c.reply);
        }
        int value = untouched;
        EXPECT_EQ(get_reading(&value, 1), c.result);
        EXPECT_EQ(fake::times_of(call::check).back(), c.last_check_ms * ms);
        EXPECT_EQ(fake::now_us, c.end_ms * ms);
        std::vector<long> grace_steps;
        for (long t = c.last_check_ms + 10; t <= c.end_ms; t += 10) {
            grace_steps.push_back(t * ms);
        }
        const std::vector<long> waits = fake::values_of(call::await);
        const std::vector<long> after(
            std::find(waits.begin(), waits.end(), c.last_check_ms * ms) + 1, waits.end());
        EXPECT_EQ(after, grace_steps) << "queries are waited for in every step";
        EXPECT_EQ(fake::values_of(call::write).size(), 1u);
        EXPECT_EQ(fake::values_of(call::read).size(),
                  c.last_check_ms == 10 && c.reply->size() > 3 ? 0u : 1u);
    }
}

TEST_F(queries, the_wait_after_a_failed_reading_serves_queries) {
    fake::datagram(65 * ms);
    fake::datagram(66 * ms);
    fake::datagram(119 * ms);
    int value = untouched;
    EXPECT_EQ(get_reading(&value, 0), 0);
    EXPECT_EQ(fake::times_of(call::poll), (std::vector<long>{65 * ms, 70 * ms, 119 * ms}));
    EXPECT_EQ(fake::now_us, 120 * ms);
}

// A unit that does not cancel a pending answer when asked again: channel 1
// answers 75 ms after its request (its time-out is 60 ms at 12 bits),
// channel 2 after 30 ms. The late answer must never pass for channel 2's.
TEST_F(queries, a_late_reply_is_never_taken_for_the_next_channel) {
    const fake::bytes channel_1 = {'+', 0x01, 0x11};
    const fake::bytes channel_2 = {'-', 0x02, 0x22};
    constexpr int scans = 4;
    for (int write = 1; write <= 2 * scans; write += 2) {
        fake::answer(write, 75 * ms, channel_1);
        fake::answer(write + 1, 30 * ms, channel_2);
    }
    for (int scan = 0; scan < scans; ++scan) {
        SCOPED_TRACE(testing::Message() << "scan " << scan);
        int value = untouched;
        const long start = fake::now_us;
        EXPECT_EQ(get_reading(&value, 1), 0);
        EXPECT_EQ(value, untouched);
        EXPECT_EQ(fake::now_us - start, 120 * ms) << "time-out, then one more";
        EXPECT_EQ(get_reading(&value, 2), 1);
        EXPECT_EQ(value, -0x0222);
        EXPECT_EQ(fake::now_us - start, 150 * ms);
    }
}

// Readings that are certainly not their request's own are not published:
// the rest of a late reply at the head of this one fails, a reply sooner
// than any of the unit's own while it owes an earlier request its reply is
// withheld. A late
// reply discarded whole at the flush is counted; the reading after it is
// the unit's own. At 12 bits (time-out 60 ms) a failed reading ends at 120
// ms. Each row is one request; bytes arrive at ms after its write.
struct arrival {
    long after_ms;
    fake::bytes data;
};
struct judged_request {
    bool version; // a version probe, else a reading of channel 1
    std::vector<arrival> replies;
    int result;   // get_reading's, or get_version's
    int late_bytes;
};
struct judge_case {
    const char *name;
    std::vector<judged_request> requests;
};

const fake::bytes own = {'-', 0x02, 0x22};
const fake::bytes other = {'+', 0x01, 0x11};
const judged_request own_at_30 = {false, {{30, own}}, reading_good, 0};
const judged_request silent = {false, {}, reading_failed, 0};

TEST_F(queries, readings_not_their_requests_own_are_withheld) {
    const judge_case cases[] = {
        {"late reply whole at the flush: counted, the next is its own",
         {{false, {{75, other}}, reading_failed, 0}, {false, {{30, own}}, reading_good, 3}}},
        {"the rest of a late reply heads this one",
         {{false, {{119, {'+'}}}, reading_failed, 0},
          {false, {{1, {'+', 0x05}}, {25, {'-'}}, {31, {0x02, 0x22}}}, reading_failed, 1}}},
        {"owed, then sooner than the unit's own",
         {own_at_30, silent, {false, {{5, other}}, reading_withheld, 0}, own_at_30}},
        {"owed, then as slow as its own", {own_at_30, silent, own_at_30, own_at_30}},
        {"nothing owed: a quick reply is its own",
         {own_at_30, {false, {{5, own}}, reading_good, 0}}},
        {"before any own reply, sooner than the time-out while owed",
         {silent, {false, {{50, other}}, reading_withheld, 0}}},
        {"owed, then two replies by one check: failed", {silent, {false, {{5, other}, {6, own}}, reading_failed, 0}}},
        {"a surplus while nothing is owed fails", {{false, {{5, {'+', 1, 2, 3}}}, reading_failed, 0},
                                                   {false, {{5, own}}, reading_good, 0}}},
        {"a good version probe leaves nothing owed",
         {own_at_30, silent, {true, {{5, {16, 10}}}, expected_version, 0},
          {false, {{5, own}}, reading_good, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        judge_replies_afresh();
        for (size_t i = 0; i < c.requests.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "request " << i + 1);
            const judged_request &r = c.requests[i];
            for (const arrival &a : r.replies) {
                fake::answer(static_cast<int>(i + 1), a.after_ms * ms, a.data);
            }
            int value = untouched;
            EXPECT_EQ(r.version ? get_version() : get_reading(&value, 0), r.result);
            EXPECT_EQ(late_bytes_flushed(), r.late_bytes);
            if (std::string(c.name).find("two replies") != std::string::npos && i == 1) {
                EXPECT_EQ(late_reply_bytes(), 6) << "a late reply seen";
            }
            if (r.result != reading_good || r.version) {
                EXPECT_EQ(value, untouched);
            }
        }
    }
}

TEST_F(queries, reading_command_packs_channel_resolution_and_type) {
    struct {
        int channel;
        int bits;
        char letter;
        int byte;
    } const cases[] = {
        {0, 16, 'S', 0x1F}, {3, 12, 'U', 0x76}, {7, 16, 'S', 0xFF}, {5, 8, 'S', 0xAF},
        {2, 10, 'S', 0x53}, {4, 16, 's', 0x9E}, // lower case is upper-cased at start-up, not here
        {6, 8, 'A', 0xCE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "channel " << c.channel << ", resolution " << c.bits << ", " << c.letter);
        fake::reset();
        resolution = c.bits;
        channel_types[c.channel] = c.letter;
        EXPECT_EQ(reading_command(c.channel), c.byte);
        int value = untouched;
        get_reading(&value, c.channel);
        EXPECT_EQ(fake::values_of(call::write), std::vector<long>{c.byte})
            << "get_reading sends it";
    }
}

TEST_F(queries, every_reading_command_is_distinct_from_the_others_and_the_probe) {
    std::set<int> seen;
    for (int bits = 8; bits <= 16; ++bits) {
        resolution = bits;
        for (int channel = 0; channel < channel_count; ++channel) {
            for (char letter : {'S', 'U'}) {
                channel_types[channel] = letter;
                const int byte = reading_command(channel);
                EXPECT_GE(byte, 0x0E);
                EXPECT_LE(byte, 0xFF);
                EXPECT_TRUE(seen.insert(byte).second) << "byte " << byte << " repeats";
            }
        }
    }
    EXPECT_EQ(seen.size(), 144u);
    EXPECT_EQ(seen.count(version_command), 0u);
}

} // namespace
