#include "unprivileged.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr uid_t nobody = 65534;
}

std::string in_unprivileged_child(const std::function<std::string()> &body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        if (getuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) {
            _exit(1);
        }
        const std::string text = body();
        const ssize_t written = write(pipe_fds[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string text;
    char chunk[512];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    return text;
}
