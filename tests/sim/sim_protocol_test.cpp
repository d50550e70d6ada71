// The unit's side of the protocol: command bytes, replies, clamping, and the
// request log line that names them.
#include <gtest/gtest.h>

#include "protocol.h"
#include "request_log.h"

namespace {

struct decode_case {
    unsigned char byte;
    request_kind kind;
    int channel;
    int resolution;
    int type_flag;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const decode_case &c, std::ostream *out) {
    *out << "0x" << std::hex << int{c.byte};
}

class decode_test : public testing::TestWithParam<decode_case> {};

TEST_P(decode_test, byte_names_its_request) {
    const auto &c = GetParam();
    const request req = decode_command(c.byte);
    EXPECT_EQ(req.kind, c.kind);
    if (c.kind == request_kind::reading) {
        EXPECT_EQ(req.channel, c.channel);
        EXPECT_EQ(req.resolution, c.resolution);
        EXPECT_EQ(req.type_flag, c.type_flag);
    }
}

INSTANTIATE_TEST_SUITE_P(
    examples, decode_test,
    testing::Values(decode_case{0x01, request_kind::version, 0, 0, 0},
                    decode_case{0x1F, request_kind::reading, 0, 16, 1},
                    decode_case{0x76, request_kind::reading, 3, 12, 0},
                    decode_case{0xFF, request_kind::reading, 7, 16, 1},
                    decode_case{0xAF, request_kind::reading, 5, 8, 1},
                    decode_case{0x53, request_kind::reading, 2, 10, 1},
                    decode_case{0x0E, request_kind::reading, 0, 8, 0},
                    decode_case{0x00, request_kind::unknown, 0, 0, 0},
                    decode_case{0x05, request_kind::unknown, 0, 0, 0},
                    decode_case{0x0D, request_kind::unknown, 0, 0, 0},   // resolution 7
                    decode_case{0xED, request_kind::unknown, 0, 0, 0},   // channel 8, resolution 7
                    decode_case{0x21, request_kind::unknown, 0, 0, 0})); // 0x01 with a channel

TEST(decode, every_reading_byte_is_the_daemons_formula_and_no_other_byte_is) {
    int readings = 0;
    int versions = 0;
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const request req = decode_command(static_cast<unsigned char>(byte));
        if (req.kind == request_kind::version) {
            ++versions;
        }
        if (req.kind != request_kind::reading) {
            continue;
        }
        ++readings;
        EXPECT_EQ(req.channel * 32 + (req.resolution - 1) * 2 + req.type_flag, byte);
    }
    EXPECT_EQ(readings, 8 * 9 * 2); // channels x resolutions x type flags
    EXPECT_EQ(versions, 1);
}

struct reading_reply_case {
    int count;
    unsigned char sign, high, low;
};

TEST(encode, reading_is_sign_then_magnitude_high_byte_first) {
    const reading_reply_case cases[] = {
        {0, '+', 0, 0},           {1000, '+', 0x03, 0xE8},   {-256, '-', 0x01, 0x00},
        {65535, '+', 0xFF, 0xFF}, {-65535, '-', 0xFF, 0xFF}, {-1, '-', 0x00, 0x01},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        const reply out = encode_reading(c.count);
        ASSERT_EQ(out.length, 3);
        EXPECT_EQ(out.bytes[0], c.sign);
        EXPECT_EQ(out.bytes[1], c.high);
        EXPECT_EQ(out.bytes[2], c.low);
    }
}

TEST(encode, version_is_16_then_10) {
    const reply out = encode_version();
    ASSERT_EQ(out.length, 2);
    EXPECT_EQ(out.bytes[0], 16);
    EXPECT_EQ(out.bytes[1], 10);
}

TEST(clamp, limits_to_full_scale_of_the_resolution) {
    struct clamp_case {
        long long value;
        int resolution;
        int expected;
    };
    const clamp_case cases[] = {
        {1000, 16, 1000}, {1000, 8, 255},     {-1000, 8, -255},     {255, 8, 255},
        {-256, 8, -255},  {70000, 16, 65535}, {-70000, 16, -65535}, {4095, 12, 4095},
        {4096, 12, 4095}, {0, 8, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " at " << c.resolution);
        EXPECT_EQ(clamp_count(c.value, c.resolution), c.expected);
    }
}

TEST(timing, daemon_time_outs_follow_the_nominal_conversion_time) {
    const int expected_ms[] = {13, 16, 22, 35, 60, 110, 210, 410, 810}; // resolutions 8..16
    for (int res = 8; res <= 16; ++res) {
        SCOPED_TRACE(res);
        request req;
        req.kind = request_kind::reading;
        req.resolution = res;
        EXPECT_EQ(daemon_timeout_ms(req), expected_ms[res - 8]);
    }
    EXPECT_EQ(daemon_timeout_ms(decode_command(0x01)), 50);
}

TEST(request_log, lines_name_the_byte_its_meaning_and_what_was_done) {
    struct log_case {
        unsigned char byte;
        const char *action;
        bool has_value;
        int value;
        const char *expected;
        bool queued = false;
    };
    const log_case cases[] = {
        {0x1F, "answered", true, 1000,
         "12.000000345 0x1f read channel=1 resolution=16 type=1 answered value=1000\n"},
        {0x01, "wrong-version", false, 0, "12.000000345 0x01 version wrong-version\n"},
        {0x05, "ignored", false, 0, "12.000000345 0x05 unknown ignored\n"},
        {0x76, "ignored-in-reset", false, 0,
         "12.000000345 0x76 read channel=4 resolution=12 type=0 ignored-in-reset\n"},
        {0xFF, "late", true, -7,
         "12.000000345 0xff read channel=8 resolution=16 type=1 queued late value=-7\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        byte_outcome outcome;
        outcome.req = decode_command(c.byte);
        outcome.action = c.action;
        outcome.has_value = c.has_value;
        outcome.value = c.value;
        outcome.queued = c.queued;
        char line[log_line_size];
        const std::size_t length =
            format_log_line(line, sizeof line, 12000000345LL, c.byte, outcome);
        EXPECT_EQ(std::string(line, length), c.expected);
    }
}

} // namespace
