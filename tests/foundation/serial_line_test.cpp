// The serial line: open_unit's line settings, and the modem-line sequences of
// reset_unit and close_unit as the modem-line layer (linked in) records them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "core/globals.h"
#include "device/device.h"
#include "support/modem_log.h"
#include "support/process.h"
#include "support/pty.h"

namespace {

class serial_line_test : public testing::Test {
  protected:
    void SetUp() override {
        pty = open_test_pty();
        ASSERT_GE(pty.master, 0);
        log_path = temp_dir() + "/modem-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        unlink(log_path.c_str());
        setenv("ZELTA_MODEM_LOG", log_path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZELTA_MODEM_LOG");
        if (serial_fd > 0) {
            close(serial_fd);
            serial_fd = 0;
        }
        close_test_pty(pty);
        unlink(log_path.c_str());
    }
    test_pty pty;
    std::string log_path;
};

TEST_F(serial_line_test, open_unit_makes_a_terminal_raw_9600_and_non_blocking) {
    serial_fd = open_unit(pty.slave_path.c_str());
    ASSERT_GE(serial_fd, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(serial_fd, &settings), 0);
    termios raw = settings;
    cfmakeraw(&raw);
    EXPECT_EQ(settings.c_iflag, raw.c_iflag);
    EXPECT_EQ(settings.c_oflag, raw.c_oflag);
    EXPECT_EQ(settings.c_lflag, raw.c_lflag);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & PARENB, 0u);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
    const int flags = fcntl(serial_fd, F_GETFL);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    // Opened without O_NOCTTY the terminal could become ours; it did not.
    EXPECT_NE(tcgetsid(serial_fd), getsid(0));
}

TEST_F(serial_line_test, every_byte_value_passes_unchanged_both_ways) {
    serial_fd = open_unit(pty.slave_path.c_str());
    ASSERT_GE(serial_fd, 0);
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    ASSERT_EQ(write(serial_fd, all.data(), all.size()), 256);
    EXPECT_EQ(read_some(pty.master, 256, 2000), all);
    ASSERT_EQ(write(pty.master, all.data(), all.size()), 256);
    EXPECT_EQ(read_some(serial_fd, 256, 2000), all);
}

// The unit's command bytes must never land in a file or a pipe.
TEST_F(serial_line_test, a_path_that_names_no_character_device_is_refused_untouched) {
    const std::string file = temp_dir() + "/not-a-tty";
    FILE *out = std::fopen(file.c_str(), "w");
    std::fputs("contents", out);
    std::fclose(out);
    const timespec old_time{1000000000, 0};
    const timespec times[2] = {old_time, old_time};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::string fifo = temp_dir() + "/not-a-tty-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string &path : {file, fifo}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(open_unit(path.c_str()), unit_not_a_device);
    }
    EXPECT_EQ(read_file(file), "contents");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, old_time.tv_sec);
    EXPECT_TRUE(modem_events(log_path).empty());
    unlink(file.c_str());
    unlink(fifo.c_str());
}

TEST_F(serial_line_test, a_character_device_that_is_no_terminal_still_opens_non_blocking) {
    const int fd = open_unit("/dev/zero");
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

TEST_F(serial_line_test, a_missing_path_gives_a_negative_result_and_no_line_request) {
    errno = 0;
    EXPECT_EQ(open_unit("/nonexistent/ttyUSB9"), unit_open_failed);
    EXPECT_EQ(errno, ENOENT); // what main reports on standard error
    EXPECT_TRUE(modem_events(log_path).empty());
}

TEST_F(serial_line_test, reset_holds_both_lines_inactive_500ms_then_raises_rts_for_200ms) {
    serial_fd = open_unit(pty.slave_path.c_str());
    ASSERT_GE(serial_fd, 0);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    reset_unit();
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double t0 = static_cast<double>(start.tv_sec) + static_cast<double>(start.tv_nsec) * 1e-9;
    const double t1 = static_cast<double>(end.tv_sec) + static_cast<double>(end.tv_nsec) * 1e-9;

    const auto events = modem_events(log_path);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].request + " " + events[0].lines, "TIOCMBIC DTR");
    EXPECT_EQ(events[1].request + " " + events[1].lines, "TIOCMBIC RTS");
    EXPECT_EQ(events[2].request + " " + events[2].lines, "TIOCMBIS RTS");
    EXPECT_EQ(events[2].dtr, 0);
    EXPECT_EQ(events[2].rts, 1);
    EXPECT_GE(events[2].t - events[1].t, 0.5);
    EXPECT_LT(events[2].t - events[1].t, 1.5);
    EXPECT_GE(t1 - events[2].t, 0.2);
    EXPECT_LT(t1 - t0, 2.5);

    // A second reset repeats the whole sequence; DTR is never raised.
    reset_unit();
    const auto again = modem_events(log_path);
    ASSERT_EQ(again.size(), 6u);
    EXPECT_EQ(again[4].request + " " + again[4].lines, "TIOCMBIC RTS");
    EXPECT_GE(again[5].t - again[4].t, 0.5);
    for (const auto &e : again) {
        EXPECT_NE(e.request + " " + e.lines, "TIOCMBIS DTR");
        EXPECT_NE(e.lines, "DTR|RTS"); // one line per request
    }
}

TEST_F(serial_line_test, close_unit_drops_rts_then_closes) {
    serial_fd = open_unit(pty.slave_path.c_str());
    ASSERT_GE(serial_fd, 0);
    reset_unit();
    const int fd = serial_fd;
    EXPECT_EQ(close_unit(fd), 0);
    serial_fd = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    const auto events = modem_events(log_path);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3].request + " " + events[3].lines, "TIOCMBIC RTS");
    EXPECT_EQ(events[3].dtr, 0);
    EXPECT_EQ(events[3].rts, 0);
    EXPECT_EQ(events[4].request, "CLOSE");
    EXPECT_EQ(close_unit(fd), -1); // a failed close is reported
}

} // namespace

namespace {

TEST_F(serial_line_test, a_second_open_of_a_held_line_is_refused) {
    serial_fd = open_unit(pty.slave_path.c_str());
    ASSERT_GE(serial_fd, 0);
    EXPECT_EQ(open_unit(pty.slave_path.c_str()), unit_held);
    close(serial_fd);
    serial_fd = open_unit(pty.slave_path.c_str()); // free again once closed
    EXPECT_GE(serial_fd, 0);
}

TEST_F(serial_line_test, a_line_whose_far_end_went_away_reports_hang_up) {
    serial_fd = open_unit(pty.slave_path.c_str());
    ASSERT_GE(serial_fd, 0);
    EXPECT_FALSE(line_hung_up(serial_fd));
    ASSERT_EQ(write(pty.master, "x", 1), 1); // waiting input is no hang-up
    EXPECT_FALSE(line_hung_up(serial_fd));
    close_test_pty(pty);
    EXPECT_TRUE(line_hung_up(serial_fd));
    EXPECT_TRUE(line_hung_up(-1));
}

TEST_F(serial_line_test, a_line_has_left_its_path_when_the_path_names_another_device_or_none) {
    test_pty other = open_test_pty();
    ASSERT_GE(other.master, 0);
    const std::string link = temp_dir() + "/unit-link";
    const std::string file = temp_dir() + "/unit-file";
    std::fclose(std::fopen(file.c_str(), "w"));
    ASSERT_EQ(symlink(pty.slave_path.c_str(), link.c_str()), 0);
    serial_fd = open_unit(link.c_str());
    ASSERT_GE(serial_fd, 0);

    struct step {
        const char *target; // where the link points now; nullptr: no link
        bool left;
    };
    const std::string &first = pty.slave_path;
    const step steps[] = {
        {first.c_str(), false}, {other.slave_path.c_str(), true}, // moved on to another device
        {nullptr, true},                                          // gone
        {file.c_str(), true},                                     // no device at all
        {first.c_str(), false},                                   // back
    };
    for (const auto &s : steps) {
        unlink(link.c_str());
        if (s.target != nullptr) {
            ASSERT_EQ(symlink(s.target, link.c_str()), 0);
        }
        SCOPED_TRACE(s.target != nullptr ? s.target : "(no link)");
        EXPECT_EQ(line_left_path(serial_fd, link.c_str()), s.left);
    }
    EXPECT_TRUE(line_left_path(-1, link.c_str()));
    unlink(link.c_str());
    unlink(file.c_str());
    close_test_pty(other);
}

} // namespace
