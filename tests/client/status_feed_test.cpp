// The status feed of the clients that follow scans: it keeps the newest
// reply, forgets it once it is too old, and keeps the reason when zeltad does
// not answer properly, all without blocking.
#include <gtest/gtest.h>

#include "client/status_feed.h"
#include "support/process.h"
#include "udp_responder.h"

namespace {

constexpr int reply_ms = 5000;
const std::string reply = "state=ok\npid=77\nuptime_ms=1000\nscans=10\ngood=80\nfailed=0\n"
                          "recoveries=0\nreopens=0\nage_ms=1,2,3,4,5,6,7,8\n";

// Feeds until the feed has had an answer (or an error) after since_ms.
bool fed(status_feed &feed, int64_t since_ms) {
    return eventually(
        [&] {
            const int64_t now = monotonic_ms();
            feed_status(feed, now);
            return (feed.status && feed.received_ms >= since_ms) || !feed.last_error.empty();
        },
        reply_ms);
}

TEST(client_status_feed, keeps_the_newest_reply_and_forgets_an_old_one) {
    udp_responder responder(always(reply));
    status_feed feed;
    std::string error;
    ASSERT_TRUE(open_status_feed(feed, {"127.0.0.1", responder.port(), 300}, 50, error)) << error;
    const int64_t start = monotonic_ms();
    EXPECT_EQ(latest_status(feed, start), nullptr);
    ASSERT_TRUE(fed(feed, start)) << feed.last_error;
    ASSERT_NE(latest_status(feed, feed.received_ms), nullptr);
    EXPECT_EQ(latest_status(feed, feed.received_ms)->pid, 77);
    // Kept while a newer one could still come, forgotten after that.
    EXPECT_NE(latest_status(feed, feed.received_ms + 350), nullptr);
    EXPECT_EQ(latest_status(feed, feed.received_ms + 351), nullptr);
    // The next request waits for the interval; then a newer reply comes.
    const int64_t first = feed.received_ms;
    feed_status(feed, first);
    EXPECT_EQ(feed_descriptor(feed), -1);
    ASSERT_TRUE(fed(feed, first + 1));
    EXPECT_GE(feed.received_ms, first + 50);
    EXPECT_GE(responder.requests().size(), 2u);
    close_status_feed(feed);
}

TEST(client_status_feed, priming_waits_for_the_first_reply_only) {
    udp_responder slow(always(reply), 100);
    udp_responder silent([](const std::string &) { return std::nullopt; });
    status_feed answered;
    status_feed unanswered;
    std::string error;
    ASSERT_TRUE(open_status_feed(answered, {"127.0.0.1", slow.port(), reply_ms}, 0, error));
    ASSERT_TRUE(open_status_feed(unanswered, {"127.0.0.1", silent.port(), 200}, 0, error));
    EXPECT_TRUE(prime_status_feed(answered)) << answered.last_error;
    EXPECT_NE(latest_status(answered, monotonic_ms()), nullptr);
    const int64_t start = monotonic_ms();
    EXPECT_FALSE(prime_status_feed(unanswered));
    EXPECT_LT(monotonic_ms() - start, reply_ms) << "one time-out, not a retry for ever";
    EXPECT_NE(unanswered.last_error.find("within 200 ms"), std::string::npos);
    status_feed unresolved;
    EXPECT_FALSE(open_status_feed(unresolved, {"no-such-host.invalid", 1050, 200}, 0, error));
    EXPECT_FALSE(prime_status_feed(unresolved));
    close_status_feed(answered);
    close_status_feed(unanswered);
}

TEST(client_status_feed, a_daemon_that_does_not_answer_properly_leaves_the_reason) {
    struct failing {
        const char *name;
        udp_responder::answer_fn answer;
        std::string error;
    };
    const failing cases[] = {
        {"silent", [](const std::string &) { return std::nullopt; }, "within 200 ms"},
        {"malformed", always("state=ok\n"), "unexpected reply to \"status\" from 127.0.0.1:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        udp_responder responder(c.answer);
        status_feed feed;
        std::string error;
        ASSERT_TRUE(open_status_feed(feed, {"127.0.0.1", responder.port(), 200}, 20, error));
        ASSERT_TRUE(fed(feed, 0));
        EXPECT_NE(feed.last_error.find(c.error), std::string::npos) << feed.last_error;
        EXPECT_EQ(latest_status(feed, monotonic_ms()), nullptr);
        close_status_feed(feed);
    }
}

} // namespace
