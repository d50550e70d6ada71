// The query server over real UDP sockets on 127.0.0.1: opening, one datagram
// per poll, replies to the sender, and the fatal ends of opening.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "channel_table.h"
#include "core/globals.h"
#include "server/server.h"

namespace {

constexpr int reply_wait_ms = 2000;    // generous: the machine may be busy
constexpr int no_reply_wait_ms = 150;  // how long silence must last
constexpr int port_bits = 0x10000;     // port above 65535 keeps its low 16 bits
const std::string ready_line = "server ready\n";

sockaddr_in loopback(int udp_port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(udp_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// A UDP socket bound to every local address on a port the kernel chose.
int bound_socket(int udp_port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(udp_port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A port no socket holds right now, so that tests can run side by side.
int free_port() {
    const int fd = bound_socket(0);
    const int found = local_port(fd);
    close(fd);
    return found;
}

bool readable(int fd, int timeout_ms) {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, timeout_ms) == 1;
}

// A client on 127.0.0.1 that talks to the server's port.
struct client {
    int fd = -1;
    int server_port = 0;

    explicit client(int to_port) : server_port(to_port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = loopback(0);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    ~client() { close(fd); }
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    void send(const std::string &bytes) const {
        sockaddr_in address = loopback(server_port);
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<sockaddr *>(&address), sizeof address),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next datagram within timeout_ms, if one comes.
    std::optional<std::string> receive(int timeout_ms) const {
        if (!readable(fd, timeout_ms)) {
            return std::nullopt;
        }
        char bytes[1024];
        const ssize_t length = recv(fd, bytes, sizeof bytes, 0);
        if (length < 0) {
            return std::nullopt;
        }
        return std::string(bytes, static_cast<size_t>(length));
    }
};

// Waits until a datagram is queued for the server, then makes one call.
void serve_one() {
    ASSERT_TRUE(readable(socket_fd, reply_wait_ms)) << "no datagram reached the server";
    poll_socket();
}

class open_server : public testing::Test {
protected:
    void SetUp() override {
        set_three_channels(values_16, 0);
        port = free_port();
        testing::internal::CaptureStdout();
        open_socket();
        ready_output = testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        close(socket_fd);
        server_opened = 0;
    }
    std::string ready_output;
};

TEST_F(open_server, listens_on_every_address_without_blocking) {
    EXPECT_EQ(ready_output, ready_line);
    EXPECT_EQ(server_opened, 1);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(socket_fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    EXPECT_EQ(ntohs(address.sin_port), port);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_ANY);
    int type = 0;
    socklen_t type_length = sizeof type;
    getsockopt(socket_fd, SOL_SOCKET, SO_TYPE, &type, &type_length);
    EXPECT_EQ(type, SOCK_DGRAM);
    ASSERT_NE(fcntl(socket_fd, F_GETFL) & O_NONBLOCK, 0) << "a poll would block";
    poll_socket(); // nothing waiting: returns at once
    poll_socket();
}

struct exchange {
    const char *label;
    std::string request;
    std::string reply;
};

TEST_F(open_server, answers_each_request_with_one_datagram) {
    const exchange exchanges[] = {
        {"version", "version\n", "1.0\n"},
        {"params", "params\n", "3\n"},
        {"param", "param 2\n", "2,\"Channel 4\",\"\",6,0,-65535.00,65535.00\n"},
        {"current", "current\n", "   38.15\n-1250.02\n 2500.00\n"},
        {"zero byte inside", std::string("current\n\0xyz", 12), "   38.15\n-1250.02\n 2500.00\n"},
        // 200 bytes, all kept: the digit is the last byte of the area
        {"full area", "param " + std::string(193, ' ') + "2",
         "2,\"Channel 4\",\"\",6,0,-65535.00,65535.00\n"},
    };
    const client asking(port);
    for (const exchange &e : exchanges) {
        SCOPED_TRACE(e.label);
        asking.send(e.request);
        serve_one();
        EXPECT_EQ(asking.receive(reply_wait_ms), e.reply);
        EXPECT_EQ(asking.receive(0), std::nullopt) << "more than one reply";
    }
}

TEST_F(open_server, counts_form_over_the_socket) {
    set_three_channels(values_12, 'a');
    const client asking(port);
    asking.send("current\n");
    serve_one();
    EXPECT_EQ(asking.receive(reply_wait_ms), "100\n-2048\n4095\n");
}

// Each unanswered datagram is still taken from the queue: the next call
// serves the datagram behind it.
TEST_F(open_server, unanswered_datagram_is_consumed_by_one_call) {
    const exchange silent[] = {
        {"empty", "", ""},
        {"no line feed", "version", ""},
        {"position 0", "param 0\n", ""},
        {"over-long", std::string(300, 'x'), ""},
        {"over-long request", "current\n" + std::string(292, 'x'), ""},
        // 201 bytes: the digit falls past the area and is dropped
        {"digit past the area", "param " + std::string(194, ' ') + "2", ""},
    };
    const client asking(port);
    for (const exchange &e : silent) {
        SCOPED_TRACE(e.label);
        asking.send(e.request);
        asking.send("version\n");
        serve_one();
        EXPECT_EQ(asking.receive(no_reply_wait_ms), std::nullopt);
        serve_one();
        EXPECT_EQ(asking.receive(reply_wait_ms), "1.0\n");
    }
}

TEST_F(open_server, two_senders_served_in_order_each_to_itself) {
    const client first(port);
    const client second(port);
    first.send("version\n");
    second.send("params\n");
    serve_one();
    EXPECT_EQ(first.receive(reply_wait_ms), "1.0\n");
    EXPECT_EQ(second.receive(no_reply_wait_ms), std::nullopt);
    serve_one();
    EXPECT_EQ(second.receive(reply_wait_ms), "3\n");
    EXPECT_EQ(first.receive(0), std::nullopt);
}

TEST_F(open_server, closed_flag_leaves_datagrams_waiting) {
    const client asking(port);
    asking.send("version\n");
    ASSERT_TRUE(readable(socket_fd, reply_wait_ms));
    server_opened = 0;
    poll_socket();
    EXPECT_EQ(asking.receive(no_reply_wait_ms), std::nullopt);
    server_opened = 1;
    poll_socket();
    EXPECT_EQ(asking.receive(reply_wait_ms), "1.0\n");
}

// A pipe makes stdout fully buffered: the ready line must still come out
// while the process runs on, not when it ends.
TEST(open_socket_ready, line_reaches_a_pipe_at_once) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    port = free_port();
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        open_socket();
        for (;;) {
            pause();
        }
    }
    close(pipe_fds[1]);
    std::string out;
    char bytes[64];
    while (out.size() < ready_line.size() && readable(pipe_fds[0], reply_wait_ms)) {
        const ssize_t length = read(pipe_fds[0], bytes, sizeof bytes);
        if (length <= 0) {
            break;
        }
        out.append(bytes, static_cast<size_t>(length));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(pipe_fds[0]);
    EXPECT_EQ(out, ready_line);
}

TEST(open_socket_port, above_65535_binds_its_low_16_bits) {
    constexpr int requested = 70000;
    constexpr int expected = 4464;
    const int probe = bound_socket(expected);
    if (probe < 0) {
        GTEST_SKIP() << "port " << expected << " is in use on this machine";
    }
    close(probe);
    set_three_channels(values_16, 0);
    port = requested;
    testing::internal::CaptureStdout();
    open_socket();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ready_line);
    EXPECT_EQ(local_port(socket_fd), expected);
    {
        const client asking(expected);
        asking.send("version\n");
        serve_one();
        EXPECT_EQ(asking.receive(reply_wait_ms), "1.0\n");
    }
    close(socket_fd);
    server_opened = 0;
}

// The child sends what it prints to stderr, where the death test reads it.
void open_with_stdout_on_stderr() {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    open_socket();
}

rlimit descriptor_limit;

void restore_descriptor_limit() { setrlimit(RLIMIT_NOFILE, &descriptor_limit); }

// Descriptors 0, 1 and 2 are open, so a soft limit of 3 leaves none for a
// socket. The limit is lifted again on the way out: the sanitizers' runtime
// needs descriptors while the process ends.
void open_with_no_descriptor_left() {
    getrlimit(RLIMIT_NOFILE, &descriptor_limit);
    std::atexit(restore_descriptor_limit);
    const rlimit only_standard_streams{3, descriptor_limit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &only_standard_streams);
    open_with_stdout_on_stderr();
}

TEST(open_socket_failure, port_held_by_another_socket_exits_4) {
    const int holder = bound_socket(0);
    ASSERT_GE(holder, 0);
    const int held = local_port(holder);
    port = held + port_bits; // the message names the port actually asked for
    const std::string message = "zeltad: Unable to open UDP port " + std::to_string(held) +
                                "\nzeltad: UDP port " + std::to_string(held) +
                                ": Address already in use\n";
    EXPECT_EXIT(open_with_stdout_on_stderr(), testing::ExitedWithCode(4), testing::Eq(message));
    close(holder);
}

TEST(open_socket_failure, no_descriptor_left_exits_4) {
    port = free_port();
    EXPECT_EXIT(open_with_no_descriptor_left(), testing::ExitedWithCode(4),
                testing::Eq("get socket failed\nzeltad: UDP socket: Too many open files\n"));
}

} // namespace
