#include "core/startup.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>

namespace {

constexpr int standard_descriptors = 3; // stdin, stdout, stderr

bool is_closed(int fd) {
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// open gives the lowest free descriptor: with the lower ones already held,
// that is the closed one.
void hold_lowest_slot() {
    if (open("/dev/null", O_RDWR) < 0) {
        open("/", O_RDONLY | O_DIRECTORY);
    }
}

} // namespace

void claim_standard_descriptors() {
    for (int fd = 0; fd < standard_descriptors; ++fd) {
        if (is_closed(fd)) {
            hold_lowest_slot();
        }
    }
}

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}
