// Channel signals: their grammar and the values they give.
#include <gtest/gtest.h>

#include <set>

#include "signals.h"

namespace {

struct sequence_case {
    const char *text;
    std::vector<double> times_s;     // one per reading
    std::vector<long long> expected; // the values of those readings
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const sequence_case &c, std::ostream *out) {
    *out << c.text;
}

class signal_sequence_test : public testing::TestWithParam<sequence_case> {};

TEST_P(signal_sequence_test, gives_the_expected_values) {
    const auto &c = GetParam();
    signal_spec form;
    std::string error;
    ASSERT_TRUE(parse_signal(c.text, form, error)) << error;
    signal_state state = start_signal(1, 0);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "reading " << i << " at " << c.times_s[i] << " s");
        EXPECT_EQ(next_signal_value(form, state, c.times_s[i]), c.expected[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    kinds, signal_sequence_test,
    testing::Values(
        sequence_case{"const:1000", {0, 5, 100}, {1000, 1000, 1000}},
        sequence_case{"const:-300", {0}, {-300}}, sequence_case{"const:+7", {0}, {7}},
        // list: one value per reading, then stays at the last
        sequence_case{"list:100,200,-300", {0, 0, 0, 0, 9}, {100, 200, -300, -300, -300}},
        sequence_case{"cycle:1,2,3", {0, 0, 0, 0, 0}, {1, 2, 3, 1, 2}},
        // sine: offset + amplitude * sin(2 pi t / period + phase)
        sequence_case{
            "sine:amplitude=20000,period=4", {0, 1, 2, 3, 4, 5}, {0, 20000, 0, -20000, 0, 20000}},
        sequence_case{"sine:amplitude=100,period=2,offset=50,phase=90", {0, 1}, {150, -50}},
        // ramp: from -> to over the period, then again
        sequence_case{"ramp:from=-30000,to=30000,period=10",
                      {0, 2.5, 5, 7.5, 10, 12.5},
                      {-30000, -15000, 0, 15000, -30000, -15000}},
        sequence_case{
            "square:low=-5,high=5,period=2", {0, 0.9, 1.0, 1.9, 2.0}, {-5, -5, 5, 5, -5}}));

struct bad_case {
    const char *text;
    const char *reason; // a word the error names
};

TEST(signal_grammar, refuses_what_it_cannot_play_and_says_why) {
    const bad_case cases[] = {
        {"", "unknown signal"},
        {"triangle:1", "unknown signal"},
        {"const", "needs arguments"},
        {"const:", "needs arguments"},
        {"const:abc", "bad count"},
        {"const:1.5", "bad count"},
        {"const:2000000", "bad count"}, // beyond the count limit
        {"list:1,,2", "bad count"},
        {"list:1,2,", "bad count"},
        {"sine:amplitude=5", "needs period"},
        {"sine:period=5", "needs amplitude"},
        {"sine:amplitude=5,period=0", "bad value of period"},
        {"sine:amplitude=5,period=-1", "bad value of period"},
        {"sine:amplitude=5,period=1,colour=red", "unknown parameter"},
        {"sine:amplitude,period=1", "unknown parameter"},
        {"ramp:from=1,to=2", "needs period"},
        {"noise:mean=5,spread=-1", "spread"},
        {"noise:mean=5", "needs spread"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        signal_spec form;
        std::string error;
        EXPECT_FALSE(parse_signal(c.text, form, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(signal_grammar, channel_prefix_names_channels_1_to_8) {
    struct good_case {
        const char *text;
        int index;
    };
    for (const auto &c : {good_case{"1=list:4,5", 0}, good_case{"8=list:4,5", 7}}) {
        SCOPED_TRACE(c.text);
        int index = -1;
        signal_spec form;
        std::string error;
        ASSERT_TRUE(parse_channel_signal(c.text, index, form, error)) << error;
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(form.values, (std::vector<long long>{4, 5}));
    }
    int channel = -1;
    signal_spec form;
    std::string error;
    for (const char *bad :
         {"0=const:1", "9=const:1", "-1=const:1", "const:1", "x=const:1", "1=bogus:1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_channel_signal(bad, channel, form, error));
    }
}

std::vector<long long> noise_run(std::uint64_t seed, int channel, int readings) {
    signal_spec form;
    std::string error;
    parse_signal("noise:mean=500,spread=50", form, error);
    signal_state state = start_signal(seed, channel);
    std::vector<long long> values;
    for (int i = 0; i < readings; ++i) {
        values.push_back(next_signal_value(form, state, 0));
    }
    return values;
}

TEST(noise, stays_within_spread_and_covers_it) {
    const auto values = noise_run(1, 3, 2000);
    const std::set<long long> distinct(values.begin(), values.end());
    EXPECT_EQ(*distinct.begin(), 450);
    EXPECT_EQ(*distinct.rbegin(), 550);
    EXPECT_EQ(distinct.size(), 101U);
}

TEST(noise, repeats_for_a_seed_and_differs_across_seeds_and_channels) {
    EXPECT_EQ(noise_run(7, 2, 50), noise_run(7, 2, 50));
    EXPECT_NE(noise_run(7, 2, 50), noise_run(8, 2, 50));
    EXPECT_NE(noise_run(7, 2, 50), noise_run(7, 3, 50));
}

TEST(noise, zero_spread_is_the_mean) {
    signal_spec form;
    std::string error;
    ASSERT_TRUE(parse_signal("noise:mean=-40,spread=0", form, error));
    signal_state state = start_signal(1, 0);
    EXPECT_EQ(next_signal_value(form, state, 0), -40);
}

TEST(demo_signals, all_parse_and_not_all_sit_still) {
    const auto signals = default_signals();
    std::set<long long> at_start;
    int moving = 0;
    for (int channel = 0; channel < sim_channels; ++channel) {
        SCOPED_TRACE(default_signal_text(channel));
        signal_spec form;
        std::string error;
        ASSERT_TRUE(parse_signal(default_signal_text(channel), form, error)) << error;
        signal_state state = start_signal(1, channel);
        const auto index = static_cast<std::size_t>(channel);
        const long long first = next_signal_value(signals[index], state, 1.0);
        const long long later = next_signal_value(signals[index], state, 6.0);
        at_start.insert(first);
        moving += first != later ? 1 : 0;
    }
    EXPECT_GE(moving, 4);
    EXPECT_GE(at_start.size(), 6U);
}

} // namespace
