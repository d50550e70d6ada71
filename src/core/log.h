// The daemon's log: one line at a time on standard error.
//
// log_line writes line (a whole line, its line feed included) only when
// standard error takes it at once: it never blocks, so a reader that stops
// reading cannot stop the scans. A line that does not fit is dropped and
// counted; the next line that gets through is preceded by
// "zeltad: N log lines dropped: standard error did not take them\n".
// log_lines_dropped tells how many are waiting to be reported. Nothing else
// is printed, and nothing allocated.
#pragma once

void log_line(const char *line);
unsigned long long log_lines_dropped();
