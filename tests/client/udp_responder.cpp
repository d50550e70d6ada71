#include "udp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int responder_poll_ms = 20;

int bound_loopback_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    return fd;
}
} // namespace

udp_responder::udp_responder(answer_fn answer, int delay_ms, bool stray_first)
    : answer_(std::move(answer)), delay_ms_(delay_ms), stray_first_(stray_first) {
    fd_ = bound_loopback_socket();
    stray_fd_ = bound_loopback_socket();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

udp_responder::~udp_responder() {
    done_ = true;
    thread_.join();
    close(fd_);
    close(stray_fd_);
}

std::vector<std::string> udp_responder::requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

void udp_responder::serve() {
    while (!done_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, responder_poll_ms) != 1) {
            continue;
        }
        char text[512];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(fd_, text, sizeof text, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0) {
            continue;
        }
        const std::string request(text, static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> hold(lock_);
            requests_.push_back(request);
        }
        const auto reply = answer_(request);
        if (!reply) {
            continue;
        }
        if (stray_first_) {
            const std::string stray = "not from the daemon\n";
            sendto(stray_fd_, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   length);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr *>(&from), length);
    }
}

udp_responder::answer_fn always(const std::string &reply) {
    return [reply](const std::string &) { return std::optional<std::string>(reply); };
}
