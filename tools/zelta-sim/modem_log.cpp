#include "modem_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.h"

namespace {

constexpr std::string_view rts_field = "RTS=";
constexpr std::string_view close_word = "CLOSE";
constexpr std::string_view low_latency_field = "LOW_LATENCY=";
constexpr std::size_t read_chunk = 4096;

void take_lines(modem_follower &follower) {
    std::string_view text = follower.partial;
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        follower.rts_active = rts_after_line(text.substr(0, end), follower.rts_active);
        follower.low_latency = low_latency_after_line(text.substr(0, end), follower.low_latency);
        text.remove_prefix(end + 1);
    }
    follower.partial = std::string(text);
}

} // namespace

bool rts_after_line(std::string_view line, bool rts_active) {
    const auto words = split_words(line);
    if (words.size() == 3 && words[2] == close_word) {
        return false;
    }
    for (const auto word : words) {
        if (word.starts_with(rts_field) && word.size() == rts_field.size() + 1) {
            if (word.back() == '0') {
                return false;
            }
            if (word.back() == '1') {
                return true;
            }
        }
    }
    return rts_active;
}

bool low_latency_after_line(std::string_view line, bool low_latency) {
    const auto words = split_words(line);
    if (words.size() != 5 || (words[2] != "TIOCGSERIAL" && words[2] != "TIOCSSERIAL")) {
        return low_latency;
    }
    const auto flag = words[4];
    if (!flag.starts_with(low_latency_field) || flag.size() != low_latency_field.size() + 1) {
        return low_latency;
    }
    if (flag.back() == '0' || flag.back() == '1') {
        return flag.back() == '1';
    }
    return low_latency;
}

bool follow_modem_log(modem_follower &follower) {
    const bool before = follower.rts_active;
    const int fd = open(follower.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_size < follower.offset) {
        follower.offset = 0;
        follower.partial.clear();
    }
    char chunk[read_chunk];
    for (;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, follower.offset);
        if (n <= 0) {
            break;
        }
        follower.offset += n;
        follower.partial.append(chunk, static_cast<std::size_t>(n));
        take_lines(follower);
    }
    close(fd);
    return follower.rts_active != before;
}
