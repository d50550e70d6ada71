/*
 * Binds a datagram socket in the constructor and empties it into received_ whenever messages() is
 * called, so the list grows over the object's whole life. A failed bind throws nothing; it shows
 * only in bound().
 */
#include "support/notify_listener.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/process.h"

notify_listener::notify_listener(bool abstract) : abstract_(abstract) {
    static std::atomic<int> counter{0};
    // The pid keeps parallel test processes apart, and the counter separates the listeners within
    // one.
    const std::string name = "notify-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    path_ = abstract ? "@zelta-test-" + name : temp_dir() + "/" + name;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    socklen_t length = sizeof address;
    if (abstract) {
        address.sun_path[0] = 0; // the name is the bytes after the NUL, no terminator
        // path_.size() counts the '@' whose place the NUL took. Passing the full size would make
        // the trailing zero bytes part of the name.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    }
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0;
}

notify_listener::~notify_listener() {
    if (fd_ >= 0) {
        close(fd_);
    }
    // An abstract name disappears with its socket; a file has to be unlinked.
    if (!abstract_) {
        unlink(path_.c_str());
    }
}

const std::vector<std::string> &notify_listener::messages() {
    char buffer[4096];
    ssize_t n = 0;
    // The socket does not block, so recv fails once the queue is empty and ends the loop.
    while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) {
        received_.emplace_back(buffer, static_cast<size_t>(n));
    }
    return received_;
}

int notify_listener::count_starting(const std::string &prefix) {
    int found = 0;
    for (const std::string &m : messages()) {
        found += m.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return found;
}
