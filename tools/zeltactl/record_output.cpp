#include "record_output.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int max_name_tries = 1000; // name-1 .. name-999 after name itself
constexpr mode_t record_file_mode = 0644;

// Digits, then a suffix; false for anything else or a number of no size.
bool split_number(const std::string &text, uint64_t &number, std::string &suffix) {
    size_t digits = 0;
    number = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        if (number > (UINT64_MAX - 9) / 10) {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(text[digits] - '0');
        ++digits;
    }
    suffix = text.substr(digits);
    return digits > 0 && number > 0;
}

int64_t floor_multiple(int64_t value, int64_t step) {
    const int64_t remainder = value % step;
    return value - (remainder < 0 ? remainder + step : remainder);
}

// "dir/lab.csv" -> "dir/lab" and ".csv"; a name without a dot (or only a
// leading one) has no extension.
std::pair<std::string, std::string> split_extension(const std::string &path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    if (dot == std::string::npos || dot <= name_start) {
        return {path, ""};
    }
    return {path.substr(0, dot), path.substr(dot)};
}

} // namespace

bool parse_rotate(const std::string &text, rotate_rule &out) {
    if (text == "hourly" || text == "daily") {
        out = {rotate_kind::period, text == "hourly" ? ms_per_hour : ms_per_day, 0};
        return true;
    }
    uint64_t number = 0;
    std::string suffix;
    if (!split_number(text, number, suffix)) {
        return false;
    }
    const struct {
        const char *suffix;
        rotate_kind kind;
        uint64_t factor; // ms for a period, bytes for a size
    } units[] = {
        {"s", rotate_kind::period, 1000},           {"min", rotate_kind::period, 60 * 1000},
        {"h", rotate_kind::period, 3600 * 1000},    {"", rotate_kind::size, 1},
        {"k", rotate_kind::size, 1024},             {"M", rotate_kind::size, 1024 * 1024},
        {"G", rotate_kind::size, 1024 * 1024 * 1024},
    };
    for (const auto &u : units) {
        if (suffix != u.suffix) {
            continue;
        }
        if (number > UINT64_MAX / u.factor ||
            (u.kind == rotate_kind::period && number * u.factor > 366 * ms_per_day)) {
            return false;
        }
        out = {u.kind, u.kind == rotate_kind::period ? static_cast<int64_t>(number * u.factor) : 0,
               u.kind == rotate_kind::size ? number * u.factor : 0};
        return true;
    }
    return false;
}

int64_t period_start_ms(const rotate_rule &rule, int64_t wall_ms) {
    return rule.kind == rotate_kind::period ? floor_multiple(wall_ms, rule.period_ms) : wall_ms;
}

int64_t period_end_ms(const rotate_rule &rule, int64_t wall_ms) {
    return rule.kind == rotate_kind::period ? period_start_ms(rule, wall_ms) + rule.period_ms
                                            : INT64_MAX;
}

bool cut_before_row(const rotate_rule &rule, int64_t file_end_ms, uint64_t file_bytes,
                    int64_t row_ms) {
    switch (rule.kind) {
    case rotate_kind::none:
        return false;
    case rotate_kind::period:
        return row_ms >= file_end_ms;
    case rotate_kind::size:
        return file_bytes >= rule.bytes;
    }
    return false;
}

std::string utc_stamp(int64_t wall_ms) {
    const time_t seconds = static_cast<time_t>(floor_multiple(wall_ms, 1000) / 1000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

std::string rotated_name(const std::string &path, const rotate_rule &rule, int64_t start_ms) {
    if (rule.kind == rotate_kind::none) {
        return path;
    }
    const auto [stem, extension] = split_extension(path);
    return stem + "-" + utc_stamp(period_start_ms(rule, start_ms)) + extension;
}

int create_new_file(const std::string &name, std::string &created, std::string &error) {
    const auto [stem, extension] = split_extension(name);
    for (int n = 0; n < max_name_tries; ++n) {
        const std::string candidate = n == 0 ? name : stem + "-" + std::to_string(n) + extension;
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                            record_file_mode);
        if (fd >= 0) {
            created = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            error = candidate + ": " + std::strerror(errno);
            return -1;
        }
    }
    error = name + ": taken, and so are the names after it up to -" +
            std::to_string(max_name_tries - 1);
    return -1;
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}
