#include "modem_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.h"

namespace {

constexpr std::string_view rts_field = "RTS=";
constexpr std::string_view close_word = "CLOSE";
constexpr std::size_t read_chunk = 4096;

void take_lines(modem_follower &follower) {
    std::string_view text = follower.partial;
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        follower.rts_active = rts_after_line(text.substr(0, end), follower.rts_active);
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
