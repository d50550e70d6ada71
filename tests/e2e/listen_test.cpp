// --listen through the real binary: the query socket on loopback alone (IPv4
// and IPv6), and a wrong address ending start-up with the socket's status 4
// and a line that names it.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "e2e/daemon_fixture.h"

namespace {

// A socket of the test's own on address:port; -1 when it cannot be bound.
int bind_ipv4(const char *address, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &at.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ipv6_loopback_usable() {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    const bool usable = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return usable;
}

class listen_test : public daemon_test {};

TEST_F(listen_test, on_ipv4_loopback_it_answers_there_and_holds_no_other_address) {
    ASSERT_NO_FATAL_FAILURE(start_scanning({"--instant"}, {"-r", "8", "--listen", "127.0.0.1"}));
    EXPECT_EQ(udp_query_to("127.0.0.1", port, "version\n", 2000).value_or(""), "1.0\n");
    // Bound to every address, zeltad would hold the port on 127.0.0.2 as well.
    const int other = bind_ipv4("127.0.0.2", port);
    EXPECT_GE(other, 0) << "the port is free on the other loopback addresses";
    if (other >= 0) {
        close(other);
    }
    EXPECT_EQ(stop_daemon(), 0);
}

// Without it, and with it empty (a settings file's "LISTEN=", as the
// service hands it on), every IPv4 address is served.
class listen_default_test : public daemon_test,
                            public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(listen_default_test, every_ipv4_address_is_served) {
    ASSERT_NO_FATAL_FAILURE(start_scanning({"--instant"}, GetParam()));
    EXPECT_EQ(udp_query_to("127.0.0.2", port, "version\n", 2000).value_or(""), "1.0\n");
    EXPECT_LT(bind_ipv4("127.0.0.2", port), 0);
    EXPECT_EQ(stop_daemon(), 0);
}

INSTANTIATE_TEST_SUITE_P(options, listen_default_test,
                         testing::Values(std::vector<std::string>{"-r", "8"},
                                         std::vector<std::string>{"-r", "8", "--listen", ""}),
                         [](const auto &each) {
                             return each.index == 0 ? std::string("without") : std::string("empty");
                         });

TEST_F(listen_test, on_ipv6_loopback_it_answers_there) {
    if (!ipv6_loopback_usable()) {
        GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    ASSERT_NO_FATAL_FAILURE(start_scanning({"--instant"}, {"-r", "8", "--listen", "::1"}));
    EXPECT_EQ(udp_query_to("::1", port, "version\n", 2000).value_or(""), "1.0\n");
    EXPECT_EQ(udp_query_to("::1", port, "params\n", 2000).value_or(""), "8\n");
    EXPECT_FALSE(udp_query_to("127.0.0.1", port, "version\n", 300).has_value());
    EXPECT_EQ(stop_daemon(), 0);
}

struct wrong_case {
    const char *address;
    const char *reason; // after "zeltad: SUBJECT: "
    bool names_port;    // the subject is "UDP port N on ADDRESS", else "--listen ADDRESS"
};

// Names the case in the test's name, as given.
void PrintTo(const wrong_case &c, std::ostream *out) {
    *out << '"' << c.address << '"';
}

class listen_wrong_test : public daemon_test, public testing::WithParamInterface<wrong_case> {};

TEST_P(listen_wrong_test, ends_start_up_with_4_and_says_why) {
    const wrong_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start({"--instant"}, {"-r", "8", "--listen", c.address}));
    EXPECT_EQ(wait_program(zeltad.process, 10000), 4);
    EXPECT_EQ(read_file(zeltad.process.out_path),
              "zeltad: Unable to open UDP port " + std::to_string(port) + "\n");
    const std::string subject = c.names_port
                                    ? "UDP port " + std::to_string(port) + " on " + c.address
                                    : std::string("--listen ") + c.address;
    EXPECT_EQ(read_file(zeltad.process.err_path), "zeltad: " + subject + ": " + c.reason + "\n");
    EXPECT_EQ(load_word(block->running), 0) << "it never started scanning";
}

INSTANTIATE_TEST_SUITE_P(
    addresses, listen_wrong_test,
    testing::Values(wrong_case{"300.1.2.3", "not an IPv4 or IPv6 address", false},
                    wrong_case{"localhost", "not an IPv4 or IPv6 address", false}, // no names
                    wrong_case{"127.0.0.1:1050", "not an IPv4 or IPv6 address", false},
                    wrong_case{"[::1]", "not an IPv4 or IPv6 address", false},
                    // TEST-NET-1: an address, but none of this host's.
                    wrong_case{"192.0.2.1", "Cannot assign requested address", true}),
    [](const auto &each) { return std::to_string(each.index); });

} // namespace
