// The request handler as a pure function: request text in, reply bytes out.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "channel_table.h"
#include "core/globals.h"
#include "server/server.h"

namespace {

struct answer_case {
    const char *label;
    char units;
    table_values table;
    const char *request;
    const char *reply; // "" for no reply
};

void PrintTo(const answer_case &c, std::ostream *out) {
    *out << c.label << " units=" << static_cast<int>(c.units) << " r=" << c.table.resolution
         << " request=" << testing::PrintToString(std::string(c.request));
}

// Runs the handler with a full-size reply area; the reply as a string.
std::string answer(const char *request) {
    char reply[reply_area_size];
    std::memset(reply, '#', sizeof reply);
    const int length = answer_request(request, reply, sizeof reply, 0);
    EXPECT_GE(length, 0);
    EXPECT_LT(length, reply_area_size);
    if (length <= 0) {
        return "";
    }
    EXPECT_EQ(reply[length], '\0');
    return std::string(reply, static_cast<size_t>(length));
}

std::string case_name(const testing::TestParamInfo<answer_case> &param_info) {
    return param_info.param.label;
}

class answered_request : public testing::TestWithParam<answer_case> {};

TEST_P(answered_request, gives_exactly_its_reply) {
    const answer_case &c = GetParam();
    set_three_channels(c.table, c.units);
    EXPECT_EQ(answer(c.request), c.reply);
}

constexpr char mv_16[] = "   38.15\n-1250.02\n 2500.00\n";    // 27 bytes
constexpr char counts_16[] = "1000\n-32768\n65535\n";          // 18 bytes
constexpr char mv_12[] = "   61.05\n-1250.31\n 2500.00\n";    // 27 bytes
constexpr char counts_12[] = "100\n-2048\n4095\n";             // 15 bytes
constexpr char position_2_mv[] = "2,\"Channel 4\",\"mV\",7, 2,-2500,2500\n";
constexpr char position_2_counts_16[] = "2,\"Channel 4\",\"\",6,0,-65535.00,65535.00\n";
constexpr char position_2_counts_12[] = "2,\"Channel 4\",\"\",6,0,-4095.00, 4095.00\n";

static_assert(sizeof mv_16 - 1 == 27 && sizeof counts_16 - 1 == 18);
static_assert(sizeof mv_12 - 1 == 27 && sizeof counts_12 - 1 == 15);

INSTANTIATE_TEST_SUITE_P(
    table, answered_request,
    testing::ValuesIn(std::vector<answer_case>{
        {"version_default", 0, values_16, "version\n", "1.0\n"},
        {"version_counts", 'a', values_12, "version\n", "1.0\n"},
        {"version_mv", 'm', values_16, "version\n", "1.0\n"},
        {"params", 0, values_16, "params\n", "3\n"},

        // current: millivolts unless units is 'a'
        {"current_default_16", 0, values_16, "current\n", mv_16},
        {"current_mv_16", 'm', values_16, "current\n", mv_16},
        {"current_counts_16", 'a', values_16, "current\n", counts_16},
        {"current_default_12", 0, values_12, "current\n", mv_12},
        {"current_mv_12", 'm', values_12, "current\n", mv_12},
        {"current_counts_12", 'a', values_12, "current\n", counts_12},
        {"current_other_letter", 'x', values_16, "current\n", mv_16},

        // param: mV form only for 'm'; counts limits otherwise
        {"param_mv_16", 'm', values_16, "param 2\n", position_2_mv},
        {"param_mv_12", 'm', values_12, "param 2\n", position_2_mv},
        {"param_default_16", 0, values_16, "param 2\n", position_2_counts_16},
        {"param_counts_16", 'a', values_16, "param 2\n", position_2_counts_16},
        {"param_default_12", 0, values_12, "param 2\n", position_2_counts_12},
        {"param_counts_12", 'a', values_12, "param 2\n", position_2_counts_12},
        {"param_first", 'm', values_16, "param 1\n", "1,\"Channel 1\",\"mV\",7, 2,-2500,2500\n"},
        {"param_last", 'm', values_16, "param 3\n", "3,\"Channel 8\",\"mV\",7, 2,-2500,2500\n"},

        // the position is read like atoi and written back in plain decimal
        {"param_without_lf", 'm', values_16, "param 2", position_2_mv},
        {"param_two_spaces", 'm', values_16, "param  2\n", position_2_mv},
        {"param_tab", 'm', values_16, "param \t2\n", position_2_mv},
        {"param_leading_zero", 'm', values_16, "param 02\n", position_2_mv},
        {"param_plus", 'm', values_16, "param +2\n", position_2_mv},
        {"param_trailing_text", 'm', values_16, "param 2abc", position_2_mv},

        // positions outside 1..no_of_active
        {"param_zero", 'm', values_16, "param 0\n", ""},
        {"param_minus_one", 'm', values_16, "param -1\n", ""},
        {"param_above_table", 'm', values_16, "param 4\n", ""},
        {"param_no_digits", 'm', values_16, "param \n", ""},
        {"param_letters", 'm', values_16, "param x2\n", ""},
        {"param_sign_only", 'm', values_16, "param -\n", ""},
        {"param_2_pow_32_plus_2", 'm', values_16, "param 4294967298\n", ""},
        {"param_minus_2_pow_32_plus_1", 'm', values_16, "param -4294967295\n", ""},
        {"param_huge", 'm', values_16, "param 99999999999999999999999999\n", ""},
        {"param_huge_negative", 'm', values_16, "param -99999999999999999999999999\n", ""},

        // near misses
        {"empty", 0, values_16, "", ""},
        {"version_without_lf", 0, values_16, "version", ""},
        {"version_crlf", 0, values_16, "version\r\n", ""},
        {"version_capitals", 0, values_16, "VERSION\n", ""},
        {"version_capital_first", 0, values_16, "Version\n", ""},
        {"version_trailing_text", 0, values_16, "version\nx", ""},
        {"params_without_lf", 0, values_16, "params", ""},
        {"params_crlf", 0, values_16, "params\r\n", ""},
        {"params_space_1", 0, values_16, "params 1\n", ""},
        {"current_without_lf", 0, values_16, "current", ""},
        {"current_crlf", 0, values_16, "current\r\n", ""},
        {"current_capitals", 0, values_16, "CURRENT\n", ""},
        {"param_without_space", 'm', values_16, "param2\n", ""},
        {"param_alone", 'm', values_16, "param\n", ""},
        {"param_capitals", 'm', values_16, "PARAM 2\n", ""},
        {"leading_space", 0, values_16, " version\n", ""},
    }),
    case_name);

class answer_request_table : public testing::Test {
protected:
    void SetUp() override { set_three_channels(values_16, 0); }
};

TEST_F(answer_request_table, values_before_any_reading_read_zero) {
    values[0] = values[3] = values[7] = 0;
    EXPECT_EQ(answer("current\n"), "    0.00\n    0.00\n    0.00\n");
    units = 'a';
    EXPECT_EQ(answer("current\n"), "0\n0\n0\n");
}

TEST_F(answer_request_table, eight_active_channels) {
    no_of_active = channel_count;
    for (int channel = 0; channel < channel_count; ++channel) {
        active[channel] = channel;
        values[channel] = channel * 100;
    }
    units = 'a';
    EXPECT_EQ(answer("params\n"), "8\n");
    EXPECT_EQ(answer("param 8\n"), "8,\"Channel 8\",\"\",6,0,-65535.00,65535.00\n");
    EXPECT_EQ(answer("param 9\n"), "");
    EXPECT_EQ(answer("current\n"), "0\n100\n200\n300\n400\n500\n600\n700\n");
}

// The longest reply: eight lines of the most negative int at resolution 8.
TEST_F(answer_request_table, longest_current_reply_fits_whole) {
    max_value = 255;
    no_of_active = channel_count;
    for (int channel = 0; channel < channel_count; ++channel) {
        active[channel] = channel;
        values[channel] = INT_MIN;
    }
    std::string expected;
    for (int line = 0; line < channel_count; ++line) {
        expected += "-21053761254.90\n";
    }
    EXPECT_EQ(answer("current\n"), expected);
    EXPECT_EQ(expected.size(), 128u);
}

// A reply that would not fit is not sent at all, and nothing past the area is
// written.
TEST_F(answer_request_table, reply_too_big_for_the_area_is_no_reply) {
    struct sized_case {
        const char *request;
        size_t reply_size;
        int length; // 0: no reply
    };
    const sized_case cases[] = {
        {"version\n", 0, 0}, {"version\n", 4, 0}, {"version\n", 5, 4},
        {"current\n", 9, 0}, {"current\n", 10, 0}, {"current\n", 27, 0}, {"current\n", 28, 27},
        {"param 2\n", 20, 0},
    };
    for (const sized_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << " in " << c.reply_size);
        char area[64];
        std::memset(area, '#', sizeof area);
        EXPECT_EQ(answer_request(c.request, area, c.reply_size, 0), c.length);
        for (size_t i = c.reply_size; i < sizeof area; ++i) {
            ASSERT_EQ(area[i], '#') << "written past the area at " << i;
        }
    }
}

TEST_F(answer_request_table, no_active_channel_gives_no_current_reply) {
    no_of_active = 0;
    EXPECT_EQ(answer("current\n"), "");
    EXPECT_EQ(answer("params\n"), "0\n");
    EXPECT_EQ(answer("param 1\n"), "");
}

// Any bytes up to the terminator: the reply is either none or a zero-ended
// text inside the area. Mutations of the real requests reach every branch.
TEST_F(answer_request_table, arbitrary_bytes_stay_inside_the_area) {
    const std::string seeds[] = {"version\n", "params\n", "current\n", "param 2\n", "param "};
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(1, 255);
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[static_cast<size_t>(round) % std::size(seeds)];
        const int edits = round % 7;
        for (int edit = 0; edit < edits; ++edit) {
            const size_t at = static_cast<size_t>(random()) % (text.size() + 1);
            text.insert(at, 1, static_cast<char>(byte(random)));
        }
        if (text.size() > static_cast<size_t>(request_area_size)) {
            text.resize(request_area_size);
        }
        char reply[reply_area_size];
        const int length = answer_request(text.c_str(), reply, sizeof reply, 0);
        ASSERT_GE(length, 0);
        ASSERT_LT(length, reply_area_size);
        if (length > 0) {
            ASSERT_EQ(std::strlen(reply), static_cast<size_t>(length));
        }
    }
}

} // namespace
