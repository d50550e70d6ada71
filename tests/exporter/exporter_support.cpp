/*
 * Runs the exporter as a child process, learns its address from its error output, and talks HTTP
 * to it over plain blocking sockets. start_exporter fills in the address; http_request hands it to
 * connect_to, writes one request, and lets read_reply gather bytes until the peer closes or time
 * runs out, after which parse_reply takes them apart. A refused connection and a reply without a
 * complete head both come back as status 0, so tests check the status alone.
 */
#include "exporter/exporter_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

exporter_run start_exporter(const std::vector<std::string> &options,
                            const std::vector<std::string> &env) {
    // Port 0 lets the kernel pick a free port, so the real one is known only from the output
    // polled below.
    std::vector<std::string> argv{ZELTA_EXPORTER_BIN, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), options.begin(), options.end());
    exporter_run run;
    run.process = start_program(argv, env);
    const std::string marker = "listening on ";
    eventually(
        [&] {
            const std::string err = read_file(run.process.err_path);
            const size_t at = err.find(marker);
            if (at == std::string::npos) {
                return false;
            }
            const size_t end = err.find(' ', at + marker.size());
            run.address = err.substr(at + marker.size(), end - at - marker.size());
            return true;
        },
        5000);
    return run;
}

void stop_exporter(exporter_run &run) {
    stop_program(run.process);
}

namespace {

bool split_address(const std::string &address, sockaddr_in &out) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    // inet_pton takes numeric IPv4 only and returns 1 on success, so a name such as localhost is
    // refused.
    return inet_pton(AF_INET, address.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

http_reply parse_reply(const std::string &text) {
    http_reply reply;
    const size_t head_end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) {
        return reply;
    }
    // In "HTTP/1.1 200 OK" the code starts at index 9.
    reply.status = std::stoi(text.substr(9, 3));
    // The last header line ends at head_end itself, so the step past it leaves the loop; a head
    // without headers never enters it.
    size_t at = text.find("\r\n") + 2;
    while (at < head_end) {
        const size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char &c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = end + 2;
    }
    reply.body = text.substr(head_end + 4);
    return reply;
}

} // namespace

int connect_to(const std::string &address, const std::string &source) {
    sockaddr_in to{};
    sockaddr_in from{};
    if (!split_address(address, to) || !split_address(source + ":0", from)) {
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding before connecting fixes the source address, by which the exporter tells clients
    // apart; port 0 leaves the source port to the kernel.
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

http_reply read_reply(int fd, int timeout_ms) {
    std::string text;
    // One deadline covers the whole reply, so a peer that trickles bytes cannot stretch it.
    const double end = monotonic_seconds() + timeout_ms / 1000.0;
    for (;;) {
        const int left_ms = static_cast<int>((end - monotonic_seconds()) * 1000.0);
        pollfd ready{fd, POLLIN, 0};
        if (left_ms <= 0 || poll(&ready, 1, left_ms) <= 0) {
            break;
        }
        char chunk[16384];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    return parse_reply(text);
}

http_reply http_request(const std::string &address, const std::string &method,
                        const std::string &path, int timeout_ms) {
    const int fd = connect_to(address);
    if (fd < 0) {
        return {};
    }
    // read_reply waits for the peer to close; without Connection: close a kept-alive connection
    // would use up the whole timeout.
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    http_reply reply;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        reply = read_reply(fd, timeout_ms);
    }
    close(fd);
    return reply;
}

int millivolts(int count, int resolution) {
    const int max_value = (1 << resolution) - 1;
    // At resolution 8 the limit is 255: a count of 100 gives 250000 / 255 = 980, and 300 is cut to
    // 255, giving 2500.
    const int clamped = count > max_value ? max_value : count < -max_value ? -max_value : count;
    return clamped * 2500 / max_value;
}
