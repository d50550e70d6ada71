#include "core/log.h"

#include <cstdio>

void log_line(const char *line) {
    std::fputs(line, stderr);
}
