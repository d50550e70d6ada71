// zeltactl watch: a live view of the block, redrawn on every new scan. On a
// terminal it takes the screen (alternate screen, hidden cursor, keys read
// without echo), fits its width and height (again on every SIGWINCH), and
// gives it back on q, Ctrl-C, a termination signal or the end of zeltad;
// otherwise it writes one line per scan.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "client/block.h"
#include "client/stale.h"
#include "client/stop_signals.h"
#include "commands.h"
#include "follow.h"
#include "view.h"

namespace {

constexpr int watch_poll_ms = 20;    // scan_count is looked at this often
constexpr int64_t stalled_ms = 2000; // no new scan for this long reads "no scans"
constexpr int default_columns = 80;  // when the terminal does not say
constexpr int default_rows = 24;

// Terminal control sequences (ECMA-48 and the xterm private modes).
constexpr const char enter_screen[] = "\033[?1049h\033[?25l"; // alternate screen, hide cursor
constexpr const char leave_screen[] = "\033[?25h\033[?1049l"; // show cursor, main screen
constexpr const char home[] = "\033[H";
constexpr const char clear_screen[] = "\033[2J";
constexpr const char clear_line_end[] = "\033[K";
constexpr const char clear_below[] = "\033[J";

volatile sig_atomic_t resized = 1; // the first draw measures the terminal too

void note_resize(int) {
    resized = 1;
}

struct terminal {
    bool taken = false;
    bool keys = false; // stdin is a terminal set to unbuffered, silent input
    termios saved{};
    int columns = default_columns;
    int rows = default_rows;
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
    struct sigaction action {};
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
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

// True when the size was read afresh (after a SIGWINCH).
bool measure_terminal(terminal &t) {
    if (resized == 0) {
        return false;
    }
    resized = 0;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        t.columns = size.ws_col;
        t.rows = size.ws_row;
    }
    return true;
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

// An ASCII line cut to the terminal's width, one column spare.
std::string fitted(std::string line, int columns) {
    const auto room = static_cast<size_t>(columns > 1 ? columns - 1 : 1);
    if (line.size() > room) {
        line.resize(room);
    }
    return line;
}

std::string phase_text(daemon_phase phase, const daemon_status *status) {
    switch (phase) {
    case daemon_phase::not_running:
        return "not running";
    case daemon_phase::stopping:
        return "stopping";
    case daemon_phase::ended:
        return "stopped";
    case daemon_phase::running:
        break;
    }
    return status ? state_name(status->state) : "unknown";
}

std::string header_line(key_t key, int others, const block_snapshot &s, const view_state &v,
                        daemon_phase phase, const daemon_status *status, int64_t now_ms) {
    std::string rate = "no scans";
    if (v.last_scan_ms >= 0 && now_ms - v.last_scan_ms < stalled_ms) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f scans/s", scan_rate(v.meter, now_ms));
        rate = text;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "zeltactl watch  key %d  state %s  daemon %s  running %d  scan %d  %s",
                  static_cast<int>(key), phase_text(phase, status).c_str(),
                  others > 0 ? "attached" : "not attached", s.running, s.scan_count, rate.c_str());
    return line;
}

std::string column_line(const watch_layout &layout) {
    char line[160];
    std::snprintf(line, sizeof line, "ch  %11s %8s %7s %-5s %9s %-5s %-12s", "filtered mV",
                  "raw mV", "age ms", "", "value", "unit", "name");
    std::string text = line;
    if (layout.bar_half_cells > 0) {
        const int cells = 2 * layout.bar_half_cells + 1;
        std::string scale(static_cast<size_t>(cells + 2), ' ');
        scale.replace(0, 5, "-2500");
        scale[static_cast<size_t>(cells / 2 + 1)] = '0';
        scale.replace(static_cast<size_t>(cells + 2 - 5), 5, "+2500");
        text += " " + scale;
        if (layout.history_cells > 0) {
            text += "  history";
        }
    }
    return text;
}

// " value unit  name" of a row, watch_label_columns wide; a value too long
// for its nine columns is given to three significant digits.
std::string label_text(const channel_settings &channel, const int32_t *filtered_mv) {
    std::string value = filtered_mv ? value_text(channel, *filtered_mv) : "-";
    char text[32];
    if (value.size() > 9) {
        std::snprintf(text, sizeof text, "%9.3g", engineering_value(channel, *filtered_mv));
    } else {
        std::snprintf(text, sizeof text, "%9s", value.c_str());
    }
    return std::string(" ") + text + " " + fixed_width(channel.unit, 5) + " " +
           fixed_width(channel.name, 12);
}

std::string channel_line(int i, const block_snapshot &s, const view_state &v,
                         const daemon_status *status, uint64_t limit_ms,
                         const watch_layout &layout, const channel_settings &channel) {
    char line[96];
    if (status != nullptr && !channel_active(*status, i)) {
        std::snprintf(line, sizeof line, "%2d  %11s %8s %7s %-5s", i + 1, "-", "-", "-", "");
        std::string text = line + label_text(channel, nullptr);
        return text.substr(0, text.find_last_not_of(' ') + 1) + " inactive";
    }
    std::string age = "?";
    const char *mark = "";
    if (status != nullptr) {
        age = std::to_string(*status->age_ms[static_cast<size_t>(i)]);
        mark = *channel_stale(*status, i, limit_ms) ? "stale" : "";
    }
    std::snprintf(line, sizeof line, "%2d  %11d %8d %7s %-5s", i + 1, s.filtered_mv[i], s.raw_mv[i],
                  age.c_str(), mark);
    std::string text = line + label_text(channel, &s.filtered_mv[i]);
    if (layout.bar_half_cells > 0) {
        text += " [" + render_bar(s.filtered_mv[i], layout.bar_half_cells) + "]";
        if (layout.history_cells > 0) {
            text += "  " + render_sparkline(v.channels[i], v.unicode, layout.history_cells);
        }
    }
    return text;
}

struct frame {
    int others;
    block_snapshot block;
    daemon_phase phase;
    const daemon_status *status;
    std::string note;
};

void draw_screen(const terminal &t, const command_line &options, const frame &f,
                 const view_state &v, int64_t now_ms) {
    const watch_layout layout = watch_layout_for(t.columns);
    const block_snapshot &s = f.block;
    const daemon_status *status = f.status;
    const uint64_t limit_ms = status ? stale_limit_ms(*status, options.stale_ms) : 0;
    // Lines in order, the optional ones dropped first when rows are few.
    struct line {
        std::string text;
        bool optional;
    };
    std::vector<line> lines;
    lines.push_back(
        {fitted(header_line(options.key, f.others, s, v, f.phase, status, now_ms), t.columns),
         false});
    lines.push_back({fitted(f.note, t.columns), true});
    lines.push_back({fitted(column_line(layout), t.columns), false});
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        std::string row = channel_line(i, s, v, status, limit_ms, layout,
                                       options.unit.channels[static_cast<size_t>(i)]);
        // Rows with a bar fit by their layout; the narrowest ones are plain ASCII.
        lines.push_back({layout.bar_half_cells > 0 ? row : fitted(row, t.columns), false});
    }
    lines.push_back({"", true});
    lines.push_back({fitted("q or Ctrl-C: quit", t.columns), true});
    const size_t fixed = 11; // header, column names, eight channels
    size_t optional_room =
        t.rows > static_cast<int>(fixed) ? static_cast<size_t>(t.rows) - fixed : 0;
    std::string out = home;
    int printed = 0;
    for (const auto &l : lines) {
        if (printed >= t.rows) {
            break;
        }
        if (l.optional) {
            if (optional_room == 0) {
                continue;
            }
            --optional_room;
        }
        out += (printed > 0 ? "\n" : "") + l.text + clear_line_end;
        ++printed;
    }
    out += clear_below;
    std::fputs(out.c_str(), stdout);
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

void wait_a_moment(const daemon_follower &f, bool keys) {
    // A stop signal, the keys, and the reply's socket when a request is in
    // flight; a descriptor of -1 is passed over.
    pollfd waiting[3] = {{stop_signal_fd(), POLLIN, 0},
                         {keys ? STDIN_FILENO : -1, POLLIN, 0},
                         {feed_descriptor(f.feed), POLLIN, 0}};
    poll(waiting, 3, watch_poll_ms);
}

int watch_terminal(attached_block &attached, daemon_follower &f,
                   const command_line &options) {
    view_state v;
    v.unicode = utf8_terminal();
    terminal t;
    take_terminal(t);
    int32_t last_count = read_scan_count(*attached.block);
    int64_t last_draw_ms = -1;
    daemon_phase phase = daemon_phase::running;
    while (stop_signal() == 0 && !quit_key_pressed(t)) {
        const int64_t now_ms = monotonic_ms();
        follow_block(attached);
        const block_snapshot s = read_snapshot(*attached.block);
        const bool new_scan = s.scan_count != last_count;
        if (new_scan) {
            last_count = s.scan_count;
            note_scan(v, s, now_ms);
        }
        const daemon_phase was = phase;
        phase = follow_daemon(f, s.running, s.scan_count, now_ms);
        if (phase == daemon_phase::ended) {
            break;
        }
        if (measure_terminal(t)) {
            std::fputs(clear_screen, stdout);
            last_draw_ms = -1;
        }
        // Without new scans the header still has to show the stall.
        if (new_scan || phase != was || last_draw_ms < 0 ||
            now_ms - last_draw_ms >= stalled_ms / 4) {
            const daemon_status *status = usable_status(f, now_ms);
            // Why the state is not known, when it is not.
            const std::string note = status != nullptr ? ""
                                     : !f.note.empty() ? f.note
                                                       : f.feed.last_error;
            draw_screen(t, options, {attach_count(attached) - 1, s, phase, status, note}, v,
                        now_ms);
            last_draw_ms = now_ms;
        }
        wait_a_moment(f, t.keys);
    }
    give_back_terminal(t);
    if (phase == daemon_phase::ended) {
        report(ended_message(f));
    }
    return f.gone ? status_failed : status_ok;
}

// The block as found, then one line per new scan.
int watch_lines(attached_block &attached, daemon_follower &f) {
    bool first = true;
    int32_t last_count = 0;
    while (stop_signal() == 0) {
        follow_block(attached);
        const block_snapshot s = read_snapshot(*attached.block);
        if (first || s.scan_count != last_count) {
            first = false;
            last_count = s.scan_count;
            print_scan_line(s);
            if (std::fflush(stdout) != 0) {
                return status_failed;
            }
        }
        if (follow_daemon(f, s.running, s.scan_count, monotonic_ms()) == daemon_phase::ended) {
            report(ended_message(f));
            return f.gone ? status_failed : status_ok;
        }
        wait_a_moment(f, false);
    }
    return status_ok;
}

} // namespace

int run_watch(const command_line &options) {
    attached_block attached;
    if (!attach_for_command(options, false, attached)) {
        return status_failed;
    }
    if (!catch_stop_signals_or_report()) {
        detach_block(attached);
        return status_failed;
    }
    daemon_follower f;
    std::string error;
    const bool terminal_out = isatty(STDOUT_FILENO) != 0;
    if (!start_following(f, options, error) && !terminal_out) {
        report(error); // the view's header says it on a terminal
    }
    f.last_count = read_scan_count(*attached.block);
    const int status =
        terminal_out ? watch_terminal(attached, f, options) : watch_lines(attached, f);
    stop_following(f);
    detach_block(attached);
    return status;
}
