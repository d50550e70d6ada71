/*
 * Sends requests from a thread that the constructor starts and the destructor stops through stop_
 * and joins.
 */
#include "support/status_flood.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// thread_ is the last member, so stop_ and sent_ are initialized before run uses them.
status_flood::status_flood(int port, int rate_hz)
    : thread_([this, port, rate_hz] { run(port, rate_hz); }) {}

status_flood::~status_flood() {
    stop_ = true;
    thread_.join();
}

void status_flood::run(int port, int rate_hz) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // rate_hz must be at least 1; 1000 gives 1000 us.
    const auto period = std::chrono::microseconds(1000000 / rate_hz);
    auto next = std::chrono::steady_clock::now();
    char reply[2048];
    while (!stop_) {
        static constexpr char request[] = "status\n";
        if (sendto(fd, request, sizeof request - 1, 0, reinterpret_cast<const sockaddr *>(&to),
                   sizeof to) > 0) {
            ++sent_;
        }
        // The socket does not block, so this ends once no reply is waiting.
        while (recv(fd, reply, sizeof reply, 0) > 0) {
        }
        // Counted from the schedule, not from now: a late round is made up for.
        next += period;
        std::this_thread::sleep_until(next);
    }
    close(fd);
}
