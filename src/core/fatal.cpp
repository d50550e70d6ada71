#include "core/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/globals.h"

namespace {
constexpr int subject_size = device_path_size + 32; // a device path, or a few words and a number
} // namespace

void exit_with_reason(int status, const char *reason, const char *subject_format, ...) {
    std::fflush(stdout); // the step's own message first, where both streams meet
    char subject[subject_size];
    va_list arguments;
    va_start(arguments, subject_format);
    std::vsnprintf(subject, sizeof subject, subject_format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "zeltad: %s: %s\n", subject, reason);
    std::exit(status);
}
