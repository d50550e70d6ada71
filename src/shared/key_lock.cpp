// One zeltad per key: two on one block would interleave two units' readings
// in it, and one 0 in running would stop both. The lock is an flock on a file
// named after the key in a runtime directory that only zeltad's user can
// write, so no other user can take the key first. The kernel drops the lock
// when its holder ends, even by SIGKILL; the file stays and is taken again
// by the next zeltad (it is never removed, so that two never lock two files).
// The abstract Unix socket name "zeltad/key/<KEY>" is bound as well, as the
// lock itself where there is no such directory and, where there is, only so
// that clients find the holder (then a name taken by someone else is no bar).
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/fatal.h"
#include "core/globals.h"
#include "shared/shared_memory.h"

namespace {

constexpr int key_taken_status = 1; // as for a block that cannot be had
constexpr const char key_lock_format[] = "zeltad/key/%d";
constexpr const char system_runtime_dir[] = "/run/zeltad";
constexpr const char user_runtime_subdir[] = "/zeltad";
constexpr mode_t user_runtime_mode = 0700;
constexpr mode_t lock_file_mode = 0600;
constexpr size_t path_size = 4096;

bool only_mine_to_write(const char *dir) {
    struct stat st{};
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           access(dir, W_OK | X_OK) == 0;
}

bool copy_path(char *out, const char *first, size_t first_length, const char *second) {
    const int n = std::snprintf(out, path_size, "%.*s%s", static_cast<int>(first_length), first,
                                second);
    return n > 0 && static_cast<size_t>(n) < path_size;
}

} // namespace

bool find_runtime_dir(char *out) {
    if (const char *given = std::getenv("RUNTIME_DIRECTORY"); given != nullptr && *given != 0) {
        // systemd separates several directories with ':'; zeltad's own is the first.
        return copy_path(out, given, std::strcspn(given, ":"), "");
    }
    if (only_mine_to_write(system_runtime_dir)) {
        return copy_path(out, system_runtime_dir, std::strlen(system_runtime_dir), "");
    }
    const char *user = std::getenv("XDG_RUNTIME_DIR");
    if (user == nullptr || *user != '/' || !copy_path(out, user, std::strlen(user), user_runtime_subdir)) {
        return false;
    }
    if (mkdir(out, user_runtime_mode) != 0 && errno != EEXIST) {
        return false;
    }
    return only_mine_to_write(out);
}

int lock_key_file(const char *dir, int block_key) {
    char path[path_size];
    const int n = std::snprintf(path, sizeof path, "%s/%d", dir, block_key);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, lock_file_mode);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EADDRINUSE : errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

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
    char dir[path_size];
    int error = 0;
    if (find_runtime_dir(dir)) {
        if (lock_key_file(dir, key) >= 0) {
            bind_key_lock(key); // held until the process ends, when it could be had
            return;
        }
        error = errno;
    } else if (bind_key_lock(key) >= 0) {
        return; // held until the process ends
    } else {
        error = errno;
    }
    std::printf("zeltad: Unable to allocate shared memory\n");
    const char *reason = error == EADDRINUSE ? "held by another zeltad" : std::strerror(error);
    exit_with_reason(key_taken_status, reason, block_subject, key);
}
