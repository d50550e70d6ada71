// One zeltad per key: two on one block would interleave two units' readings
// in it, and one 0 in running would stop both. The token is a name in the
// abstract Unix socket namespace, which the kernel frees when its holder
// ends, even by SIGKILL: nothing is left behind to clean up or go stale.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/fatal.h"
#include "core/globals.h"
#include "shared/shared_memory.h"

namespace {

constexpr int key_taken_status = 1; // as for a block that cannot be had
constexpr const char key_lock_format[] = "zeltad/key/%d";

} // namespace

int bind_key_lock(int block_key) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The abstract namespace: a leading zero byte, then the name without a terminator.
    char *name = address.sun_path + 1;
    const int length = std::snprintf(name, sizeof address.sun_path - 1, key_lock_format, block_key);
    const auto address_size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
    // A stream socket that never listens: nobody can connect to it or send it anything.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), address_size) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void claim_block_key() {
    if (bind_key_lock(key) >= 0) {
        return; // held until the process ends
    }
    const int error = errno;
    std::printf("zeltad: Unable to allocate shared memory\n");
    const char *reason = error == EADDRINUSE ? "held by another zeltad" : std::strerror(error);
    exit_with_reason(key_taken_status, reason, block_subject, key);
}
