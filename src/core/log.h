// The daemon's log: one line at a time on standard error.
//
// log_line writes line (a whole line, its line feed included) and returns;
// it prints nothing else and allocates nothing.
#pragma once

void log_line(const char *line);
