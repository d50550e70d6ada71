// Query server: one non-blocking UDP socket, served one datagram at a time
// from inside the device transaction's wait.
#include "server/server.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/fatal.h"
#include "core/globals.h"

namespace {

constexpr int socket_failed_status = 4; // exit status when no query socket can be had
constexpr int port_mask = 0xFFFF;       // a UDP port is 16 bits; higher bits of port are dropped

// Requests, matched byte for byte. The position request is a prefix.
constexpr char version_request[] = "version\n";
constexpr char params_request[] = "params\n";
constexpr char current_request[] = "current\n";
constexpr char status_request[] = "status\n";
constexpr char position_prefix[] = "param ";
constexpr size_t position_prefix_length = sizeof position_prefix - 1;

// Replies.
constexpr int protocol_major = 1;
constexpr int protocol_minor = 0;
constexpr char version_format[] = "%d.%d\n";
constexpr char count_format[] = "%d\n"; // number of active channels, or a value in counts
constexpr char channel_name_format[] = "Channel %d";
constexpr char position_mv_format[] = "%d,\"%s\",\"mV\",7, 2,-2500,2500\n";
constexpr char position_counts_format[] = "%d,\"%s\",\"\",6,0,%8.2f,%8.2f\n";
constexpr char mv_line_format[] = "%8.2f\n";

// Values of units that choose a reply form; any other value is the default.
constexpr char counts_units = 'a';
constexpr char mv_units = 'm';

// "Channel " and any int with its sign, then the terminator.
constexpr size_t channel_name_size = 20;

// Longest "current\n" line: the most negative int at resolution 8 is
// -21053761254.90 mV, 15 characters and the line feed. Eight of them must fit
// beside the terminator, so such a reply is never cut short.
constexpr int longest_current_line = 16;
static_assert(channel_count * longest_current_line < reply_area_size);

// Appends one formatted piece at reply + *length. Returns false, and leaves
// *length alone, when the piece would not fit with its terminator.
template <typename... Args>
bool append(char *reply, size_t reply_size, int *length, const char *format, Args... args) {
    size_t used = static_cast<size_t>(*length);
    if (used >= reply_size) {
        return false;
    }
    int written = std::snprintf(reply + used, reply_size - used, format, args...);
    if (written < 0 || static_cast<size_t>(written) >= reply_size - used) {
        return false;
    }
    *length += written;
    return true;
}

// Formats the whole reply from offset 0; 0 when it does not fit.
template <typename... Args>
int format_reply(char *reply, size_t reply_size, const char *format, Args... args) {
    int length = 0;
    if (!append(reply, reply_size, &length, format, args...)) {
        return 0;
    }
    return length;
}

// Table position after the prefix, read like atoi (white space, sign,
// digits); 0 when it names no active channel. strtol saturates instead of
// overflowing, and the range test comes before any narrowing to int.
int requested_position(const char *text) {
    long position = std::strtol(text, nullptr, 10);
    if (position < 1 || position > no_of_active) {
        return 0;
    }
    return static_cast<int>(position);
}

int describe_channel(int position, char *reply, size_t reply_size) {
    char name[channel_name_size];
    std::snprintf(name, sizeof name, channel_name_format, active[position - 1] + 1);
    if (units == mv_units) {
        return format_reply(reply, reply_size, position_mv_format, position, name);
    }
    double limit = static_cast<double>(max_value);
    return format_reply(reply, reply_size, position_counts_format, position, name, -limit, limit);
}

double value_mv(int count) {
    return static_cast<double>(count) * ZELTA_FULL_SCALE_MV / static_cast<double>(max_value);
}

// One line per active channel, in table order; 0 when the lines do not fit.
int current_values(char *reply, size_t reply_size) {
    int length = 0;
    for (int position = 0; position < no_of_active; ++position) {
        int count = values[active[position]];
        bool fits = units == counts_units
                        ? append(reply, reply_size, &length, count_format, count)
                        : append(reply, reply_size, &length, mv_line_format, value_mv(count));
        if (!fits) {
            return 0;
        }
    }
    return length;
}

// Milliseconds from since_ms to now_ms, at most 2^63 - 1 (19 digits); a time
// after now counts as 0. The difference is taken in unsigned arithmetic, where
// it cannot overflow.
long long elapsed_ms(int64_t since_ms, int64_t now_ms) {
    if (now_ms <= since_ms) {
        return 0;
    }
    const uint64_t elapsed = static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(since_ms);
    return elapsed > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(elapsed);
}

bool append_counter(char *reply, size_t reply_size, int *length, const char *name, uint64_t value) {
    return append(reply, reply_size, length, "%s=%llu\n", name,
                  static_cast<unsigned long long>(value));
}

// age_ms=a,b,...,h: per channel the ms since its last good reading, - when inactive.
bool append_ages(char *reply, size_t reply_size, int *length, int64_t now_ms) {
    if (!append(reply, reply_size, length, "age_ms=")) {
        return false;
    }
    for (int channel = 0; channel < channel_count; ++channel) {
        const char *separator = channel + 1 < channel_count ? "," : "\n";
        const bool fits = channel_types[channel] == inactive_type
                              ? append(reply, reply_size, length, "-%s", separator)
                              : append(reply, reply_size, length, "%lld%s",
                                       elapsed_ms(health.last_good_ms[channel], now_ms), separator);
        if (!fits) {
            return false;
        }
    }
    return true;
}

// device=PATH, bounded and on one line (see status_device_length).
bool append_device(char *reply, size_t reply_size, int *length, const char *path) {
    constexpr char cut_mark[] = "...";
    constexpr size_t cut_mark_length = sizeof cut_mark - 1;
    char shown[status_device_length + 1];
    const size_t path_length = std::strlen(path);
    size_t used = 0;
    const char *from = path;
    if (path_length > static_cast<size_t>(status_device_length)) {
        std::memcpy(shown, cut_mark, cut_mark_length);
        used = cut_mark_length;
        from = path + path_length - (status_device_length - cut_mark_length);
    }
    for (; *from != 0; ++from) {
        const auto byte = static_cast<unsigned char>(*from);
        shown[used++] = byte < 0x20 || byte == 0x7F ? '?' : *from;
    }
    shown[used] = 0;
    return append(reply, reply_size, length, "device=%s\n", shown);
}

// One name=value line per figure, in a fixed order; 0 when they do not fit.
int status_reply(char *reply, size_t reply_size, int64_t now_ms) {
    int length = 0;
    const bool fits =
        append(reply, reply_size, &length, "state=%s\npid=%d\nuptime_ms=%lld\n",
               state_name(health.state), health.pid, elapsed_ms(health.ready_ms, now_ms)) &&
        append_counter(reply, reply_size, &length, "scans", health.scans) &&
        append_counter(reply, reply_size, &length, "good", health.good) &&
        append_counter(reply, reply_size, &length, "failed", health.failed) &&
        append_counter(reply, reply_size, &length, "recoveries", health.recoveries) &&
        append_counter(reply, reply_size, &length, "reopens", health.reopens) &&
        append_ages(reply, reply_size, &length, now_ms) &&
        append_counter(reply, reply_size, &length, "late", health.late) &&
        append(reply, reply_size, &length, "key=%d\nresolution=%d\nfilter=%d\n", key, resolution,
               filter_factor) &&
        append_device(reply, reply_size, &length, device);
    return fits ? length : 0;
}

} // namespace

int answer_request(const char *request, char *reply, size_t reply_size, int64_t now_ms) {
    if (std::strcmp(request, version_request) == 0) {
        return format_reply(reply, reply_size, version_format, protocol_major, protocol_minor);
    }
    if (std::strcmp(request, params_request) == 0) {
        return format_reply(reply, reply_size, count_format, no_of_active);
    }
    if (std::strcmp(request, current_request) == 0) {
        return current_values(reply, reply_size);
    }
    if (std::strcmp(request, status_request) == 0) {
        return status_reply(reply, reply_size, now_ms);
    }
    if (std::strncmp(request, position_prefix, position_prefix_length) == 0) {
        int position = requested_position(request + position_prefix_length);
        if (position == 0) {
            return 0;
        }
        return describe_channel(position, reply, reply_size);
    }
    return 0;
}

namespace {

// The address of --listen, or every IPv4 address without it; false for a
// text that is no IPv4 or IPv6 address.
bool listen_on(int bound_port, sockaddr_storage &address, socklen_t &length) {
    address = {};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    if (listen_address == nullptr || inet_pton(AF_INET, listen_address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(bound_port));
        if (listen_address == nullptr) {
            v4->sin_addr.s_addr = htonl(INADDR_ANY);
        }
        length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, listen_address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(bound_port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

} // namespace

void open_socket() {
    server_opened = 0;
    const int bound_port = port & port_mask;
    sockaddr_storage address{};
    socklen_t address_length = 0;
    if (!listen_on(bound_port, address, address_length)) {
        std::printf("zeltad: Unable to open UDP port %d\n", bound_port);
        exit_with_reason(socket_failed_status, "not an IPv4 or IPv6 address", "--listen %s",
                         listen_address);
    }
    socket_fd = socket(address.ss_family, SOCK_DGRAM, 0);
    if (socket_fd < 0) {
        const int error = errno;
        std::fputs("get socket failed\n", stdout);
        exit_with_reason(socket_failed_status, std::strerror(error), "UDP socket");
    }
    int non_blocking = 1;
    if (bind(socket_fd, reinterpret_cast<sockaddr *>(&address), address_length) != 0 ||
        ioctl(socket_fd, FIONBIO, &non_blocking) != 0) {
        const int error = errno;
        std::printf("zeltad: Unable to open UDP port %d\n", bound_port);
        if (listen_address != nullptr) {
            exit_with_reason(socket_failed_status, std::strerror(error), "UDP port %d on %s",
                             bound_port, listen_address);
        }
        exit_with_reason(socket_failed_status, std::strerror(error), "UDP port %d", bound_port);
    }
    std::fputs("server ready\n", stdout);
    std::fflush(stdout);
    server_opened = 1;
}

void poll_socket() {
    if (server_opened == 0) {
        return;
    }
    // One spare byte past the received text for its terminator.
    char request[request_area_size + 1];
    char reply[reply_area_size];
    sockaddr_storage sender{}; // IPv4 or IPv6, as the socket was bound
    socklen_t sender_length = sizeof sender;
    ssize_t received = recvfrom(socket_fd, request, request_area_size, 0,
                                reinterpret_cast<sockaddr *>(&sender), &sender_length);
    if (received <= 0) {
        return;
    }
    request[received] = 0;
    int length = answer_request(request, reply, sizeof reply, monotonic_ms());
    if (length > 0) {
        sendto(socket_fd, reply, static_cast<size_t>(length), 0,
               reinterpret_cast<sockaddr *>(&sender), sender_length);
    }
}
