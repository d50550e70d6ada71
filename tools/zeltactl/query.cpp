#include "query.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool resolve(const query_target &target, sockaddr_in &address) {
    addrinfo hints{};
    hints.ai_family = AF_INET; // zeltad listens on IPv4 only
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const int error = getaddrinfo(target.host, nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        std::fprintf(stderr, "zeltactl: cannot resolve %s: %s\n", target.host, gai_strerror(error));
        return false;
    }
    std::memcpy(&address, found->ai_addr, sizeof address);
    address.sin_port = htons(static_cast<uint16_t>(target.port));
    freeaddrinfo(found);
    return true;
}

// The request without its line feed, for messages.
std::string shown(const std::string &request) {
    return request.substr(0, request.find('\n'));
}

// Waits for one datagram until the deadline; false when none came.
bool receive_reply(int fd, const query_target &target, std::string &reply) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(target.timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        pollfd waiting{fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[max_reply_size];
        const ssize_t length = recv(fd, buffer, sizeof buffer - 1, 0);
        if (length >= 0) {
            reply.assign(buffer, static_cast<size_t>(length));
            return true;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

} // namespace

bool ask_daemon(const query_target &target, const std::string &request, std::string &reply) {
    sockaddr_in address{};
    if (!resolve(target, address)) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "zeltactl: cannot open a UDP socket: %s\n", std::strerror(errno));
        return false;
    }
    bool answered = false;
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&address),
               sizeof address) != static_cast<ssize_t>(request.size())) {
        std::fprintf(stderr, "zeltactl: cannot send \"%s\" to %s:%d: %s\n", shown(request).c_str(),
                     target.host, target.port, std::strerror(errno));
    } else {
        answered = receive_reply(fd, target, reply);
        if (!answered) {
            std::fprintf(stderr,
                         "zeltactl: no reply to \"%s\" from %s:%d within %d ms "
                         "(is zeltad running there, with that port and an active channel?)\n",
                         shown(request).c_str(), target.host, target.port, target.timeout_ms);
        }
    }
    close(fd);
    return answered;
}

namespace {

// Takes the text up to the next comma (or the end) and moves past the comma.
std::string next_field(const std::string &text, size_t &at) {
    const size_t comma = text.find(',', at);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    std::string field = text.substr(at, end - at);
    at = comma == std::string::npos ? text.size() : comma + 1;
    const size_t first = field.find_first_not_of(" \n");
    const size_t last = field.find_last_not_of(" \n");
    return first == std::string::npos ? std::string() : field.substr(first, last - first + 1);
}

bool unquote(std::string &field) {
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') {
        return false;
    }
    field = field.substr(1, field.size() - 2);
    return true;
}

} // namespace

bool parse_param_reply(const std::string &reply, channel_description &out) {
    constexpr int field_count = 7;
    std::string fields[field_count];
    size_t at = 0;
    for (auto &field : fields) {
        if (at >= reply.size()) {
            return false;
        }
        field = next_field(reply, at);
    }
    if (at < reply.size() || !unquote(fields[1]) || !unquote(fields[2])) {
        return false;
    }
    char *end = nullptr;
    const long position = std::strtol(fields[0].c_str(), &end, 10);
    if (fields[0].empty() || *end != 0 || position < 1) {
        return false;
    }
    out = {static_cast<int>(position), fields[1], fields[2], fields[5], fields[6]};
    return true;
}
