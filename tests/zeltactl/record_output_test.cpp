// Where zeltactl record writes: the --rotate rules, the boundaries they cut
// at (with the clock given, so every boundary is forced), the files' names,
// and files that are created new and never truncated.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "record_output.h"
#include "support/process.h"

namespace {

// 2024-05-01T12:00:00Z in ms since the epoch.
constexpr int64_t noon_ms = 1714564800000;

// Each accepted text fills one side of the rule: a period leaves bytes at 0 and a size leaves
// period_ms at 0. Size suffixes are binary, so 64k is 64 * 1024 = 65536 bytes, and a bare number
// counts bytes.
TEST(record_output, rotate_takes_periods_and_sizes) {
    const struct {
        const char *text;
        rotate_kind kind;
        int64_t period_ms;
        uint64_t bytes;
    } cases[] = {
        {"hourly", rotate_kind::period, 3600000, 0},
        {"daily", rotate_kind::period, 86400000, 0},
        {"30s", rotate_kind::period, 30000, 0},
        {"15min", rotate_kind::period, 900000, 0},
        {"6h", rotate_kind::period, 21600000, 0},
        {"500000", rotate_kind::size, 0, 500000},
        {"64k", rotate_kind::size, 0, 65536},
        {"100M", rotate_kind::size, 0, 104857600},
        {"2G", rotate_kind::size, 0, 2147483648},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        rotate_rule rule;
        ASSERT_TRUE(parse_rotate(c.text, rule));
        EXPECT_EQ(rule.kind, c.kind);
        EXPECT_EQ(rule.period_ms, c.period_ms);
        EXPECT_EQ(rule.bytes, c.bytes);
    }
    // The refused texts sit close to accepted ones: 5m fails where 15min passes, and zero, a sign,
    // a space or a fraction is no period. 9999h is well formed but too long, and the twenty nines
    // do not fit in 64 bits.
    for (const char *wrong : {"", "weekly", "0", "0s", "-5s", "5m", "5 s", "1.5h", "s", "10x",
                              "9999h", "99999999999999999999"}) {
        SCOPED_TRACE(wrong);
        rotate_rule rule;
        EXPECT_FALSE(parse_rotate(wrong, rule));
    }
}

TEST(record_output, periods_are_aligned_to_utc_and_cut_at_their_end) {
    rotate_rule hourly;
    rotate_rule daily;
    ASSERT_TRUE(parse_rotate("hourly", hourly));
    ASSERT_TRUE(parse_rotate("daily", daily));
    // 12:15:00.250, well inside both the hour and the day, so start and end must be computed from
    // the clock and not from the moment recording began.
    const int64_t quarter_past = noon_ms + 15 * 60 * 1000 + 250;
    EXPECT_EQ(period_start_ms(hourly, quarter_past), noon_ms);
    EXPECT_EQ(period_end_ms(hourly, quarter_past), noon_ms + ms_per_hour);
    EXPECT_EQ(period_end_ms(hourly, noon_ms), noon_ms + ms_per_hour); // a start is inside
    EXPECT_EQ(period_start_ms(daily, quarter_past), noon_ms - 12 * ms_per_hour);
    EXPECT_EQ(period_end_ms(daily, quarter_past), noon_ms + 12 * ms_per_hour);

    // Scans every 300 ms across 13:00: the cut comes before the first at or
    // after 13:00, and every scan falls on exactly one side.
    const int64_t end = period_end_ms(hourly, quarter_past);
    int before = 0;
    int after = 0;
    // The steps run from -1000 to +800 ms around the end, seven in all, and none lands on the end
    // itself.
    for (int64_t t = end - 1000; t < end + 1000; t += 300) {
        (cut_before_row(hourly, end, 0, t) ? after : before) += 1;
        EXPECT_EQ(cut_before_row(hourly, end, 0, t), t >= end) << t;
    }
    EXPECT_EQ(before, 4); // -1000, -700, -400, -100
    EXPECT_EQ(after, 3);  // +200, +500, +800

    rotate_rule size;
    ASSERT_TRUE(parse_rotate("1k", size));
    // The limit is on bytes already written: at 1023 of 1024 one more row still goes into the
    // file, at 1024 the next row opens a new one. INT64_MAX as the end keeps time out of the
    // decision.
    EXPECT_FALSE(cut_before_row(size, INT64_MAX, 1023, noon_ms));
    EXPECT_TRUE(cut_before_row(size, INT64_MAX, 1024, noon_ms));
    // A default rule does not rotate, even with an end long past and 1 GiB written.
    EXPECT_FALSE(cut_before_row(rotate_rule{}, 0, 1 << 30, noon_ms));
}

TEST(record_output, rotated_files_are_named_by_their_start) {
    rotate_rule hourly;
    rotate_rule size;
    ASSERT_TRUE(parse_rotate("hourly", hourly));
    ASSERT_TRUE(parse_rotate("10M", size));
    const int64_t later = noon_ms + 61 * 60 * 1000 + 5500; // 13:01:05.5
    EXPECT_EQ(utc_stamp(noon_ms), "20240501T120000Z");
    // A period rule stamps the start of the period, 13:00:00, while a size rule stamps the moment
    // of the cut with its half second dropped, 13:01:05.
    EXPECT_EQ(rotated_name("lab.csv", hourly, later), "lab-20240501T130000Z.csv");
    EXPECT_EQ(rotated_name("/data/run.1/lab.csv", size, later),
              "/data/run.1/lab-20240501T130105Z.csv");
    // The dot in run.1 belongs to the directory, so this name has no extension and the stamp goes
    // at its very end.
    EXPECT_EQ(rotated_name("/data/run.1/lab", size, later), "/data/run.1/lab-20240501T130105Z");
    EXPECT_EQ(rotated_name("lab.csv", rotate_rule{}, later), "lab.csv");
}

TEST(record_output, a_taken_name_is_never_truncated_or_appended_to) {
    const std::string dir = temp_dir() + "/record-output-" + std::to_string(getpid());
    std::filesystem::create_directory(dir);
    const std::string name = dir + "/lab.csv";
    std::string created;
    std::string error;
    int fd = create_new_file(name, created, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(created, name);
    EXPECT_TRUE(write_all(fd, "first run\n"));
    close(fd);
    // The name is taken now, so each call moves on to the next free number before the extension
    // and reports through created which file it really opened.
    for (const char *next : {"/lab-1.csv", "/lab-2.csv"}) {
        fd = create_new_file(name, created, error);
        ASSERT_GE(fd, 0) << error;
        EXPECT_EQ(created, dir + next);
        close(fd);
    }
    EXPECT_EQ(read_file(name), "first run\n");
    // A missing directory is no name clash: the call gives a negative descriptor and the system's
    // reason instead of trying further numbers.
    EXPECT_LT(create_new_file(dir + "/missing/lab.csv", created, error), 0);
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

} // namespace
