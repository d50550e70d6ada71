// zelta-exporter's HTTP side end to end, in front of one zeltad + zelta-sim
// pair: what each path and method gets, clients that are slow or hostile,
// the stop by signal and what systemd is told.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exporter/exporter_support.h"
#include "support/notify_listener.h"

namespace {

// Gives each test a zeltad and simulator pair of its own. The exporter is left to the test, which
// calls start itself because the environment differs between tests.
class exporter_http : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        // With -r 8 the largest count is 255, so the constant 100 on channel 1 reads 100 * 2500 /
        // 255 = 980 mV, which is the 0.980 the route table expects.
        ASSERT_TRUE(start_pair(
            unit, "u", {"--instant", "--channel", "1=const:100", "--channel", "2=const:-50"},
            {"-r", "8", "-t", "SS------"}, why))
            << why;
    }

    void TearDown() override {
        // The held connections go first and the exporter stops before the pair it reads from.
        for (int fd : open_fds) {
            close(fd);
        }
        stop_exporter(exporter);
        stop_pair(unit);
    }

    void start(const std::vector<std::string> &env = {}) {
        exporter = start_exporter({"--target", target_option(unit)}, env);
        // An empty address means that the "listening on" line never came; the error output then
        // tells why.
        ASSERT_FALSE(exporter.address.empty()) << read_file(exporter.process.err_path);
    }

    // A connection that sent only part of a request head.
    int half_request(const std::string &source) {
        const int fd = connect_to(exporter.address, source);
        if (fd >= 0) {
            // The blank line that would end the head is missing, so the exporter has to keep
            // waiting for more.
            const std::string part = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
            EXPECT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
            // Kept open until TearDown, since closing it here would free the slot the tests want
            // to see occupied.
            open_fds.push_back(fd);
        }
        return fd;
    }

    daemon_pair unit;
    exporter_run exporter;
    std::vector<int> open_fds;
};

struct route_case {
    const char *method;
    const char *path;
    int status;
    const char *content_type; // nullptr: not checked
    const char *in_body;      // nullptr: the body is empty
};

TEST_F(exporter_http, each_path_and_method_gets_its_answer_and_nothing_writes) {
    start();
    // The exporter can already be listening before it has read the unit, and the table below needs
    // real values.
    ASSERT_TRUE(eventually(
        [&] {
            return http_get(exporter.address, "/metrics").body.find("zelta_up{target=\"u\"} 1") !=
                   std::string::npos;
        },
        5000));
    // A query string is ignored, while a trailing slash makes another path. PATCH on an unknown
    // path gets 405 and not 404, so the method is judged before the path. HEAD must carry the same
    // content type as GET with no body.
    const route_case cases[] = {
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8",
         "zelta_channel_filtered_volts{target=\"u\",channel=\"1\"} 0.980\n"},
        {"GET", "/metrics?x=1", 200, "text/plain; version=0.0.4; charset=utf-8", "zelta_up"},
        {"GET", "/api/v1/snapshot", 200, "application/json", "\"name\":\"u\",\"key\":"},
        {"GET", "/api/v1/history", 200, "application/json",
         "{\"step_ms\":1000,\"targets\":[{\"name\":\"u\",\"history\":{\"time_ms\":["},
        {"GET", "/", 200, "text/html; charset=utf-8", "<title>zelta live</title>"},
        {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", nullptr},
        {"GET", "/metrics/", 404, nullptr, "not found"},
        {"GET", "/../etc/passwd", 404, nullptr, "not found"},
        {"POST", "/metrics", 405, nullptr, "read-only"},
        {"PUT", "/api/v1/snapshot", 405, nullptr, "read-only"},
        {"DELETE", "/", 405, nullptr, "read-only"},
        {"PATCH", "/nothing", 405, nullptr, "read-only"},
    };
    for (const route_case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Not const, because operator[] on the headers inserts an empty string for a missing name,
        // which then fails the comparison.
        http_reply reply = http_request(exporter.address, c.method, c.path);
        EXPECT_EQ(reply.status, c.status);
        if (c.content_type != nullptr) {
            EXPECT_EQ(reply.headers["content-type"], c.content_type);
        }
        if (c.in_body != nullptr) {
            EXPECT_NE(reply.body.find(c.in_body), std::string::npos) << reply.body;
        } else {
            EXPECT_EQ(reply.body, "");
        }
        if (c.status == 405) {
            EXPECT_EQ(reply.headers["allow"], "GET, HEAD");
        }
        // Holds for every row, the refusals included.
        EXPECT_EQ(reply.headers["cache-control"], "no-store");
    }
    http_reply page = http_get(exporter.address, "/");
    EXPECT_NE(page.headers["content-security-policy"].find("default-src 'none'"),
              std::string::npos);
    EXPECT_EQ(page.body.find("http://"), std::string::npos)
        << "the page loads nothing from elsewhere";
    EXPECT_EQ(page.body.find("https://"), std::string::npos);
    // Read straight from the shared block and not through the exporter: after the POST, PUT and
    // DELETE requests zeltad must still be running and must complete further scans.
    EXPECT_EQ(load_word(unit.block->running), 1) << "no request stops zeltad";
    const int scans = load_word(unit.block->scan_count);
    EXPECT_TRUE(wait_for_scans(unit.block, scans + 2, 5000));
}

TEST_F(exporter_http, slow_and_hostile_clients_do_not_stall_the_others) {
    start();
    // One address takes its whole share with request heads it never ends ...
    for (unsigned i = 0; i < 16; ++i) {
        ASSERT_GE(half_request("127.0.0.2"), 0);
    }
    // ... a further one from it is closed at once, without an answer ...
    const int refused = half_request("127.0.0.2");
    // The connect still succeeds, because the kernel completes it before the exporter accepts; the
    // refusal shows only as a close without a reply.
    ASSERT_GE(refused, 0);
    EXPECT_EQ(read_reply(refused, 3000).status, 0);
    // Status 0 could also mean that read_reply ran out of time. A closed socket is readable at
    // once, an open and silent one is not, so a poll without waiting tells the two apart.
    pollfd closed{refused, POLLIN, 0};
    ASSERT_EQ(poll(&closed, 1, 0), 1) << "the connection over the limit is closed";
    char byte = 0;
    // 0 is an orderly close and -1 a reset; both count as closed.
    EXPECT_LE(read(refused, &byte, 1), 0);

    // ... a request head larger than the per-connection memory is refused ...
    const int huge = connect_to(exporter.address, "127.0.0.3");
    ASSERT_GE(huge, 0);
    open_fds.push_back(huge);
    const std::string head =
        "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    (void)!write(huge, head.data(), head.size());
    const http_reply too_big = read_reply(huge, 5000);
    EXPECT_TRUE(too_big.status == 0 || too_big.status >= 400) << too_big.status;

    // ... and everybody else is served at once.
    const double before = monotonic_seconds();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(http_get(exporter.address, "/metrics", 5000).status, 200) << i;
    }
    EXPECT_LT(monotonic_seconds() - before, 5.0) << "twenty scrapes while the others hang";
}

TEST_F(exporter_http, an_idle_connection_is_closed_after_its_time_out) {
    start();
    const int fd = half_request("127.0.0.1");
    ASSERT_GE(fd, 0);
    const double before = monotonic_seconds();
    read_reply(fd, 30000); // returns when the exporter closes it
    const double waited = monotonic_seconds() - before;
    // The lower bound rules out a connection dropped right away. The upper one is below the 30 s
    // given to read_reply, so running into that limit fails too.
    EXPECT_GT(waited, 8.0);
    EXPECT_LT(waited, 25.0) << "the 10 s idle time-out";
}

TEST_F(exporter_http, tells_systemd_it_is_ready_alive_and_stopping_and_ends_cleanly_on_signals) {
    struct signal_case {
        int signal_number;
        const char *name;
        bool watchdog;
    };
    // Each round starts a new exporter in the same fixture member; the previous one has already
    // been waited for, so TearDown has only the last to deal with.
    for (const signal_case c :
         {signal_case{SIGTERM, "SIGTERM", true}, signal_case{SIGINT, "SIGINT", false},
          signal_case{SIGHUP, "SIGHUP", false}}) {
        SCOPED_TRACE(c.name);
        // A new listener for each round, so messages of an earlier exporter are not counted.
        notify_listener notify;
        std::vector<std::string> env{"NOTIFY_SOCKET=" + notify.path()};
        if (c.watchdog) {
            // In microseconds: 0.2 s, so three pings fit easily into the 5 s allowed below.
            env.push_back("WATCHDOG_USEC=200000");
        }
        start(env);
        EXPECT_TRUE(eventually([&] { return notify.count_starting("READY=1") > 0; }, 5000));
        // It must be the very first message, and it names the port actually taken.
        EXPECT_EQ(notify.messages()[0],
                  "READY=1\nSTATUS=serving 1 target(s) on " + exporter.address)
            << "ready once it listens";
        EXPECT_EQ(http_get(exporter.address, "/metrics").status, 200);
        if (c.watchdog) {
            EXPECT_TRUE(eventually(
                [&] {
                    int pings = 0;
                    for (const std::string &m : notify.messages()) {
                        pings += m == "WATCHDOG=1";
                    }
                    return pings >= 3;
                },
                5000));
        } else {
            // Used as a plain sleep, longer than the 200 ms interval of the round with a watchdog.
            poll(nullptr, 0, 300);
            EXPECT_FALSE(notify.count_starting("WATCHDOG=1") > 0) << "not asked for";
        }
        kill(exporter.process.pid, c.signal_number);
        // Status 0 shows that the signal was handled and the program left by itself.
        EXPECT_EQ(wait_program(exporter.process, 5000), 0);
        EXPECT_TRUE(notify.count_starting("STOPPING=1") > 0);
        EXPECT_NE(read_file(exporter.process.err_path).find(std::string("stopping on ") + c.name),
                  std::string::npos);
        // The refused connection makes connect_to return -1, which http_request turns into status
        // 0.
        EXPECT_EQ(http_get(exporter.address, "/metrics", 1000).status, 0) << "no longer listening";
    }
}

TEST_F(exporter_http, refuses_a_wrong_command_line_and_a_port_in_use_with_the_reason) {
    // This exporter is here to hold the port that the third case tries to take.
    start();
    struct refusal_case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // A command line that cannot be used ends with 2, a failure to listen with 1.
    const refusal_case cases[] = {
        {{"--target", "u"}, 2, "zelta-exporter: target \"u\": not NAME=KEY:PORT\n"},
        {{"--listen", "9110"}, 2, "zelta-exporter: --listen must be [ADDR]:PORT"},
        {{"--listen", exporter.address},
         1,
         "zelta-exporter: cannot listen on " + exporter.address + ": Address already in use\n"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv{ZELTA_EXPORTER_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result result = run_program(argv, {}, 5000);
        EXPECT_EQ(result.status, c.status);
        // Only the beginning is compared, so more text may follow the message.
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
    }
}

} // namespace
