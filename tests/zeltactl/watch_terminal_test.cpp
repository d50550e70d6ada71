// zeltactl watch in a real terminal: a detached tmux session on its own
// server socket shows the view. q or Ctrl-C ends it, and so does the end of
// zeltad; the terminal is given back as it was (settings, main screen,
// visible cursor). The view fits the terminal and follows its resizing.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <unistd.h>

#include "client/daemon_process.h"
#include "client_block.h"
#include "support/requires.h"
#include "udp_responder.h"

namespace {

constexpr int screen_ms = 10000; // generous: the machine may be busy

// Tries fixed places instead of PATH. An empty result means that there is no tmux, and each test
// checks for it and skips before it starts a session.
std::string tmux_path() {
    for (const char *path : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

// Drives one tmux server through its command line. With -L the server listens on a socket of its
// own, so a tmux that the user has running is not touched, and kill-server in the destructor ends
// this one with whatever still runs in its pane.
class tmux_session {
  public:
    tmux_session(const std::string &tmux, const std::string &socket)
        : tmux_(tmux), socket_(socket) {}
    ~tmux_session() { run({"kill-server"}); }
    run_result run(std::vector<std::string> args) {
        args.insert(args.begin(), {tmux_, "-L", socket_});
        return run_program(args, {}, screen_ms);
    }
    // The visible text of the pane as it is now. The target "watch" is the session name that
    // start_watch gives.
    std::string screen() { return run({"capture-pane", "-p", "-t", "watch"}).out; }
    std::string pane_flag(const char *format) {
        std::string out = run({"display-message", "-p", "-t", "watch", format}).out;
        // tmux ends its answer with a newline, which would spoil the comparison with "0" or "1".
        return out.substr(0, out.find('\n'));
    }
    // Polls, because the program in the pane draws on its own time. Use it before taking a
    // screen() to check in detail.
    bool shows(const std::string &text) {
        return eventually([&] { return screen().find(text) != std::string::npos; }, screen_ms);
    }

  private:
    std::string tmux_;
    std::string socket_;
};

// Removes the files it names when the test ends, however it ends.
struct files_removed {
    std::vector<std::string> paths;
    ~files_removed() {
        for (const auto &path : paths) {
            // The result is ignored: a test that was skipped or failed early never created the
            // files.
            unlink(path.c_str());
        }
    }
};

// Columns a line takes on the screen: UTF-8 continuation bytes take none.
size_t screen_columns(const std::string &line) {
    size_t columns = 0;
    for (char c : line) {
        // A continuation byte has the form 10xxxxxx, which the mask 0xC0 picks out. A two-byte
        // degree sign therefore counts once, by its first byte.
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return columns;
}

// A watch in a 100 x 30 pane, on a segment of its own; the pane records the
// terminal settings around the view, then idles.
class watch_terminal : public testing::Test {
  protected:
    std::string tmux = tmux_path();
    client_block segment;
    std::string tag = std::to_string(getpid()) + "-" + segment.key_text();
    std::string before = temp_dir() + "/stty-before-" + tag;
    std::string after = temp_dir() + "/stty-after-" + tag;
    // Declared before session and so destroyed after it: the tmux server is gone by the time the
    // files are removed, and its shell cannot write them again.
    files_removed cleanup{{before, after}};
    // Empty until start_watch, so a skipped test runs no tmux command, not even kill-server.
    std::optional<tmux_session> session;
    pid_t daemon = -1;

    void TearDown() override { end_process(daemon); }

    void start_watch(const std::string &port, const std::string &extra = "") {
        // stty -g prints the settings as one line of text, so the two files can be compared
        // directly. The echo puts watch's exit status on the screen, and the sleep keeps the pane
        // alive, since tmux would close it with its last process.
        const std::string script = "stty -g >" + before + "; " + zeltactl() + " watch -k " +
                                   segment.key_text() + " -p " + port + " " + extra +
                                   "; echo \"watch ended $?\"; stty -g >" + after +
                                   "; exec sleep 600";
        session.emplace(tmux, "zeltactl-test-" + tag);
        // At 129 columns the row has room for its full bar of 15 cells each side, which the tests
        // rely on in their first screen.
        const auto started =
            session->run({"new-session", "-d", "-s", "watch", "-x", "129", "-y", "30", script});
        ASSERT_EQ(started.status, 0) << started.err;
        ASSERT_TRUE(session->shows("zeltactl watch")) << session->screen();
        // The view must be on the alternate screen with the cursor hidden while it runs. Without
        // this check, finding both restored at the end would prove nothing.
        EXPECT_EQ(session->pane_flag("#{alternate_on}"), "1");
        EXPECT_EQ(session->pane_flag("#{cursor_flag}"), "0");
    }
    void expect_terminal_given_back() {
        ASSERT_TRUE(session->shows("watch ended 0")) << session->screen();
        EXPECT_EQ(session->pane_flag("#{alternate_on}"), "0");
        EXPECT_EQ(session->pane_flag("#{cursor_flag}"), "1");
        // The shell creates the file empty before stty writes to it, and does so after the echo,
        // so the words on the screen do not mean that the settings are there yet.
        ASSERT_TRUE(eventually([&] { return !read_file(after).empty(); }, screen_ms));
        EXPECT_EQ(read_file(after), read_file(before));
    }
};

class watch_keys : public watch_terminal, public testing::WithParamInterface<const char *> {};

TEST_P(watch_keys, shows_the_channels_and_gives_the_terminal_back) {
    if (tmux.empty()) {
        return skip_for_missing("needs tmux (apt-get install tmux)");
    }
    // Set before watch starts, so that it finds a block in use and not one whose daemon has
    // stopped.
    segment.set(segment.block().running, 1);
    start_watch(std::to_string(free_udp_port())); // nothing answers status there
    segment.publish_scan(1234);
    // Waits for the last row, so the rows above it have been drawn when the screen is copied.
    // Channel n shows 100 * (n - 1) more than the first, hence 1934 for channel 8; the age is ?
    // without a status reply.
    ASSERT_TRUE(session->shows(" 8         1934     1935       ?")) << session->screen();
    const std::string screen = session->screen();
    // 1234 mV of 2500 on 15 cells is 7.4, so seven are filled.
    EXPECT_NE(
        screen.find(" 1         1234     1235       ?           1.234 V     channel 1    "
                    "[               |#######        ]"),
        std::string::npos)
        << screen;
    EXPECT_NE(screen.find("state unknown  daemon attached"), std::string::npos) << screen;
    EXPECT_NE(screen.find("no reply to \"status\""), std::string::npos) << screen;

    session->run({"send-keys", "-t", "watch", GetParam()});
    expect_terminal_given_back();
}

INSTANTIATE_TEST_SUITE_P(keys, watch_keys, testing::Values("q", "C-c"),
                         [](const testing::TestParamInfo<const char *> &param_info) {
                             // A test's name may hold letters, digits and underscores, so "C-c",
                             // tmux's word for Ctrl-C, cannot serve as it is.
                             return std::string(param_info.param[0] == 'q' ? "q" : "ctrl_c");
                         });

TEST_F(watch_terminal, shows_the_state_marks_stale_rows_and_inactive_channels) {
    if (tmux.empty()) {
        return skip_for_missing("needs tmux (apt-get install tmux)");
    }
    // 600 ms a scan: stale after 1800 ms.
    udp_responder status(always(status_text(4242, "silent", "3,1800,1801,-,99999,-,-,-")));
    segment.set(segment.block().running, 1);
    start_watch(std::to_string(status.port()));
    segment.publish_scan(100);
    ASSERT_TRUE(session->shows("state silent")) << session->screen();
    // This row needs both the scan and the status reply, so once it is there the copy below has
    // both. Its age of 1801 ms is one over the limit, while channel 2 with exactly 1800 is not
    // stale.
    ASSERT_TRUE(session->shows(" 3          300      301    1801 stale       0.3 V     channel 3    ["))
        << session->screen();
    const std::string screen = session->screen();
    // A channel whose age is given as - is inactive and shows no values, although the segment
    // holds 400 and 800 mV for channels 4 and 8.
    for (const char *row :
         {" 1          100      101       3             0.1 V     channel 1    [",
          " 2          200      201    1800             0.2 V     channel 2    [",
          " 4            -        -       -               - V     channel 4 inactive",
          " 5          500      501   99999 stale       0.5 V     channel 5    [",
          " 8            -        -       -               - V     channel 8 inactive"}) {
        EXPECT_NE(screen.find(row), std::string::npos) << row << "\n" << screen;
    }
    session->run({"send-keys", "-t", "watch", "q"});
    expect_terminal_given_back();
}

TEST_F(watch_terminal, fits_the_terminal_and_follows_its_resizing) {
    if (tmux.empty()) {
        return skip_for_missing("needs tmux (apt-get install tmux)");
    }
    segment.set(segment.block().running, 1);
    start_watch(std::to_string(free_udp_port()));
    segment.publish_scan(1234);
    ASSERT_TRUE(session->shows("|#######        ]")) << session->screen();

    struct size_case {
        const char *columns, *rows;
        const char *row_1; // channel 1 at this width
        bool help_shown;
    };
    // The filled cells follow the width: 1234 mV is 2.5 of 5 cells at 89 columns, cut to two by
    // rounding 2.47, and 3.5 of 7 at 109, where 3.46 gives three. At 74 there is no bar. Twelve
    // rows leave no space for the help line.
    const size_case sizes[] = {
        {"89", "12", " 1         1234     1235       ?           1.234 V     channel 1    [     |##   ]  ", false},
        {"74", "30", " 1         1234     1235       ?           1.234 V     channel 1", true},
        {"109", "30", " 1         1234     1235       ?           1.234 V     channel 1    [       |###    ]  ", true},
    };
    for (const auto &c : sizes) {
        SCOPED_TRACE(std::string(c.columns) + " x " + c.rows);
        const auto resized =
            session->run({"resize-window", "-t", "watch", "-x", c.columns, "-y", c.rows});
        ASSERT_EQ(resized.status, 0) << resized.err;
        const size_t columns = std::strtoul(c.columns, nullptr, 10);
        const size_t rows = std::strtoul(c.rows, nullptr, 10);
        // What tmux reflowed at the resize is gone once the view has redrawn.
        const auto fits = [&](const std::string &screen) {
            const auto lines = lines_of(screen);
            for (const auto &line : lines) {
                // A line as wide as the pane fails too, since the view leaves the last column
                // free.
                if (screen_columns(line) >= columns) {
                    return false;
                }
            }
            return lines.size() <= rows && screen.find(c.row_1) != std::string::npos;
        };
        ASSERT_TRUE(eventually([&] { return fits(session->screen()); }, screen_ms))
            << session->screen();
        segment.publish_scan(1234); // a scan after the resize is drawn at the new size too
        ASSERT_TRUE(session->shows(" 8         1934     1935")) << session->screen();
        const std::string screen = session->screen();
        // Checked on the same copy of the screen as the help line, so both speak of one drawing
        // and not of two moments.
        EXPECT_TRUE(fits(screen)) << screen;
        EXPECT_EQ(screen.find("q or Ctrl-C: quit") != std::string::npos, c.help_shown) << screen;
    }
    session->run({"send-keys", "-t", "watch", "q"});
    expect_terminal_given_back();
}

TEST_F(watch_terminal, ends_when_zeltad_stops_and_says_so) {
    if (tmux.empty()) {
        return skip_for_missing("needs tmux (apt-get install tmux)");
    }
    segment.set(segment.block().running, 1);
    daemon = start_fake_daemon(segment.key(), daemon_reply::never_detach);
    // Watch has to find a living daemon when it starts, so this waits until the process holds the
    // lock for the key.
    ASSERT_TRUE(eventually(
        [&] {
            uint64_t inode = 0;
            return find_key_lock(segment.key(), inode);
        },
        screen_ms));
    start_watch(std::to_string(free_udp_port()));
    segment.publish_scan(10);
    ASSERT_TRUE(session->shows(" 1           10       11")) << session->screen();
    // The message at the end names this process, so its number is kept from before end_process
    // gets the variable.
    const pid_t was = daemon;
    end_process(daemon); // killed: running stays 1, but the process is gone
    expect_terminal_given_back();
    // Looked for after the terminal was given back, so the message must be on the main screen,
    // where it stays readable. The end of zeltad also counts as a normal end for watch, with
    // status 0.
    EXPECT_TRUE(session->shows("zeltactl: zeltad (pid " + std::to_string(was) + ") has stopped"))
        << session->screen();
}

} // namespace
