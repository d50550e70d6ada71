// The terminal that zeltactl watch takes: the alternate screen with the
// cursor hidden, keys read at once and without echo, and its size.
//
// take_terminal switches to the alternate screen and, when standard input is
// a terminal, sets it to unbuffered silent input with Ctrl-Z disabled (a
// stopped view would leave the screen taken); it catches SIGWINCH.
// give_back_terminal restores both, and is safe to call twice.
// measure_terminal reads the size after a SIGWINCH (and the first time) and
// says whether it did; quit_key_pressed reads the keys waiting and tells
// whether q was among them, without blocking. utf8_terminal tells whether
// the locale's character set is UTF-8. Nothing here allocates.
#pragma once

#include <termios.h>

constexpr int default_columns = 80; // when the terminal does not say
constexpr int default_rows = 24;

// Terminal control sequences (ECMA-48).
constexpr const char cursor_home[] = "\033[H";
constexpr const char clear_screen[] = "\033[2J";
constexpr const char clear_line_end[] = "\033[K";
constexpr const char clear_below[] = "\033[J";

struct terminal {
    bool taken = false;
    bool keys = false; // stdin is a terminal set to unbuffered, silent input
    termios saved{};
    int columns = default_columns;
    int rows = default_rows;
};

void take_terminal(terminal &t);
void give_back_terminal(terminal &t);
bool measure_terminal(terminal &t);
bool quit_key_pressed(const terminal &t);
bool utf8_terminal();
