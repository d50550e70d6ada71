// One UDP request and its reply against a responder of the test's own: the
// reply, the time-out, a port where nothing listens, a stray sender, a host
// that does not resolve, and signals that must not end the wait early.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "client/query.h"
#include "support/process.h"
#include "udp_responder.h"

namespace {

constexpr int reply_ms = 5000; // generous: the machine may be busy

struct outcome {
    bool answered;
    std::string reply;
    std::string error;
    int64_t took_ms;
};

outcome ask(const char *host, int port, int timeout_ms, const std::string &request) {
    outcome o{};
    const int64_t start = monotonic_ms();
    o.answered = ask_daemon({host, port, timeout_ms}, request, o.reply, o.error);
    o.took_ms = monotonic_ms() - start;
    return o;
}

TEST(client_query, the_reply_comes_back_whole_from_the_target_port_only) {
    // A reply longer than the daemon's 200-byte area arrives in full; a
    // datagram from another port before it is not taken for it.
    const std::string long_reply = std::string(600, 'x') + "\n";
    udp_responder responder(always(long_reply), 0, true);
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const outcome o = ask(host, responder.port(), reply_ms, "status\n");
        ASSERT_TRUE(o.answered) << o.error;
        EXPECT_EQ(o.reply, long_reply);
    }
    EXPECT_EQ(responder.requests(), (std::vector<std::string>{"status\n", "status\n"}));
}

TEST(client_query, failures_say_why_and_never_outlast_the_time_out) {
    udp_responder silent([](const std::string &) { return std::nullopt; });
    const int nobody_listens = free_udp_port();
    struct failure_case {
        const char *name;
        const char *host;
        int port;
        std::string error;
    };
    const failure_case cases[] = {
        {"silent", "127.0.0.1", silent.port(),
         "no reply to \"status\" from 127.0.0.1:" + std::to_string(silent.port()) +
             " within 300 ms (is zeltad running there, with that port and an active channel?)"},
        {"refused", "127.0.0.1", nobody_listens,
         "no reply to \"status\" from 127.0.0.1:" + std::to_string(nobody_listens) +
             ": nothing listens on that port (is zeltad running there, with that port?)"},
        {"unresolved", "no-such-host.invalid", 1050, "cannot resolve no-such-host.invalid: "},
        {"bad port", "127.0.0.1", 70000, "port must be 1 to 65535: 70000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = ask(c.host, c.port, 300, "status\n");
        EXPECT_FALSE(o.answered);
        EXPECT_EQ(o.error.substr(0, c.error.size()), c.error);
        EXPECT_LT(o.took_ms, reply_ms);
    }
    EXPECT_GE(ask("127.0.0.1", silent.port(), 300, "status\n").took_ms, 300);
}

volatile sig_atomic_t alarms = 0;
void count_alarm(int) {
    alarms = alarms + 1;
}

TEST(client_query, signals_neither_end_the_wait_early_nor_lose_the_reply) {
    struct sigaction action {};
    action.sa_handler = count_alarm; // no SA_RESTART: every wait is interrupted
    sigemptyset(&action.sa_mask);
    struct sigaction saved {};
    sigaction(SIGALRM, &action, &saved);
    const itimerval every_5_ms{{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every_5_ms, nullptr);

    udp_responder slow(always("1.0\n"), 200);
    udp_responder silent([](const std::string &) { return std::nullopt; });
    const outcome answered = ask("127.0.0.1", slow.port(), reply_ms, "version\n");
    const outcome unanswered = ask("127.0.0.1", silent.port(), 300, "version\n");

    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_GT(alarms, 10);
    EXPECT_TRUE(answered.answered) << answered.error;
    EXPECT_EQ(answered.reply, "1.0\n");
    EXPECT_FALSE(unanswered.answered);
    EXPECT_GE(unanswered.took_ms, 300);
}

TEST(client_query, an_exchange_in_steps_never_blocks) {
    udp_responder slow(always("2\n"), 300);
    const query_target target{"127.0.0.1", slow.port(), reply_ms};
    target_addresses addresses;
    std::string error;
    ASSERT_TRUE(resolve_target(target, addresses, error)) << error;
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(address_text(addresses[0]), "127.0.0.1:" + std::to_string(slow.port()));
    query_exchange q;
    ASSERT_TRUE(start_query(q, target, addresses, "params\n", error)) << error;
    std::string reply;
    const int64_t start = monotonic_ms();
    EXPECT_EQ(poll_query(q, reply, error), query_result::waiting);
    EXPECT_LT(monotonic_ms() - start, 100);
    EXPECT_TRUE(
        eventually([&] { return poll_query(q, reply, error) != query_result::waiting; }, reply_ms));
    EXPECT_EQ(reply, "2\n");
    end_query(q);
    end_query(q);
    EXPECT_EQ(poll_query(q, reply, error), query_result::failed);
}

// An address of the test's choosing, as resolve_target gives it.
target_address address_of(const char *host, int port) {
    target_addresses found;
    std::string error;
    EXPECT_TRUE(resolve_target({host, port, 100}, found, error)) << error;
    return found.empty() ? target_address{} : found[0];
}

// A UDP socket on [::1] that takes requests and never answers.
struct silent_v6 {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;
    silent_v6() {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0) {
            port = ntohs(a.sin6_port);
        }
    }
    ~silent_v6() { close(fd); }
};

// A name with several addresses (localhost: ::1, then 127.0.0.1) and a
// daemon on one of them: the request goes on to the next address when the
// one before refuses at once or stays silent for its share of the time.
TEST(client_query, every_address_is_tried_in_turn_until_one_answers) {
    udp_responder v4(always("1.0\n"));
    silent_v6 silent;
    ASSERT_GT(silent.port, 0) << "no IPv6 loopback here";
    constexpr int timeout_ms = 2000;
    struct address_case {
        const char *name;
        target_addresses addresses;
        bool answered;
        int64_t at_least_ms, below_ms;
        std::vector<std::string> named; // in the error
    };
    const address_case cases[] = {
        {"refused, then the daemon", {address_of("::1", v4.port()), address_of("127.0.0.1", v4.port())},
         true, 0, timeout_ms / 2, {}},
        {"silent, then the daemon",
         {address_of("::1", silent.port), address_of("127.0.0.1", v4.port())},
         true, timeout_ms / 2 - 50, timeout_ms, {}},
        {"the daemon first", {address_of("127.0.0.1", v4.port()), address_of("::1", silent.port)},
         true, 0, timeout_ms / 2, {}},
        {"refused at both",
         {address_of("::1", v4.port()), address_of("127.0.0.2", free_udp_port())},
         false, 0, timeout_ms / 2, {"[::1]:" + std::to_string(v4.port()) + ": refused",
                                    "nothing listens"}},
    };
    for (const address_case &c : cases) {
        SCOPED_TRACE(c.name);
        const query_target target{"localhost", v4.port(), timeout_ms};
        query_exchange q;
        std::string error, reply;
        const int64_t start = monotonic_ms();
        ASSERT_TRUE(start_query(q, target, c.addresses, "version\n", error)) << error;
        query_result result = query_result::waiting;
        while ((result = poll_query(q, reply, error)) == query_result::waiting) {
            pollfd waiting{q.fd, POLLIN, 0};
            poll(&waiting, 1, 10);
        }
        const int64_t took = monotonic_ms() - start;
        end_query(q);
        EXPECT_EQ(result == query_result::answered, c.answered) << error;
        if (c.answered) {
            EXPECT_EQ(reply, "1.0\n");
            EXPECT_EQ(address_text(asked_address(q)), "127.0.0.1:" + std::to_string(v4.port()));
        }
        EXPECT_GE(took, c.at_least_ms);
        EXPECT_LT(took, c.below_ms);
        for (const std::string &text : c.named) {
            EXPECT_NE(error.find(text), std::string::npos) << error;
        }
    }
}

TEST(client_query, names_resolve_to_all_their_addresses_and_numbers_to_themselves) {
    target_addresses found;
    std::string error;
    ASSERT_TRUE(resolve_target({"::1", 1050, 100}, found, error)) << error;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(address_text(found[0]), "[::1]:1050");
    ASSERT_TRUE(resolve_target({"127.0.0.1", 1050, 100}, found, error)) << error;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(address_text(found[0]), "127.0.0.1:1050");
    // Every address of localhost, whatever this host's /etc/hosts holds.
    ASSERT_TRUE(resolve_target({"localhost", 1050, 100}, found, error)) << error;
    ASSERT_FALSE(found.empty());
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *listed = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", "1050", &hints, &listed), 0);
    std::vector<std::string> expected;
    for (const addrinfo *a = listed; a != nullptr; a = a->ai_next) {
        target_address one;
        std::memcpy(&one.address, a->ai_addr, a->ai_addrlen);
        one.length = a->ai_addrlen;
        expected.push_back(address_text(one));
    }
    freeaddrinfo(listed);
    std::vector<std::string> got;
    for (const target_address &a : found) {
        got.push_back(address_text(a));
    }
    EXPECT_EQ(got, expected);
}

TEST(client_query, only_addresses_of_this_host_are_local) {
    const std::pair<const char *, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.3.2.1", true},
        {"0.0.0.0", true},
        {"192.0.2.1", false}, // a documentation address, never this host's
        {"::1", true},
        {"::", true},
        {"2001:db8::1", false},
    };
    for (const auto &[host, local] : cases) {
        SCOPED_TRACE(host);
        target_addresses addresses;
        std::string error;
        ASSERT_TRUE(resolve_target({host, 1050, 100}, addresses, error)) << error;
        EXPECT_EQ(is_local_address(addresses), local);
    }
}

TEST(client_query, channel_description_replies_are_split_into_fields) {
    channel_description d;
    ASSERT_TRUE(parse_param_reply("2,\"Channel 4\",\"mV\",7, 2,-2500,2500\n", d));
    EXPECT_EQ(d.position, 2);
    EXPECT_EQ(d.name, "Channel 4");
    EXPECT_EQ(d.unit, "mV");
    EXPECT_EQ(d.low, "-2500");
    EXPECT_EQ(d.high, "2500");
    ASSERT_TRUE(parse_param_reply("8,\"Channel 8\",\"\",6,0,-4095.00, 4095.00\n", d));
    EXPECT_EQ(d.unit, "");
    EXPECT_EQ(d.high, "4095.00");
    for (const char *wrong : {"", "3\n", "1,Channel 1,\"\",6,0,-1,1\n", "1,\"a\",\"\",6,0,-1\n",
                              "1,\"a\",\"\",6,0,-1,1,9\n", "x,\"a\",\"\",6,0,-1,1\n"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(parse_param_reply(wrong, d));
    }
}

} // namespace
