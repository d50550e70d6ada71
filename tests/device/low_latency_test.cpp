// Low latency on open and its restore at the close, through the line's
// system-call seam: the port's serial settings are scripted, the rest of the
// line is a real pty.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>

#include "core/globals.h"
#include "device/device.h"
#include "fake_line.h"
#include "support/pty.h"

namespace {

constexpr int low_latency = 0x2000; // ASYNC_LOW_LATENCY
constexpr int other_flag = 0x0040;  // some other flag of the port, to be kept

std::vector<std::string> reports(const char *path) {
    std::vector<std::string> lines;
    char line[512];
    while (next_line_setup_report(path, line, sizeof line) > 0) {
        lines.emplace_back(line);
    }
    return lines;
}

TEST(low_latency, is_set_when_missing_and_given_back_at_the_close) {
    struct serial_case {
        const char *name;
        int found;
        int get_errno;
        int set_errno;
        std::vector<int> sets_at_open;
        std::vector<std::string> told;
        std::vector<int> sets_at_close; // after those of the open
        int flags_at_end;
    };
    const std::string pts_cause = "cannot set low latency";
    const serial_case cases[] = {
        {"not set: set, then restored", other_flag, 0, 0, {other_flag | low_latency}, {},
         {other_flag}, other_flag},
        {"already set: left alone", other_flag | low_latency, 0, 0, {}, {}, {},
         other_flag | low_latency},
        {"no serial settings", 0, ENOTTY, 0, {}, {"(TIOCGSERIAL): Inappropriate ioctl for device"}, {}, 0},
        {"refused", other_flag, 0, EPERM, {other_flag | low_latency},
         {"(TIOCSSERIAL): Operation not permitted"}, {}, other_flag},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::serial_flags = c.found;
        fake::get_serial_errno = c.get_errno;
        fake::set_serial_errno = c.set_errno;
        test_pty pty = open_test_pty();
        const int fd = open_unit(pty.slave_path.c_str());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fake::serial_flags_set, c.sets_at_open);
        std::vector<std::string> told;
        for (const auto &cause : c.told) {
            told.push_back("zeltad: /dev/x: " + pts_cause + " " + cause + "\n");
        }
        EXPECT_EQ(reports("/dev/x"), told);
        EXPECT_TRUE(reports("/dev/x").empty()) << "told once per open";
        EXPECT_EQ(close_unit(fd), 0);
        std::vector<int> all = c.sets_at_open;
        all.insert(all.end(), c.sets_at_close.begin(), c.sets_at_close.end());
        EXPECT_EQ(fake::serial_flags_set, all);
        EXPECT_EQ(fake::serial_flags, c.flags_at_end);
        close_test_pty(pty);
    }
}

// A reopen (the adapter came back) asks again and tells its failures again;
// the restore before the old descriptor's close comes first.
TEST(low_latency, every_open_asks_again_and_restores_first) {
    fake::reset();
    test_pty pty = open_test_pty();
    const int first = open_unit(pty.slave_path.c_str());
    ASSERT_GE(first, 0);
    restore_line_settings(first);
    close(first);
    EXPECT_EQ(fake::serial_flags_set, (std::vector<int>{low_latency, 0}));
    restore_line_settings(first); // nothing left to restore
    EXPECT_EQ(fake::serial_flags_set.size(), 2u);

    fake::set_serial_errno = EPERM;
    for (int open_number = 0; open_number < 2; ++open_number) {
        const int fd = open_unit(pty.slave_path.c_str());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(reports("/dev/x").size(), 1u) << "open " << open_number;
        close_unit(fd);
    }
    close_test_pty(pty);
}

} // namespace
