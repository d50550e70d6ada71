// zeltactl watch: a live view of the block, redrawn on every new scan. On a
// terminal it takes the screen (alternate screen, hidden cursor, keys read
// without echo) and gives it back on q, Ctrl-C or a termination signal;
// otherwise it writes one line per scan.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "client/block.h"
#include "commands.h"
#include "view.h"

namespace {

constexpr int watch_poll_ms = 20;    // scan_count is looked at this often
constexpr int bar_half_cells = 15;   // bar cells on each side of 0 mV
constexpr int64_t stalled_ms = 2000; // no new scan for this long reads "no scans"

// Terminal control sequences (ECMA-48 and the xterm private modes).
constexpr const char enter_screen[] = "\033[?1049h\033[?25l"; // alternate screen, hide cursor
constexpr const char leave_screen[] = "\033[?25h\033[?1049l"; // show cursor, main screen
constexpr const char home[] = "\033[H";
constexpr const char clear_line_end[] = "\033[K";
constexpr const char clear_below[] = "\033[J";

struct terminal {
    bool taken = false;
    bool keys = false; // stdin is a terminal set to unbuffered, silent input
    termios saved{};
};

void take_terminal(terminal &t) {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &t.saved) == 0) {
        termios raw = t.saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        raw.c_cc[VSUSP] = _POSIX_VDISABLE; // a stopped view would leave the screen taken
        t.keys = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    }
    std::fputs(enter_screen, stdout);
    std::fflush(stdout);
    t.taken = true;
}

void give_back_terminal(terminal &t) {
    if (!t.taken) {
        return;
    }
    std::fputs(leave_screen, stdout);
    std::fflush(stdout);
    if (t.keys) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &t.saved);
    }
    t.taken = false;
}

bool quit_key_pressed(const terminal &t) {
    if (!t.keys) {
        return false;
    }
    char keys[16];
    const ssize_t length = read(STDIN_FILENO, keys, sizeof keys);
    for (ssize_t i = 0; i < length; ++i) {
        if (keys[i] == 'q' || keys[i] == 'Q') {
            return true;
        }
    }
    return false;
}

bool utf8_terminal() {
    std::setlocale(LC_CTYPE, "");
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

struct view_state {
    history channels[ZELTA_CHANNELS];
    rate_meter meter;
    int64_t last_scan_ms = -1;
    bool unicode = false;
};

void draw_screen(key_t key, int others, const block_snapshot &s, const view_state &v,
                 int64_t now_ms) {
    std::string rate = "no scans";
    if (v.last_scan_ms >= 0 && now_ms - v.last_scan_ms < stalled_ms) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f scans/s", scan_rate(v.meter, now_ms));
        rate = text;
    }
    std::printf("%szeltactl watch   key %d   daemon %s   running %d   scan %d   %s%s\n", home,
                static_cast<int>(key), others > 0 ? "attached" : "not attached", s.running,
                s.scan_count, rate.c_str(), clear_line_end);
    std::printf("%s\n", clear_line_end);
    std::printf("ch  filtered mV   raw mV  %-*s  history%s\n", 2 * bar_half_cells + 3,
                "-2500           0           +2500", clear_line_end);
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        std::printf("%2d  %11d %8d  [%s]  %s%s\n", i + 1, s.filtered_mv[i], s.raw_mv[i],
                    render_bar(s.filtered_mv[i], bar_half_cells).c_str(),
                    render_sparkline(v.channels[i], v.unicode).c_str(), clear_line_end);
    }
    std::printf("%s\nq or Ctrl-C: quit%s%s", clear_line_end, clear_line_end, clear_below);
    std::fflush(stdout);
}

void print_scan_line(const block_snapshot &s) {
    std::printf("%d", s.scan_count);
    for (int32_t mv : s.filtered_mv) {
        std::printf(" %d", mv);
    }
    std::printf("\n");
}

void note_scan(view_state &v, const block_snapshot &s, int64_t now_ms) {
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        push_sample(v.channels[i], s.filtered_mv[i]);
    }
    observe_scan(v.meter, now_ms, s.scan_count);
    v.last_scan_ms = now_ms;
}

int watch_terminal(const command_line &options, const attached_block &attached) {
    view_state v;
    v.unicode = utf8_terminal();
    terminal t;
    take_terminal(t);
    int32_t last_count = read_scan_count(*attached.block);
    int64_t last_draw_ms = -1;
    while (!stop_requested() && !quit_key_pressed(t)) {
        const int64_t now_ms = monotonic_ms();
        const block_snapshot s = read_snapshot(*attached.block);
        const bool new_scan = s.scan_count != last_count;
        if (new_scan) {
            last_count = s.scan_count;
            note_scan(v, s, now_ms);
        }
        // Without new scans the header still has to show the stall.
        if (new_scan || last_draw_ms < 0 || now_ms - last_draw_ms >= stalled_ms / 4) {
            const int count = attach_count(attached);
            draw_screen(options.key, count - 1, s, v, now_ms);
            last_draw_ms = now_ms;
        }
        pollfd keys{STDIN_FILENO, POLLIN, 0};
        poll(&keys, t.keys ? 1 : 0, watch_poll_ms);
    }
    give_back_terminal(t);
    return status_ok;
}

// The block as found, then one line per new scan.
int watch_lines(const attached_block &attached) {
    std::signal(SIGPIPE, SIG_IGN);
    bool first = true;
    int32_t last_count = 0;
    while (!stop_requested()) {
        const block_snapshot s = read_snapshot(*attached.block);
        if (first || s.scan_count != last_count) {
            first = false;
            last_count = s.scan_count;
            print_scan_line(s);
            if (std::fflush(stdout) != 0) {
                return status_failed;
            }
        }
        poll(nullptr, 0, watch_poll_ms);
    }
    return status_ok;
}

} // namespace

int run_watch(const command_line &options) {
    attached_block attached;
    std::string error;
    if (!attach_block(options.key, false, attached, error)) {
        report(error);
        return status_failed;
    }
    catch_stop_signals();
    const int status =
        isatty(STDOUT_FILENO) ? watch_terminal(options, attached) : watch_lines(attached);
    detach_block(attached);
    return status;
}
