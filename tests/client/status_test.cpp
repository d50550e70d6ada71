// The status reply: each field into the struct, names of later daemons
// ignored, every kind of malformed text refused with a reason.
#include <gtest/gtest.h>

#include "client/status.h"

namespace {

const std::string good_reply = "state=ok\n"
                               "pid=12345\n"
                               "uptime_ms=5012\n"
                               "scans=61\n"
                               "good=488\n"
                               "failed=0\n"
                               "recoveries=0\n"
                               "reopens=0\n"
                               "age_ms=3,13,23,33,-,-,-,-\n";

// good_reply with one line replaced (or removed, with an empty with).
std::string with_line(const std::string &name, const std::string &with) {
    std::string text = good_reply;
    const size_t at = text.find(name + "=");
    const size_t end = text.find('\n', at) + 1;
    return text.replace(at, end - at, with);
}

TEST(client_status, every_field_is_read) {
    daemon_status s;
    std::string error;
    ASSERT_TRUE(parse_status_reply(good_reply, s, error)) << error;
    EXPECT_EQ(s.state, unit_state::ok);
    EXPECT_EQ(s.pid, 12345);
    EXPECT_EQ(s.uptime_ms, 5012u);
    EXPECT_EQ(s.scans, 61u);
    EXPECT_EQ(s.good, 488u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(s.recoveries, 0u);
    EXPECT_EQ(s.reopens, 0u);
    const std::optional<uint64_t> none;
    EXPECT_EQ(s.age_ms,
              (std::array<std::optional<uint64_t>, 8>{3, 13, 23, 33, none, none, none, none}));
    EXPECT_TRUE(channel_active(s, 3));
    EXPECT_FALSE(channel_active(s, 4));
    EXPECT_FALSE(channel_active(s, 8));
    EXPECT_FALSE(s.late || s.key || s.resolution || s.filter || s.device)
        << "an older daemon's reply has none of the later lines";
}

const std::string settings_lines =
    "late=7\nkey=1098\nresolution=12\nfilter=10\ndevice=/dev/serial/by-id/usb-x=y\n";

TEST(client_status, the_later_lines_are_read_when_they_come) {
    daemon_status s;
    std::string error;
    ASSERT_TRUE(parse_status_reply(with_line("state", "state=late\n") + settings_lines, s, error))
        << error;
    EXPECT_EQ(s.state, unit_state::late);
    EXPECT_EQ(s.late, 7u);
    EXPECT_EQ(s.key, 1098);
    EXPECT_EQ(s.resolution, 12);
    EXPECT_EQ(s.filter, 10);
    EXPECT_EQ(s.device, "/dev/serial/by-id/usb-x=y");

    // Each one alone, the others absent.
    ASSERT_TRUE(parse_status_reply(good_reply + "key=2147483647\n", s, error)) << error;
    EXPECT_EQ(s.key, 2147483647);
    EXPECT_FALSE(s.late || s.resolution || s.filter || s.device);
    ASSERT_TRUE(parse_status_reply(good_reply + "device=\n", s, error)) << error;
    EXPECT_EQ(s.device, "");
}

TEST(client_status, later_names_order_and_full_64_bit_counters_are_accepted) {
    struct accepted {
        const char *name;
        std::string reply;
        unit_state state;
        uint64_t failed;
    };
    const accepted cases[] = {
        {"silent", with_line("state", "state=silent\n"), unit_state::silent, 0},
        {"unplugged", with_line("state", "state=unplugged\n"), unit_state::unplugged, 0},
        {"unknown names anywhere", "temperature_c=41\n" + good_reply + "x=\n" + "note=a=b\n",
         unit_state::ok, 0},
        {"another order", "age_ms=1,2,3,4,5,6,7,8\n" + with_line("age_ms", ""), unit_state::ok, 0},
        {"largest counter", with_line("failed", "failed=18446744073709551615\n"), unit_state::ok,
         UINT64_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        daemon_status s;
        std::string error;
        ASSERT_TRUE(parse_status_reply(c.reply, s, error)) << error;
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.failed, c.failed);
        EXPECT_EQ(s.pid, 12345);
    }
}

TEST(client_status, malformed_replies_are_refused_with_the_reason) {
    struct refused {
        std::string reply;
        std::string error;
    };
    const refused cases[] = {
        {"", "empty status reply"},
        {good_reply.substr(0, good_reply.size() - 1),
         "status reply line 9: no line feed at its end"},
        {with_line("reopens", ""), "status reply without reopens"},
        {good_reply + "scans=62\n", "status reply line 10: scans given twice"},
        {with_line("good", "good 488\n"), "status reply line 5: not name=value: good 488"},
        {with_line("good", "=488\n"), "status reply line 5: not name=value: =488"},
        {with_line("good", "\n"), "status reply line 5: not name=value: "},
        {with_line("state", "state=OK\n"), "status reply line 1: bad value for state: OK"},
        {with_line("state", "state=resetting\n"),
         "status reply line 1: bad value for state: resetting"},
        {with_line("pid", "pid=0\n"), "status reply line 2: bad value for pid: 0"},
        {with_line("pid", "pid=2147483648\n"),
         "status reply line 2: bad value for pid: 2147483648"},
        {with_line("scans", "scans=-1\n"), "status reply line 4: bad value for scans: -1"},
        {with_line("scans", "scans=+1\n"), "status reply line 4: bad value for scans: +1"},
        {with_line("scans", "scans= 1\n"), "status reply line 4: bad value for scans:  1"},
        {with_line("scans", "scans=61\r\n"), "status reply line 4: bad value for scans: 61\r"},
        {with_line("scans", "scans=\n"), "status reply line 4: bad value for scans: "},
        {with_line("failed", "failed=18446744073709551616\n"),
         "status reply line 6: bad value for failed: 18446744073709551616"},
        {with_line("age_ms", "age_ms=1,2,3,4,5,6,7\n"),
         "status reply line 9: bad value for age_ms: 1,2,3,4,5,6,7"},
        {with_line("age_ms", "age_ms=1,2,3,4,5,6,7,8,9\n"),
         "status reply line 9: bad value for age_ms: 1,2,3,4,5,6,7,8,9"},
        {with_line("age_ms", "age_ms=1,2,,4,5,6,7,8\n"),
         "status reply line 9: bad value for age_ms: 1,2,,4,5,6,7,8"},
        {with_line("age_ms", "age_ms=1,2,3,4,5,6,7,8,\n"),
         "status reply line 9: bad value for age_ms: 1,2,3,4,5,6,7,8,"},
        {with_line("age_ms", "age_ms=1,2,3,4,5,6,7,--\n"),
         "status reply line 9: bad value for age_ms: 1,2,3,4,5,6,7,--"},
        {std::string("state=ok\0\n", 10) + good_reply.substr(9), "status reply holds a zero byte"},
        {good_reply + "late=-1\n", "status reply line 10: bad value for late: -1"},
        {good_reply + "key=0\n", "status reply line 10: bad value for key: 0"},
        {good_reply + "key=2147483648\n", "status reply line 10: bad value for key: 2147483648"},
        {good_reply + "key=1098\nkey=1099\n", "status reply line 11: key given twice"},
        {good_reply + "resolution=7\n", "status reply line 10: bad value for resolution: 7"},
        {good_reply + "resolution=17\n", "status reply line 10: bad value for resolution: 17"},
        {good_reply + "filter=0\n", "status reply line 10: bad value for filter: 0"},
        {good_reply + "device=a\ndevice=b\n", "status reply line 11: device given twice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        daemon_status s;
        s.pid = 777;
        std::string error;
        EXPECT_FALSE(parse_status_reply(c.reply, s, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(s.pid, 777) << "a refused reply leaves the struct as it was";
    }
}

TEST(client_status, state_names_are_the_reply_words) {
    EXPECT_STREQ(state_name(unit_state::ok), "ok");
    EXPECT_STREQ(state_name(unit_state::silent), "silent");
    EXPECT_STREQ(state_name(unit_state::unplugged), "unplugged");
    EXPECT_STREQ(state_name(unit_state::late), "late");
}

} // namespace
