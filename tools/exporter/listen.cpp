/*
 * Turns the text of --listen into a socket address, opens a listening TCP socket on it and names
 * the address actually bound. parse_listen_address does the checking and any name lookup, and
 * open_listener takes its result. The any flag links the two: it marks a text without a host,
 * which asks for IPv6 and IPv4 on one socket and permits a retry with IPv4 alone.
 */
#include "listen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "client/key_port.h"

namespace {

constexpr int listen_backlog = 64;

// Reads out.port, so the port must be parsed before this is called. Clearing the whole storage
// lets it replace an address of the other family.
void set_any(listen_address &out, int family) {
    std::memset(&out.address, 0, sizeof out.address);
    if (family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(static_cast<uint16_t>(out.port));
        out.length = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&out.address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_ANY);
        in4->sin_port = htons(static_cast<uint16_t>(out.port));
        out.length = sizeof(sockaddr_in);
    }
}

bool resolve_host(const std::string &host, listen_address &out, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(out.port);
    // The port goes in as text so that getaddrinfo fills it into the address it returns. Only the
    // first result is used, even when a name has several.
    const int failure = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (failure != 0 || found == nullptr) {
        error = "cannot resolve " + host + ": " + gai_strerror(failure);
        return false;
    }
    std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
    out.length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

int listen_on(const listen_address &address, int family, std::string &error) {
    // Non-blocking, so that accepting from an event loop cannot stall it.
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot open a TCP socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    const int off = 0;
    // Lets a restarted exporter bind again while old connections on the port are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        // Only ":PORT" asks for both families on one socket.
        const int *v6only = address.any ? &off : &on;
        // Has to be set before bind. It is set either way, so the result does not depend on the
        // system's default.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only, sizeof *v6only);
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address.address), address.length) != 0 ||
        listen(fd, listen_backlog) != 0) {
        error = "cannot listen on " + address.text + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool parse_listen_address(const std::string &text, listen_address &out, std::string &error) {
    listen_address parsed;
    parsed.text = text;
    // The last colon, since an IPv6 host has colons of its own: [::1]:9100 splits into [::1] and
    // 9100.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || !parse_port(std::string_view(text).substr(colon + 1), parsed.port, 0)) {
        error = "--listen must be [ADDR]:PORT with a PORT of 0 to 65535: " + text;
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.empty()) {
        // Port 0 is accepted as well; the system then picks a free one, which listener_name can
        // report.
        parsed.any = true;
        set_any(parsed, AF_INET6);
        out = parsed;
        return true;
    }
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&parsed.address);
        if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) {
            error = "--listen: not an IPv6 address: [" + host + "]";
            return false;
        }
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(parsed.port));
        parsed.length = sizeof(sockaddr_in6);
    } else if (host.find(':') != std::string::npos) {
        // Without brackets the last group could be taken for the port: ::1:9100 would split into
        // ::1 and 9100, though it is also a whole IPv6 address.
        error = "--listen: an IPv6 address goes in brackets, [" + host + "]:PORT";
        return false;
    } else if (!resolve_host(host, parsed, error)) {
        error = "--listen: " + error;
        return false;
    }
    // out is assigned only on success, so a refused text leaves the caller's address as it was.
    out = parsed;
    return true;
}

int open_listener(const listen_address &address, std::string &error) {
    const int family = address.address.ss_family;
    const int fd = listen_on(address, family, error);
    // The retry is limited to a missing address family or address; a port already in use, for
    // instance, is reported at once.
    if (fd >= 0 || !address.any || (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL)) {
        return fd;
    }
    // The copy keeps text and port, so an error still quotes what was asked for.
    listen_address v4 = address; // a host without IPv6
    set_any(v4, AF_INET);
    return listen_on(v4, AF_INET, error);
}

std::string listener_name(int fd) {
    // sockaddr_storage has room for either family; ss_family then tells which one to read.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        return "?";
    }
    char host[INET6_ADDRSTRLEN] = "?";
    if (bound.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&bound);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return std::string("[") + host + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    const auto *in4 = reinterpret_cast<const sockaddr_in *>(&bound);
    inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}
