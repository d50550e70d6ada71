/*
 * Opens and closes a pty master and reads from a descriptor under one deadline for the whole call:
 * each round polls for just the time that is left.
 */
#include "support/pty.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

test_pty open_test_pty() {
    test_pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        return pty;
    }
    pty.slave_path = ptsname(pty.master);
    return pty;
}

void close_test_pty(test_pty &pty) {
    if (pty.master >= 0) {
        close(pty.master);
        // With -1 here a second call does nothing.
        pty.master = -1;
    }
}

std::string read_some(int fd, size_t length, int timeout_ms) {
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (bytes.size() < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char chunk[256];
        // Asks for no more than is missing: of 300 bytes, after 256 the next read asks for 44.
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, length - bytes.size()));
        // End of file or an error ends the loop; the bytes read before it are still returned.
        if (n <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}
