/*
 * Reads a broker login from a file into a broker_login and wipes the working buffers on the way
 * out. read_password_file collects the bytes under a size cap and hands them to
 * parse_password_text, which splits them into lines and judges their number and order. The parser
 * words its errors as the end of a sentence, and the reader puts the path in front. A caller ends
 * the login's life with forget_login.
 */
#include "password_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t max_password_file_bytes = 65536; // two MQTT strings fit easily

// A final line feed closes its line and opens no further one: "u\np\n" gives two lines, "\n" gives
// one empty line.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        from = end + 1;
    }
    return lines;
}

// The bytes go before clear(), which only sets the length to 0 and would leave them in the buffer.
void wipe(std::string &s) {
    explicit_bzero(s.data(), s.size());
    s.clear();
}

} // namespace

bool parse_password_text(const std::string &text, broker_login &out, std::string &error) {
    out = broker_login{};
    if (text.empty()) {
        error = "is empty: it must hold the broker's user name on its first line and the "
                "password on its second (a line feed alone for an anonymous connection)";
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        error = "holds a NUL byte";
        return false;
    }
    std::vector<std::string> lines = split_lines(text);
    bool good = true;
    if (lines.size() > 2) {
        error = "has more than two lines (the user name, then the password)";
        good = false;
    } else if (lines.size() == 2 && lines[0].empty()) {
        error = "has a password but no user name on its first line";
        good = false;
    } else if (!lines.empty()) {
        // A second line that is empty still counts as a password: "u\n\n" sets has_password with
        // an empty string.
        out.user = lines[0];
        if (lines.size() == 2) {
            out.password = lines[1];
            out.has_password = true;
        }
    }
    for (std::string &line : lines) {
        wipe(line);
    }
    return good;
}

// A failed open or read leaves out as it was; only the parser resets it.
bool read_password_file(const std::string &path, broker_login &out, std::string &error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    // The size is tested after each read, so text ends at most one chunk above the limit, enough
    // to tell a file that is too long.
    while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() <= max_password_file_bytes) {
        text.append(chunk, static_cast<size_t>(n));
    }
    // Saved at once, because close may overwrite errno before the message is built.
    const int cause = errno;
    explicit_bzero(chunk, sizeof chunk);
    close(fd);
    bool good = true;
    if (n < 0) {
        error = "cannot read the password file " + path + ": " + std::strerror(cause);
        good = false;
    } else if (text.size() > max_password_file_bytes) {
        error = "the password file " + path + " is longer than " +
                std::to_string(max_password_file_bytes) + " bytes";
        good = false;
    } else if (!parse_password_text(text, out, error)) {
        error = "the password file " + path + " " + error;
        good = false;
    }
    wipe(text);
    return good;
}

void forget_login(broker_login &login) {
    wipe(login.user);
    wipe(login.password);
    login.has_password = false;
}
