#include "request_log.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr long long ns_per_s = 1000000000;

int format_meaning(char *buffer, std::size_t size, const request &req) {
    if (req.kind == request_kind::reading) {
        return std::snprintf(buffer, size, "read channel=%d resolution=%d type=%d",
                             req.channel + first_channel_number, req.resolution, req.type_flag);
    }
    return std::snprintf(buffer, size, "%s", request_name(req.kind));
}

} // namespace

std::size_t format_log_line(char *buffer, std::size_t size, long long now_ns, unsigned char byte,
                            const byte_outcome &outcome) {
    char meaning[64];
    format_meaning(meaning, sizeof meaning, outcome.req);
    char value[24] = "";
    if (outcome.has_value) {
        std::snprintf(value, sizeof value, " value=%d", outcome.value);
    }
    const int length = std::snprintf(buffer, size, "%lld.%09lld 0x%02x %s %s%s%s\n",
                                     now_ns / ns_per_s, now_ns % ns_per_s, byte, meaning,
                                     outcome.queued ? "queued " : "", outcome.action, value);
    if (length < 0) {
        return 0;
    }
    return static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length) : size - 1;
}

int open_request_log(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

void log_request(int fd, long long now_ns, unsigned char byte, const byte_outcome &outcome) {
    if (fd < 0) {
        return;
    }
    char line[log_line_size];
    const std::size_t length = format_log_line(line, sizeof line, now_ns, byte, outcome);
    const ssize_t written = write(fd, line, length);
    (void)written; // a full disk loses log lines, never the simulation
}
