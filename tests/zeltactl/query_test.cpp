// zeltactl query against a small UDP responder that answers as zeltad does,
// and against a port where nobody answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "client_block.h"

namespace {

// Runs zeltactl as a child process against loopback UDP sockets whose replies come from fixed
// tables, so no zeltad takes part. Each responder serves its socket on its own thread and logs a
// request before it replies; once the child has ended, the test compares its exit status, its
// output and the logged requests. The tables hold whole datagrams, newline included. A request
// missing from its table gets no reply, and the time-out cases are built on that.
constexpr int run_ms = 10000;
// With no traffic the serving thread looks at done_ this often, so destroying a responder waits
// about 20 ms at most.
constexpr int responder_poll_ms = 20;

// Answers the requests it knows, one datagram each; stays silent otherwise.
class responder {
  public:
    explicit responder(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 here, so the kernel picks a free port; getsockname then tells which
        // one, for port() to hand out.
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, because serve() uses fd_ at once. Starting it in the body also means that
        // lock_ and requests_, declared after thread_, already exist.
        thread_ = std::thread([this] { serve(); });
    }
    ~responder() {
        // The order matters: the flag ends the loop, the join waits for it, and only then is the
        // socket closed. Closed earlier, its descriptor number could be reused while the thread
        // still polls it.
        done_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Returns a copy made under the lock, so a test can go through it while the thread appends.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }

  private:
    void serve() {
        while (!done_) {
            pollfd waiting{fd_, POLLIN, 0};
            // 0 is a time-out and -1 an error; both go back to the loop condition, where done_ is
            // seen.
            if (poll(&waiting, 1, responder_poll_ms) != 1) {
                continue;
            }
            // A longer datagram would be cut to 256 bytes, and would then be logged and looked up
            // in that form.
            char text[256];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                recvfrom(fd_, text, sizeof text, 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (n <= 0) {
                continue;
            }
            const std::string request(text, static_cast<size_t>(n));
            {
                // Logged before the reply goes out: a client that has its reply has its request in
                // the list, so a test may read the list as soon as zeltactl ends. Unknown requests
                // are logged too.
                std::lock_guard<std::mutex> hold(lock_);
                requests_.push_back(request);
            }
            // replies_ does not change once the thread runs, so the lookup needs no lock.
            const auto found = replies_.find(request);
            if (found != replies_.end()) {
                sendto(fd_, found->second.data(), found->second.size(), 0,
                       reinterpret_cast<sockaddr *>(&from), length);
            }
        }
    }

    std::map<std::string, std::string> replies_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

// Three active channels (1, 4 and 8) at resolution 16, default units.
const std::map<std::string, std::string> default_units = {
    {"version\n", "1.0\n"},
    {"params\n", "3\n"},
    {"param 1\n", "1,\"Channel 1\",\"\",6,0,-65535.00,65535.00\n"},
    {"param 2\n", "2,\"Channel 4\",\"\",6,0,-65535.00,65535.00\n"},
    {"param 3\n", "3,\"Channel 8\",\"\",6,0,-65535.00,65535.00\n"},
    {"current\n", "   38.15\n-1250.02\n 2500.00\n"},
};

// The same channels with -u m and with -u a.
const std::map<std::string, std::string> millivolt_units = {
    {"params\n", "2\n"},
    {"param 1\n", "1,\"Channel 1\",\"mV\",7, 2,-2500,2500\n"},
    {"param 2\n", "2,\"Channel 4\",\"mV\",7, 2,-2500,2500\n"},
    {"current\n", "   61.05\n-1250.31\n"},
};
// The unit field is empty here as in default_units, yet the expected tables differ: 38.15 there is
// printed as mV, -2048 here as counts. The blank before 4095.00 must not show up in the printed
// range.
const std::map<std::string, std::string> count_units = {
    {"params\n", "1\n"},
    {"param 1\n", "1,\"Channel 2\",\"\",6,0,-4095.00, 4095.00\n"},
    {"current\n", "-2048\n"},
};

// Two limits apply: timeout_ms is zeltactl's own wait for a reply, run_ms bounds the whole child
// process. The first has to stay well below the second for zeltactl to report the time-out itself.
run_result query(int port, std::vector<std::string> request, const char *timeout_ms = "2000") {
    std::vector<std::string> args = {zeltactl(),  "query",   "-H",
                                     "127.0.0.1", "-p",      std::to_string(port),
                                     "--timeout", timeout_ms};
    args.insert(args.end(), request.begin(), request.end());
    return run_program(args, {}, run_ms);
}

struct single_case {
    std::vector<std::string> words;
    std::string sent;
    std::string printed;
};

TEST(query, each_request_is_sent_as_its_line_and_the_reply_printed) {
    const std::vector<single_case> cases = {
        {{"version"}, "version\n", "1.0\n"},
        {{"params"}, "params\n", "3\n"},
        {{"param", "2"}, "param 2\n", "2,\"Channel 4\",\"\",6,0,-65535.00,65535.00\n"},
        {{"current"}, "current\n", "   38.15\n-1250.02\n 2500.00\n"},
    };
    responder daemon(default_units);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        const auto result = query(daemon.port(), c.words);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.printed);
        // Stops the test before back() is called on an empty list, which would be undefined. One
        // responder serves all the cases and its list keeps growing, hence the look at the last
        // entry only.
        ASSERT_FALSE(daemon.requests().empty());
        EXPECT_EQ(daemon.requests().back(), c.sent);
    }
}

struct table_case {
    const char *name;
    // Points to a table at namespace scope, which outlives the copies gtest makes of the
    // parameter.
    const std::map<std::string, std::string> *replies;
    std::vector<std::string> sent;
    std::string printed;
};

class query_all : public testing::TestWithParam<table_case> {};

TEST_P(query_all, asks_params_each_param_then_current_and_prints_one_table) {
    const auto &c = GetParam();
    responder daemon(*c.replies);
    const auto result = query(daemon.port(), {"all"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Compares the whole list, so order, gaps and repeats all count: with "2\n" as the reply to
    // params, exactly param 1 and param 2 must follow, then current. A request sent twice would
    // fail here.
    EXPECT_EQ(daemon.requests(), c.sent);
    EXPECT_EQ(result.out,
              "zeltad at 127.0.0.1:" + std::to_string(daemon.port()) + ": " + c.printed);
}

const std::string table_head = "pos  channel     range                          current\n";

INSTANTIATE_TEST_SUITE_P(
    units, query_all,
    testing::Values(table_case{"default",
                               &default_units,
                               {"params\n", "param 1\n", "param 2\n", "param 3\n", "current\n"},
                               "3 active channels\n\n" + table_head +
                                   "1    Channel 1   -65535.00 .. 65535.00 counts   38.15 mV\n"
                                   "2    Channel 4   -65535.00 .. 65535.00 counts   -1250.02 mV\n"
                                   "3    Channel 8   -65535.00 .. 65535.00 counts   2500.00 mV\n"},
                    table_case{"millivolts",
                               &millivolt_units,
                               {"params\n", "param 1\n", "param 2\n", "current\n"},
                               "2 active channels\n\n" + table_head +
                                   "1    Channel 1   -2500 .. 2500 mV               61.05 mV\n"
                                   "2    Channel 4   -2500 .. 2500 mV               -1250.31 mV\n"},
                    table_case{
                        "counts",
                        &count_units,
                        {"params\n", "param 1\n", "current\n"},
                        "1 active channel\n\n" + table_head +
                            "1    Channel 2   -4095.00 .. 4095.00 counts     -2048 counts\n"}),
    [](const testing::TestParamInfo<table_case> &param_info) {
        // gtest takes only letters, digits and underscores in this name.
        return std::string(param_info.param.name);
    });

TEST(query, no_reply_within_the_time_out_fails_with_a_message) {
    // A socket that holds the port and never answers, and a position zeltad
    // does not answer for.
    responder silent({});
    responder daemon(default_units);
    struct silence {
        int port;
        std::vector<std::string> words;
        std::string unanswered;
    };
    const silence cases[] = {
        {silent.port(), {"version"}, "version"},
        {silent.port(), {"all"}, "params"},
        {daemon.port(), {"param", "4"}, "param 4"},
    };
    for (const auto &[port, words, unanswered] : cases) {
        SCOPED_TRACE(unanswered + " to port " + std::to_string(port));
        // The same 300 must come back in the message checked below.
        const auto result = query(port, words, "300");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // For "all" the message names params, the first request of the sequence: the command gives
        // up there. Param 4 fails on a responder that does answer, since default_units ends at
        // position 3.
        EXPECT_NE(result.err.find("no reply to \"" + unanswered + "\" from 127.0.0.1:"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("within 300 ms"), std::string::npos) << result.err;
    }
}

} // namespace
