/*
 * Sends one text request over UDP and collects the datagram that answers it, moving from address
 * to address when one refuses, fails or stays silent. resolve_target turns the host into
 * addresses, start_query opens a socket and sends, and poll_query is then called until it stops
 * returning waiting; ask_daemon runs that sequence with blocking waits in between. All progress
 * lives in query_exchange: the socket, the index of the address being asked and the times on the
 * monotonic clock. The struct has no destructor to close its socket, so a caller that steps
 * through the exchange itself must finish with end_query.
 */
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
    // Without a line feed find gives npos, and substr then keeps the whole text.
    return request.substr(0, request.find('\n'));
}

std::string target_text(const query_target &target) {
    return std::string(target.host) + ":" + std::to_string(target.port);
}

int family_of(const target_address &a) {
    return a.address.ss_family;
}

// In host byte order. Any family other than IPv6 is read through the IPv4 layout.
int port_of(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
}

bool from_target(const query_exchange &q, const sockaddr_storage &sender) {
    // Only the family and port are compared: a host with several addresses
    // may answer from another one than it was asked on.
    const target_address &asked = asked_address(q);
    // The family goes first, so both ports are then read through the same layout.
    return sender.ss_family == asked.address.ss_family &&
           port_of(sender) == port_of(asked.address);
}

// Tries the host as an IPv4 literal, then as an IPv6 one; the result is usable only when numeric
// comes back true. v4 and v6 are two views of the same storage, so only the branch that matched
// sets its family and port. inet_pton fills in the address bytes alone, which leaves the other
// members to this function.
target_address numeric_address(const query_target &target, bool &numeric) {
    target_address a;
    auto &v4 = reinterpret_cast<sockaddr_in &>(a.address);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(a.address);
    // The cast loses nothing because resolve_target has already held the port to 1 to 65535.
    const auto port = htons(static_cast<uint16_t>(target.port));
    numeric = true;
    if (inet_pton(AF_INET, target.host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        a.length = sizeof v4;
    } else if (inet_pton(AF_INET6, target.host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port;
        a.length = sizeof v6;
    } else {
        numeric = false;
    }
    return a;
}

// The request to the address being asked, on its socket; the next resend
// is due query_resend_ms later.
bool send_request(query_exchange &q, std::string &reason) {
    const target_address &a = q.addresses[q.at];
    ssize_t sent = -1;
    // A signal that arrives before anything is sent is no failure, so the send is repeated.
    do {
        sent = sendto(q.fd, q.request.data(), q.request.size(), 0,
                      reinterpret_cast<const sockaddr *>(&a.address), a.length);
    } while (sent < 0 && errno == EINTR);
    // Set before the result is checked, so after a failed resend poll_query also waits a full
    // interval instead of trying again on every call.
    q.resend_ms = monotonic_ms() + query_resend_ms;
    if (sent != static_cast<ssize_t>(q.request.size())) {
        reason = "cannot send to " + address_text(a) + ": " +
                 (sent < 0 ? std::strerror(errno) : "short send");
        return false;
    }
    return true;
}

// A new socket for the address being asked, and the request sent on it;
// false with the reason when either fails.
bool send_to_current(query_exchange &q, std::string &reason) {
    // Closing the old socket drops what is queued on it, so a late reply from the address passed
    // over cannot be read as one from the next.
    end_query(q);
    const target_address &a = q.addresses[q.at];
    // The socket is not connected, so datagrams from any sender can arrive on it; that is why
    // poll_query checks each with from_target.
    q.fd = socket(family_of(a), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (q.fd < 0) {
        reason = std::string("cannot open a UDP socket: ") + std::strerror(errno);
        return false;
    }
    // ICMP errors (port unreachable) then end the wait at once.
    const int on = 1;
    // Linux reports such errors on an unconnected UDP socket only with this option set, and the
    // option differs between the two families.
    if (family_of(a) == AF_INET6) {
        setsockopt(q.fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
        setsockopt(q.fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
    // This address's share of what is left: the rest divided among the
    // addresses left, so that a silent one still leaves time for the next.
    const int64_t now = monotonic_ms();
    // At least 1, since q.at is a valid index here. The cast keeps the division below signed.
    const auto left = static_cast<int64_t>(q.addresses.size() - q.at);
    // With 2000 ms and two addresses the first gets 2000 / 2 = 1000 ms. If it refuses after 10 ms,
    // the second gets 1990 / 1 = 1990 ms; if it stays silent, 1000 ms. Once the final deadline has
    // passed the share is 0, not negative.
    q.deadline_ms = now + std::max<int64_t>(0, q.final_deadline_ms - now) / left;
    if (!send_request(q, reason)) {
        // Leaves fd at -1, so a later poll_query reports failure instead of reading from a socket
        // that sent nothing.
        end_query(q);
        return false;
    }
    return true;
}

// Passes the request on to the next address that takes it, with why the
// one before was passed over; false when none is left.
bool ask_next(query_exchange &q, const std::string &why) {
    std::string reason = why;
    // The index stops at the last address and never runs past it, so asked_address still names the
    // one asked last when this returns false.
    while (q.at + 1 < q.addresses.size()) {
        // reason starts as the caller's and is replaced by each failed send_to_current, so an
        // address is recorded with its own cause.
        q.passed += address_text(q.addresses[q.at]) + ": " + reason + "; ";
        ++q.at;
        if (send_to_current(q, reason)) {
            return true;
        }
    }
    return false;
}

// error, with the addresses passed over before the last one, if any.
std::string with_passed(const query_exchange &q, const std::string &error) {
    // Drops the "; " that ask_next puts after each entry: "[::1]:1050: refused; " is shown as "
    // ([::1]:1050: refused)".
    return q.passed.empty() ? error : error + " (" + q.passed.substr(0, q.passed.size() - 2) + ")";
}

} // namespace

// Deadlines are built on this clock because setting the wall clock does not move it. Part
// milliseconds are cut off: 5 s and 250999999 ns give 5250.
int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Loopback addresses are recognised by their bits; any other is tested by binding a throwaway UDP
// socket to it.
bool is_local_address(const target_address &address) {
    if (family_of(address) == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address.address);
        if ((ntohl(v4.sin_addr.s_addr) >> 24) == 127) {
            return true;
        }
    } else if (family_of(address) == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address.address);
        if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) {
            return true;
        }
    }
    // Only an address of one of this host's interfaces can be bound.
    const int fd = socket(family_of(address), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // An address that cannot be tested counts as not local.
    if (fd < 0) {
        return false;
    }
    // Port 0 lets the kernel pick a free one. With the daemon's own port the bind would fail on
    // the very host where the daemon holds it, and a local address would look remote.
    target_address any_port = address;
    if (family_of(address) == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(any_port.address).sin6_port = 0;
    } else {
        reinterpret_cast<sockaddr_in &>(any_port.address).sin_port = 0;
    }
    const bool local =
        bind(fd, reinterpret_cast<const sockaddr *>(&any_port.address), any_port.length) == 0;
    close(fd);
    return local;
}

bool is_local_address(const target_addresses &addresses) {
    // Without this check an empty list would fall through the loop and count as local.
    if (addresses.empty()) {
        return false;
    }
    for (const target_address &a : addresses) {
        // One remote address decides it, since any address in the list may turn out to be the one
        // that answers.
        if (!is_local_address(a)) {
            return false;
        }
    }
    return true;
}

std::string address_text(const target_address &address) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (family_of(address) == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address.address);
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(address.address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

bool resolve_target(const query_target &target, target_addresses &addresses, std::string &error) {
    addresses.clear();
    // Checked before the port is narrowed to 16 bits, where 66586 would silently become 1050.
    if (target.port < 1 || target.port > 65535) {
        error = "port must be 1 to 65535: " + std::to_string(target.port);
        return false;
    }
    bool numeric = false;
    const target_address given = numeric_address(target, numeric);
    if (numeric) {
        addresses.push_back(given);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list an address once per type, and each duplicate
    // would take a share of the time-out.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string port = std::to_string(target.port);
    addrinfo *found = nullptr;
    const int failure = getaddrinfo(target.host, port.c_str(), &hints, &found);
    if (failure != 0) {
        error = std::string("cannot resolve ") + target.host + ": " + gai_strerror(failure);
        return false;
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            a->ai_addrlen <= sizeof(sockaddr_storage)) {
            target_address one;
            // Copied, because the list is freed below while the addresses live on with the caller.
            std::memcpy(&one.address, a->ai_addr, a->ai_addrlen);
            one.length = a->ai_addrlen;
            addresses.push_back(one);
        }
    }
    freeaddrinfo(found);
    if (addresses.empty()) {
        error = std::string("cannot resolve ") + target.host + ": no IPv4 or IPv6 address";
        return false;
    }
    return true;
}

// The reference points into q.addresses, so it holds only until that list changes, as in the next
// start_query. The static fallback serves an exchange that has no addresses.
const target_address &asked_address(const query_exchange &q) {
    static const target_address none{};
    return q.at < q.addresses.size() ? q.addresses[q.at] : none;
}

bool start_query(query_exchange &q, const query_target &target, const target_addresses &addresses,
                 const std::string &request, std::string &error) {
    // Lets a caller reuse an exchange that is still open without leaking its socket.
    end_query(q);
    q.addresses = addresses;
    q.at = 0;
    q.passed.clear();
    q.request = request;
    q.timeout_ms = target.timeout_ms;
    q.what = "\"" + shown(request) + "\" from " + target_text(target);
    // Fixed once for all addresses; send_to_current divides what is left of it and never extends
    // it.
    q.final_deadline_ms = monotonic_ms() + target.timeout_ms;
    if (q.addresses.empty()) {
        error = "cannot send \"" + shown(request) + "\" to " + target_text(target) +
                ": no address";
        return false;
    }
    std::string reason;
    // When the first address cannot be sent to, ask_next notes its reason and tries the others
    // before the start counts as failed.
    if (!send_to_current(q, reason) && !ask_next(q, reason)) {
        error = with_passed(q, "cannot send \"" + shown(request) + "\" to " +
                                   target_text(target) + ": " + reason);
        return false;
    }
    return true;
}

// Reads until the target's reply turns up or the socket is empty, and only then looks at the
// deadline and the resend time. A reply that is already queued is therefore taken even when the
// deadline has just passed.
query_result poll_query(query_exchange &q, std::string &reply, std::string &error) {
    if (q.fd < 0) {
        error = "no request in flight";
        return query_result::failed;
    }
    for (;;) {
        // Restored on each pass, because the pass before shrank or cleared the buffer.
        reply.resize(max_datagram_bytes);
        sockaddr_storage sender{};
        socklen_t length = sizeof sender;
        const ssize_t received = recvfrom(q.fd, reply.data(), reply.size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr *>(&sender), &length);
        // Zero is a received datagram too: an empty one from the target is answered, with an empty
        // reply.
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
            // On success q.fd is a new socket with the request already sent, so the loop goes on
            // reading there.
            if (ask_next(q, "refused")) {
                continue;
            }
            error = with_passed(q, "no reply to " + q.what +
                                       ": nothing listens on that port (is zeltad running "
                                       "there, with that port?)");
            return query_result::failed;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Copied first, because the calls inside ask_next can change errno.
            const std::string reason = std::strerror(errno);
            if (ask_next(q, reason)) {
                continue;
            }
            error = with_passed(q, "no reply to " + q.what + ": " + reason);
            return query_result::failed;
        }
        break;
    }
    const int64_t now_ms = monotonic_ms();
    // Tested before the resend, so an address whose time is up gets no further copy of the
    // request.
    if (now_ms >= q.deadline_ms) {
        if (ask_next(q, "no reply")) {
            return query_result::waiting;
        }
        error = with_passed(q, "no reply to " + q.what + " within " +
                                   std::to_string(q.timeout_ms) +
                                   " ms (is zeltad running there, with that port and an active "
                                   "channel?)");
        return query_result::failed;
    }
    std::string ignored; // a resend that fails is retried at the next one
    if (now_ms >= q.resend_ms) {
        send_request(q, ignored);
    }
    return query_result::waiting;
}

// With the deadline 1000 ms away and a resend due in 250 ms, the caller wakes for the resend; near
// the end the deadline comes first.
int64_t next_query_event_ms(const query_exchange &q) {
    return std::min(q.deadline_ms, q.resend_ms);
}

void end_query(query_exchange &q) {
    if (q.fd >= 0) {
        close(q.fd);
        // Makes a second call harmless: the number may by then belong to another open file.
        q.fd = -1;
    }
}

bool ask_daemon(const query_target &target, const std::string &request, std::string &reply,
                std::string &error) {
    target_addresses addresses;
    if (!resolve_target(target, addresses, error)) {
        return false;
    }
    query_exchange q;
    if (!start_query(q, target, addresses, request, error)) {
        return false;
    }
    query_result result = query_result::waiting;
    while ((result = poll_query(q, reply, error)) == query_result::waiting) {
        // Worked out anew each round, since poll_query may have moved the resend time or gone on
        // to another address with its own deadline.
        const int64_t left = next_query_event_ms(q) - monotonic_ms();
        // Built inside the loop because q.fd may have been replaced.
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
    // At the end of the text at becomes its size, which parse_param_reply takes as nothing left.
    // In "3,x" the first call returns "3" and leaves at on 2, the second returns "x" and leaves it
    // on 3.
    at = comma == std::string::npos ? text.size() : comma + 1;
    const size_t first = field.find_first_not_of(" \n");
    const size_t last = field.find_last_not_of(" \n");
    return first == std::string::npos ? std::string() : field.substr(first, last - first + 1);
}

bool unquote(std::string &field) {
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') {
        return false;
    }
    field = field.substr(1, field.size() - 2);
    return true;
}

} // namespace

// Needs seven fields, the second and third in quotes, and writes out only when every check has
// passed. The low and high ends stay text, as received.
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
    // Text left after the seventh field means there were too many. A line feed at the end does no
    // harm, as next_field trims it from the last field.
    if (at < reply.size() || !unquote(fields[1]) || !unquote(fields[2])) {
        return false;
    }
    char *end = nullptr;
    const long position = std::strtol(fields[0].c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves end on the x. An empty
    // field leaves it on the terminator and needs its own test.
    if (fields[0].empty() || *end != 0 || position < 1) {
        return false;
    }
    // Fields 3 and 4 are counted but not kept.
    out = {static_cast<int>(position), fields[1], fields[2], fields[5], fields[6]};
    return true;
}
