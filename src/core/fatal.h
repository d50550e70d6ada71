// The one way zeltad ends when start-up fails.
//
// exit_with_reason is called once the step's own message is on standard
// output. It flushes standard output, writes one line on standard error,
// "zeltad: <subject>: <reason>\n" with the subject formatted printf-style
// (a path, "UDP port 1050", "shared block 1098"), and ends the process with
// status. reason is a short text such as strerror gives.
#pragma once

[[noreturn]] void exit_with_reason(int status, const char *reason, const char *subject_format, ...)
    __attribute__((format(printf, 3, 4)));
