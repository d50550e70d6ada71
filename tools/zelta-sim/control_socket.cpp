/*
 * Runs a line-based command server on a Unix socket without ever waiting on a client. Each round,
 * the caller collects descriptors with control_poll_fds, polls them, and passes the results to
 * service_control, which gathers bytes per client and cuts them into lines. The caller answers
 * these through the descriptor in each line and then calls drop_gone_clients. That order matters:
 * a descriptor closed before its answers are sent could be given to a new client, which would then
 * get them.
 */
#include "control_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int listen_backlog = 8;
constexpr std::size_t read_chunk = 512;

std::string system_error(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

bool make_address(const std::string &path, sockaddr_un &address, std::string &error) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the closing NUL, so a path as long as the array is already refused;
    // the copy below takes size + 1 bytes.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "control socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file nobody listens on is left over from a simulator that died.
bool remove_stale_socket(const sockaddr_un &address, std::string &error) {
    struct stat info {};
    // lstat looks at the path itself, so a symlink counts as a file that is not a socket, even if
    // it points to one. A failed call is taken as no file in the way.
    if (lstat(address.sun_path, &info) != 0) {
        return true;
    }
    if (!S_ISSOCK(info.st_mode)) {
        error = std::string(address.sun_path) + " exists and is not a socket";
        return false;
    }
    // A connection that succeeds proves that somebody listens; in that case the file must stay, or
    // the other process could no longer be reached by this path.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live =
        connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(probe);
    if (live) {
        error = std::string(address.sun_path) + " is in use by another process";
        return false;
    }
    unlink(address.sun_path);
    return true;
}

void accept_clients(control_server &server) {
    for (;;) {
        // The listening socket is non-blocking, so the loop takes all waiting connections and ends
        // when accept4 has no more to give.
        const int fd = accept4(server.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        server.clients.push_back(control_client{fd, {}, false});
    }
}

void take_lines(control_client &client, std::vector<control_line> &lines) {
    // One read may bring several lines or a part of one. "status\nheal" yields "status" and leaves
    // "heal" pending until the rest comes.
    for (auto end = client.pending.find('\n'); end != std::string::npos;
         end = client.pending.find('\n')) {
        control_line line{client.fd, client.pending.substr(0, end), end > control_line_limit};
        if (line.too_long) {
            line.text.clear();
        }
        lines.push_back(std::move(line));
        client.pending.erase(0, end + 1);
    }
    if (client.pending.size() > control_line_limit) {
        lines.push_back(control_line{client.fd, {}, true});
        client.pending.clear();
    }
}

// False when the client has gone.
bool read_client(control_client &client, std::vector<control_line> &lines) {
    char chunk[read_chunk];
    for (;;) {
        const ssize_t n = read(client.fd, chunk, sizeof chunk);
        if (n > 0) {
            client.pending.append(chunk, static_cast<std::size_t>(n));
            take_lines(client, lines);
            continue;
        }
        // A result of 0 means the peer closed its end. EAGAIN means all input is read, and after
        // EINTR the next poll reports what is left, so both keep the client.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

short events_of(const std::vector<pollfd> &fds, int fd) {
    for (const auto &entry : fds) {
        if (entry.fd == fd) {
            return entry.revents;
        }
    }
    // A descriptor that was not polled, such as a client accepted after the list was made, has no
    // events.
    return 0;
}

} // namespace

bool open_control(control_server &server, const std::string &path, std::string &error) {
    sockaddr_un address;
    if (!make_address(path, address, error) || !remove_stale_socket(address, error)) {
        return false;
    }
    server.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // If bind fails, server.path is still empty, so close_control closes the socket but does not
    // unlink a file that this server did not make.
    if (server.listen_fd < 0 ||
        bind(server.listen_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = system_error(path);
        close_control(server);
        return false;
    }
    server.path = path; // from here on the socket file is ours to remove
    if (listen(server.listen_fd, listen_backlog) != 0) {
        error = system_error(path);
        close_control(server);
        return false;
    }
    return true;
}

void close_control(control_server &server) {
    for (const auto &client : server.clients) {
        close(client.fd);
    }
    if (server.listen_fd >= 0) {
        close(server.listen_fd);
    }
    if (!server.path.empty()) {
        unlink(server.path.c_str());
    }
    // The reset empties path and sets listen_fd to -1, so a second call does nothing and
    // open_control can start afresh.
    server = control_server{};
}

void control_poll_fds(const control_server &server, std::vector<pollfd> &fds) {
    if (server.listen_fd < 0) {
        return;
    }
    fds.push_back(pollfd{server.listen_fd, POLLIN, 0});
    for (const auto &client : server.clients) {
        fds.push_back(pollfd{client.fd, POLLIN, 0});
    }
}

std::vector<control_line> service_control(control_server &server, const std::vector<pollfd> &fds) {
    std::vector<control_line> lines;
    if (server.listen_fd < 0) {
        return lines;
    }
    for (auto &client : server.clients) {
        // Any event counts, not just POLLIN, because poll reports hang-ups and errors without
        // being asked; the read then finds out whether the client is gone.
        if (events_of(fds, client.fd) != 0 && !read_client(client, lines)) {
            client.gone = true;
        }
    }
    if ((events_of(fds, server.listen_fd) & POLLIN) != 0) {
        accept_clients(server);
    }
    return lines;
}

void drop_gone_clients(control_server &server) {
    for (const auto &client : server.clients) {
        if (client.gone) {
            close(client.fd);
        }
    }
    // The descriptors are closed first, since erasing a control_client does not close its fd.
    std::erase_if(server.clients, [](const control_client &c) { return c.gone; });
}

void send_answer(int client_fd, const std::string &answer) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the simulator. The client socket is non-blocking, so a full buffer cannot stall it
    // either.
    const ssize_t sent = send(client_fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    (void)sent; // a client that stopped reading loses its answers
}
