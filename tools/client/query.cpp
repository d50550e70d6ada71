#include "client/query.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The request without its line feed, for messages.
std::string shown(const std::string &request) {
    return request.substr(0, request.find('\n'));
}

std::string target_text(const query_target &target) {
    return std::string(target.host) + ":" + std::to_string(target.port);
}

bool from_target(const query_exchange &q, const sockaddr_in &sender) {
    // Only the port is compared: a host with several addresses may answer
    // from another one than it was asked on.
    return sender.sin_family == AF_INET && sender.sin_port == q.address.sin_port;
}

bool send_request(query_exchange &q, std::string &error) {
    ssize_t sent = -1;
    do {
        sent = sendto(q.fd, q.request.data(), q.request.size(), 0,
                      reinterpret_cast<const sockaddr *>(&q.address), sizeof q.address);
    } while (sent < 0 && errno == EINTR);
    q.resend_ms = monotonic_ms() + query_resend_ms;
    if (sent != static_cast<ssize_t>(q.request.size())) {
        error = sent < 0 ? std::strerror(errno) : "short send";
        return false;
    }
    return true;
}

} // namespace

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool is_local_address(const sockaddr_in &address) {
    if ((ntohl(address.sin_addr.s_addr) >> 24) == 127) {
        return true;
    }
    // Only an address of one of this host's interfaces can be bound.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in any_port = address;
    any_port.sin_port = 0;
    const bool local =
        bind(fd, reinterpret_cast<const sockaddr *>(&any_port), sizeof any_port) == 0;
    close(fd);
    return local;
}

std::string address_text(const sockaddr_in &address) {
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

bool resolve_target(const query_target &target, sockaddr_in &address, std::string &error) {
    if (target.port < 1 || target.port > 65535) {
        error = "port must be 1 to 65535: " + std::to_string(target.port);
        return false;
    }
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(target.port));
    if (inet_pton(AF_INET, target.host, &address.sin_addr) == 1) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET; // zeltad listens on IPv4 only
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const int failure = getaddrinfo(target.host, nullptr, &hints, &found);
    if (failure != 0 || found == nullptr) {
        error = std::string("cannot resolve ") + target.host + ": " +
                (failure != 0 ? gai_strerror(failure) : "no IPv4 address");
        return false;
    }
    address.sin_addr = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

bool start_query(query_exchange &q, const query_target &target, const sockaddr_in &address,
                 const std::string &request, std::string &error) {
    end_query(q);
    q.address = address;
    q.timeout_ms = target.timeout_ms;
    q.what = "\"" + shown(request) + "\" from " + target_text(target);
    q.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (q.fd < 0) {
        error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
        return false;
    }
    // ICMP errors (port unreachable) then end the wait at once.
    const int on = 1;
    setsockopt(q.fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    q.deadline_ms = monotonic_ms() + target.timeout_ms;
    q.request = request;
    if (!send_request(q, error)) {
        error = "cannot send \"" + shown(request) + "\" to " + target_text(target) + ": " + error;
        end_query(q);
        return false;
    }
    return true;
}

query_result poll_query(query_exchange &q, std::string &reply, std::string &error) {
    if (q.fd < 0) {
        error = "no request in flight";
        return query_result::failed;
    }
    for (;;) {
        reply.resize(max_datagram_bytes);
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t received = recvfrom(q.fd, reply.data(), reply.size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr *>(&sender), &length);
        if (received >= 0) {
            reply.resize(static_cast<size_t>(received));
            if (from_target(q, sender)) {
                return query_result::answered;
            }
            if (monotonic_ms() >= q.deadline_ms) {
                break; // strays must not hold the wait open
            }
            continue; // a stray datagram from some other sender
        }
        reply.clear();
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECONNREFUSED) {
            error = "no reply to " + q.what +
                    ": nothing listens on that port (is zeltad running there, with that port?)";
            return query_result::failed;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = "no reply to " + q.what + ": " + std::strerror(errno);
            return query_result::failed;
        }
        break;
    }
    const int64_t now_ms = monotonic_ms();
    if (now_ms >= q.deadline_ms) {
        error = "no reply to " + q.what + " within " + std::to_string(q.timeout_ms) +
                " ms (is zeltad running there, with that port and an active channel?)";
        return query_result::failed;
    }
    std::string ignored; // a resend that fails is retried at the next one
    if (now_ms >= q.resend_ms) {
        send_request(q, ignored);
    }
    return query_result::waiting;
}

int64_t next_query_event_ms(const query_exchange &q) {
    return std::min(q.deadline_ms, q.resend_ms);
}

void end_query(query_exchange &q) {
    if (q.fd >= 0) {
        close(q.fd);
        q.fd = -1;
    }
}

bool ask_daemon(const query_target &target, const std::string &request, std::string &reply,
                std::string &error) {
    sockaddr_in address{};
    if (!resolve_target(target, address, error)) {
        return false;
    }
    query_exchange q;
    if (!start_query(q, target, address, request, error)) {
        return false;
    }
    query_result result = query_result::waiting;
    while ((result = poll_query(q, reply, error)) == query_result::waiting) {
        const int64_t left = next_query_event_ms(q) - monotonic_ms();
        pollfd waiting{q.fd, POLLIN, 0};
        // A signal only shortens one wait; the deadline stays.
        poll(&waiting, 1, left > 0 ? static_cast<int>(left) : 0);
    }
    end_query(q);
    return result == query_result::answered;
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
