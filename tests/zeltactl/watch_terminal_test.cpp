// zeltactl watch in a real terminal: a detached tmux session on its own
// server socket shows the view; q or Ctrl-C ends it and the terminal is given
// back as it was (settings, main screen, visible cursor).
#include <gtest/gtest.h>

#include <unistd.h>

#include "client_block.h"

namespace {

constexpr int screen_ms = 10000; // generous: the machine may be busy

std::string tmux_path() {
    for (const char *path : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

class tmux_session {
  public:
    tmux_session(const std::string &tmux, const std::string &socket)
        : tmux_(tmux), socket_(socket) {}
    ~tmux_session() { run({"kill-server"}); }
    run_result run(std::vector<std::string> args) {
        args.insert(args.begin(), {tmux_, "-L", socket_});
        return run_program(args, {}, screen_ms);
    }
    std::string screen() { return run({"capture-pane", "-p", "-t", "watch"}).out; }
    std::string pane_flag(const char *format) {
        std::string out = run({"display-message", "-p", "-t", "watch", format}).out;
        return out.substr(0, out.find('\n'));
    }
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
            unlink(path.c_str());
        }
    }
};

class watch_terminal : public testing::TestWithParam<const char *> {};

TEST_P(watch_terminal, shows_the_channels_and_gives_the_terminal_back) {
    const std::string tmux = tmux_path();
    if (tmux.empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    client_block segment;
    segment.set(segment.block().running, 1);
    const std::string dir = temp_dir();
    const std::string tag = std::to_string(getpid()) + "-" + segment.key_text();
    const std::string before = dir + "/stty-before-" + tag;
    const std::string after = dir + "/stty-after-" + tag;
    const files_removed cleanup{{before, after}};
    // The pane records the terminal settings around the view, then idles.
    const std::string script = "stty -g >" + before + "; " + zeltactl() + " watch -k " +
                               segment.key_text() + "; echo \"watch ended $?\"; stty -g >" + after +
                               "; exec sleep 600";
    tmux_session session(tmux, "zeltactl-test-" + tag);
    const auto started =
        session.run({"new-session", "-d", "-s", "watch", "-x", "100", "-y", "30", script});
    ASSERT_EQ(started.status, 0) << started.err;

    ASSERT_TRUE(session.shows("zeltactl watch")) << session.screen();
    segment.publish_scan(1234);
    ASSERT_TRUE(session.shows(" 8         1934     1935")) << session.screen();
    const std::string screen = session.screen();
    EXPECT_NE(screen.find(" 1         1234     1235  [               |#######        ]"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("daemon attached"), std::string::npos) << screen;
    EXPECT_EQ(session.pane_flag("#{alternate_on}"), "1");
    EXPECT_EQ(session.pane_flag("#{cursor_flag}"), "0");

    session.run({"send-keys", "-t", "watch", GetParam()});
    ASSERT_TRUE(session.shows("watch ended 0")) << session.screen();
    EXPECT_EQ(session.pane_flag("#{alternate_on}"), "0");
    EXPECT_EQ(session.pane_flag("#{cursor_flag}"), "1");
    ASSERT_TRUE(eventually([&] { return !read_file(after).empty(); }, screen_ms));
    EXPECT_EQ(read_file(after), read_file(before));
}

INSTANTIATE_TEST_SUITE_P(keys, watch_terminal, testing::Values("q", "C-c"),
                         [](const testing::TestParamInfo<const char *> &param_info) {
                             return std::string(param_info.param[0] == 'q' ? "q" : "ctrl_c");
                         });

} // namespace
