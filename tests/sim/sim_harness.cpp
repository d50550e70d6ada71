#include "sim_harness.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "support/pty.h"

namespace {

std::string unique_path(const char *stem) {
    static std::atomic<int> counter{0};
    return temp_dir() + "/sim-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           stem;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string read_line(int fd, int timeout_ms) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
        pollfd waiting{fd, POLLIN, 0};
        char c = 0;
        if (poll(&waiting, 1, timeout_ms) <= 0 || read(fd, &c, 1) != 1) {
            return line + "<no answer>";
        }
        line.push_back(c);
    }
    line.pop_back();
    return line;
}

} // namespace

bool start_sim(sim_under_test &sim, const std::vector<std::string> &extra, bool follow_modem_log) {
    sim.link = unique_path("link");
    sim.control = unique_path("control");
    sim.log = unique_path("log");
    sim.modem_log = unique_path("modem");
    std::vector<std::string> argv{ZELTA_SIM_BIN, "--link", sim.link, "--control",
                                  sim.control,   "--log",  sim.log};
    if (follow_modem_log) {
        argv.insert(argv.end(), {"--modem-log", sim.modem_log});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim.process = start_program(argv);
    const auto lines = sim_output_lines(sim, 1);
    if (lines.empty()) {
        return false;
    }
    sim.pty = lines[0];
    return true;
}

void stop_sim(sim_under_test &sim) {
    stop_program(sim.process);
    for (const auto &path : {sim.link, sim.control, sim.log, sim.modem_log, sim.process.out_path,
                             sim.process.err_path}) {
        unlink(path.c_str());
    }
}

std::vector<std::string> sim_output_lines(const sim_under_test &sim, std::size_t count,
                                          int timeout_ms) {
    std::vector<std::string> lines;
    eventually(
        [&] {
            lines = lines_of(read_file(sim.process.out_path));
            return lines.size() >= count;
        },
        timeout_ms);
    return lines;
}

std::string sim_command(const sim_under_test &sim, const std::string &line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sim.control.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return "<no connection>";
    }
    const std::string text = line + "\n";
    const ssize_t sent = write(fd, text.data(), text.size());
    const std::string answer =
        sent == static_cast<ssize_t>(text.size()) ? read_line(fd, 5000) : "<not sent>";
    close(fd);
    return answer;
}

std::vector<std::string> sim_log_lines(const sim_under_test &sim) {
    return lines_of(read_file(sim.log));
}

int open_raw_line(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings{};
    if (fd >= 0 && tcgetattr(fd, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(fd, TCSANOW, &settings);
    }
    return fd;
}

std::string exchange(int fd, unsigned char byte, int window_ms, std::size_t limit) {
    tcflush(fd, TCIFLUSH);
    if (write(fd, &byte, 1) != 1) {
        return "<not sent>";
    }
    return read_some(fd, limit, window_ms);
}

std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) {
        text.push_back(static_cast<char>(value));
    }
    return text;
}

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}
