#include "core/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/globals.h"
#include "core/log.h"

namespace {
constexpr int subject_size = device_path_size + 32; // a device path, or a few words and a number
constexpr int reason_size = 128;                     // a strerror text, or a few words
} // namespace

void exit_with_reason(int status, const char *reason, const char *subject_format, ...) {
    std::fflush(stdout); // the step's own message first, where both streams meet
    char subject[subject_size];
    va_list arguments;
    va_start(arguments, subject_format);
    std::vsnprintf(subject, sizeof subject, subject_format, arguments);
    va_end(arguments);
    char line[subject_size + reason_size];
    std::snprintf(line, sizeof line, "zeltad: %s: %s\n", subject, reason);
    log_line(line);
    std::exit(status);
}
