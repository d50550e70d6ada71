#include "key_holder.h"

#include <csignal>
#include <cstddef>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t start_key_holder(key_t key, int *release_fd, uid_t as_user) {
    int ready[2];
    int release[2] = {-1, -1};
    if (pipe(ready) != 0 || (release_fd != nullptr && pipe(release) != 0)) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // it dies with the test
        close(ready[0]);
        if (release[1] >= 0) {
            close(release[1]);
        }
        if (as_user != 0 && (setgid(as_user) != 0 || setuid(as_user) != 0)) {
            _exit(1);
        }
        if (bind_key_lock(key) < 0) {
            _exit(1);
        }
        if (write(ready[1], "r", 1) != 1) {
            _exit(1);
        }
        if (release[0] >= 0) {
            char c;
            while (read(release[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    if (release_fd != nullptr) {
        close(release[0]);
        *release_fd = release[1];
    }
    char c = 0;
    const bool bound = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!bound) {
        pid_t failed = pid;
        end_child(failed);
        return -1;
    }
    return pid;
}

int bind_key_lock(key_t key) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace, no file.
    const char prefix[] = "zeltad/key/";
    size_t length = 1;
    for (size_t i = 0; prefix[i] != 0; ++i) {
        address.sun_path[length++] = prefix[i];
    }
    char digits[16];
    int count = 0;
    auto rest = static_cast<unsigned>(key);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    while (count > 0) {
        address.sun_path[length++] = digits[--count];
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); // as zeltad: names are per type
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

void end_child(pid_t &pid) {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}
