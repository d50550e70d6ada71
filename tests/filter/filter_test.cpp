// The channel filter: sequences of samples and the outputs (and sums) they
// must give, from a reset on.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "filter/filter.h"

namespace {

// One run from a reset on: outputs[i] and sums[i] are what the filter must hold after update i +
// 1. Either list may be shorter than samples; the updates beyond its end are then not checked
// against it.
struct sequence_case {
    const char *name;
    int factor;
    std::vector<int> samples;
    std::vector<int> outputs;
    std::vector<int64_t> sums; // empty: not checked
};

// updates is the total length and must be at least 3, since the cast would turn a negative rest
// into a huge count. step(0, 100, 10) gives three zeros and seven hundreds.
std::vector<int> step(int from, int to, int updates) {
    std::vector<int> samples{from, from, from};
    samples.insert(samples.end(), static_cast<size_t>(updates - 3), to);
    return samples;
}

class filter_sequence : public testing::TestWithParam<sequence_case> {};

TEST_P(filter_sequence, gives_the_expected_outputs) {
    const auto &c = GetParam();
    channel_filter filter{};
    filter_init(&filter, c.factor);
    for (size_t i = 0; i < c.samples.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "update " << i + 1);
        filter_update(&filter, c.samples[i]);
        // last_input is the sample as it came in, even when the median keeps it out of the output.
        EXPECT_EQ(filter.last_input, c.samples[i]);
        if (i < c.outputs.size()) {
            EXPECT_EQ(filter.output, c.outputs[i]);
        }
        if (i < c.sums.size()) {
            EXPECT_EQ(filter.sum, c.sums[i]);
        }
    }
}

// The worked example shows the rule. The first three updates give 100, the larger of 100 and 120,
// and the median 100, each with a sum of 10 times the output. From then on the sum grows by the
// median of the last three samples less the previous output: 1000 + 120 - 100 = 1020, so 102, then
// 1020 + 110 - 102 = 1028, still 102. Two equal outliers in a row do become the median, hence 1000
// + 5000 - 100 = 5900 and an output of 590.
INSTANTIATE_TEST_SUITE_P(
    table, filter_sequence,
    testing::ValuesIn(std::vector<sequence_case>{
        {"worked_example", 10, {100, 120, 90, 200, 110}, {100, 120, 100, 102, 102},
         {1000, 1200, 1000, 1020, 1028}},
        {"two_samples_take_the_larger", 10, {100, 120}, {100, 120}, {}},
        {"two_samples_in_falling_order", 10, {120, 100}, {120, 120}, {}},
        {"two_negative_samples", 10, {-100, -120}, {-100, -100}, {}},
        {"one_outlier_never_shows", 10, {100, 100, 100, 5000, 100, 100},
         {100, 100, 100, 100, 100, 100}, {}},
        {"two_outliers_do", 10, {100, 100, 100, 5000, 5000, 100, 100},
         {100, 100, 100, 100, 590, 1031, 937}, {}},
        {"factor_one_is_the_running_median", 1, {5, 9, 1, 7, 3, 8}, {5, 9, 5, 7, 3, 7}, {}},
        {"negative_values_truncate_toward_zero", 10, {0, 0, 0, -7, -7, -7, -7},
         {0, 0, 0, 0, 0, -1, -2}, {0, 0, 0, 0, -7, -14, -20}},
        {"constant", 7, {-42, -42, -42, -42, -42}, {-42, -42, -42, -42, -42},
         {-294, -294, -294, -294, -294}},
        {"step_up_starts", 10, step(0, 100, 10), {0, 0, 0, 0, 10, 19, 27, 34, 41, 46}, {}},
        {"step_down_starts", 10, step(100, 0, 8), {100, 100, 100, 100, 90, 81, 72, 65}, {}},
        // A factor far above 32768 with full-scale samples: no overflow, exact values.
        {"large_factor_full_scale", 1000000, {65535, 65535, 65535, 65535, -65535, -65535, -65535},
         {65535, 65535, 65535, 65535, 65535, 65534, 65534},
         {65535000000, 65535000000, 65535000000, 65535000000, 65535000000, 65534868930,
          65534737861}},
        {"largest_factor", INT_MAX, {-65535, -65535, -65535, 65535, 65535},
         {-65535, -65535, -65535, -65535, -65534}, {}},
    }),
    [](const auto &test) { return std::string(test.param.name); });

// The update at which a step first reaches its target, and where sum settles.
TEST(filter_step, reaches_its_target_at_update_54) {
    struct row {
        int from, to;
        int64_t settled_sum;
    };
    // The division truncates, so the two directions settle differently. Upwards the sum climbs to
    // 1000, where 1000 / 10 is 100; downwards it stops at 9, because 9 / 10 is already 0 and
    // nothing more is taken off.
    for (const row r : {row{0, 100, 1000}, row{100, 0, 9}}) {
        SCOPED_TRACE(r.to);
        channel_filter filter{};
        filter_init(&filter, 10);
        int first = 0;
        for (int update = 1; update <= 80; ++update) {
            filter_update(&filter, update <= 3 ? r.from : r.to);
            // The first match only, and not before the window has been filled with the starting
            // value.
            if (first == 0 && update > 3 && filter.output == r.to) {
                first = update;
                EXPECT_EQ(filter.sum, r.settled_sum);
            }
        }
        EXPECT_EQ(first, 54);
        // Looked at again after update 80: once settled, the sum no longer moves.
        EXPECT_EQ(filter.sum, r.settled_sum);
    }
}

// Fills a record with large values and resets it with another factor. The outputs that follow must
// be those of a new record: 10, the larger of 10 and 30, then the median 20, with no trace of the
// 7000.
TEST(filter_reset, forgets_a_used_record) {
    channel_filter filter{};
    filter_init(&filter, 10);
    for (int s : {500, -900, 7000, 7000, 3}) {
        filter_update(&filter, s);
    }
    filter_init(&filter, 4);
    EXPECT_EQ(filter.count, 0);
    EXPECT_EQ(filter.output, 0);
    EXPECT_EQ(filter.last_input, 0);
    EXPECT_EQ(filter.factor, 4);
    const int samples[] = {10, 30, 20, 60};
    const int outputs[] = {10, 30, 20, 22}; // 80 + (30 - 20) = 90, 90 / 4 = 22
    for (int i = 0; i < 4; ++i) {
        filter_update(&filter, samples[i]);
        EXPECT_EQ(filter.output, outputs[i]) << i;
    }
}

} // namespace
