// zeltactl watch: a live view of the block, redrawn on every new scan. On a
// terminal it takes the screen (alternate screen, hidden cursor, keys read
// without echo), fits its width and height (again on every SIGWINCH), and
// gives it back on q, Ctrl-C, a termination signal or the end of zeltad;
// otherwise it writes one line per scan. The loop is here; the terminal's
// control is in terminal.h, what a redraw shows in watch_frame.h.
#include <cstdio>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "client/block.h"
#include "client/stale.h"
#include "client/stop_signals.h"
#include "commands.h"
#include "follow.h"
#include "terminal.h"
#include "view.h"
#include "watch_frame.h"

namespace {

constexpr int watch_poll_ms = 20; // scan_count is looked at this often

void wait_a_moment(const daemon_follower &f, bool keys) {
    // A stop signal, the keys, and the reply's socket when a request is in
    // flight; a descriptor of -1 is passed over.
    pollfd waiting[3] = {{stop_signal_fd(), POLLIN, 0},
                         {keys ? STDIN_FILENO : -1, POLLIN, 0},
                         {feed_descriptor(f.feed), POLLIN, 0}};
    poll(waiting, 3, watch_poll_ms);
}

int watch_terminal(attached_block &attached, daemon_follower &f, const command_line &options) {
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
int watch_lines(attached_block &attached, daemon_follower &f, const unit_settings &unit) {
    bool first = true;
    int32_t last_count = 0;
    while (stop_signal() == 0) {
        follow_block(attached);
        const block_snapshot s = read_snapshot(*attached.block);
        if (first || s.scan_count != last_count) {
            first = false;
            last_count = s.scan_count;
            print_scan_line(s, unit);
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
    if (!attach_to_follow(options, attached)) {
        return status_failed;
    }
    daemon_follower f;
    std::string error;
    const bool terminal_out = isatty(STDOUT_FILENO) != 0;
    if (!start_following(f, options, error) && !terminal_out) {
        report(error); // the view's header says it on a terminal
    }
    f.last_count = read_scan_count(*attached.block);
    const int status = terminal_out ? watch_terminal(attached, f, options)
                                    : watch_lines(attached, f, options.unit);
    stop_following(f);
    detach_block(attached);
    return status;
}
