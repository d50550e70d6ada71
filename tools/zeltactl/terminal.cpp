/*
 * Switches standard input and the screen over for a live view, and back again. The caller's
 * terminal object carries the saved settings and the flags that tell give_back_terminal what there
 * is to undo. A change of window size travels through one file-wide flag: the signal handler only
 * sets it, and measure_terminal clears it when next called.
 */
#include "terminal.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The xterm private modes.
constexpr const char enter_screen[] = "\033[?1049h\033[?25l"; // alternate screen, hide cursor
constexpr const char leave_screen[] = "\033[?25h\033[?1049l"; // show cursor, main screen

volatile sig_atomic_t resized = 1; // the first draw measures the terminal too

void note_resize(int) {
    resized = 1;
}

} // namespace

void take_terminal(terminal &t) {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &t.saved) == 0) {
        termios raw = t.saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // With both at zero, read returns at once, with 0 bytes when no key waits;
        // quit_key_pressed relies on this.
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
    // Cleared before the size is read: a signal that comes in between sets it again, and the next
    // call measures once more.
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
    // A program starts in the "C" locale, so CODESET follows the user's environment only after
    // this call.
    std::setlocale(LC_CTYPE, "");
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}
