// The status reply as a pure function of the health record, the channel
// types and the time of the request.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "server/server.h"

namespace {

struct status_case {
    const char *label;
    const char *types; // channel_types after start-up: '-' inactive
    health_record record;
    int64_t now_ms;
    const char *reply;
};

void PrintTo(const status_case &c, std::ostream *out) {
    *out << c.label;
}

health_record record_of(unit_state state, int pid, int64_t ready_ms, std::vector<uint64_t> counters,
                        std::vector<int64_t> last_good_ms) {
    health_record h;
    h.state = state;
    h.pid = pid;
    h.ready_ms = ready_ms;
    h.scans = counters[0];
    h.good = counters[1];
    h.failed = counters[2];
    h.recoveries = counters[3];
    h.reopens = counters[4];
    for (size_t i = 0; i < last_good_ms.size(); ++i) {
        h.last_good_ms[i] = last_good_ms[i];
    }
    return h;
}

std::string status_at(int64_t now_ms, size_t area_size = reply_area_size) {
    std::vector<char> reply(area_size + 16, '#');
    const int length = answer_request("status\n", reply.data(), area_size, now_ms);
    for (size_t i = area_size; i < reply.size(); ++i) {
        EXPECT_EQ(reply[i], '#') << "written past the area at " << i;
    }
    if (length <= 0) {
        return "";
    }
    EXPECT_EQ(std::strlen(reply.data()), static_cast<size_t>(length));
    return std::string(reply.data(), static_cast<size_t>(length));
}

class status_reply : public testing::TestWithParam<status_case> {};

// The settings every case runs with; their lines end the reply.
void set_settings() {
    key = 1098;
    resolution = 12;
    filter_factor = 10;
    std::strcpy(device, "/dev/ttyUSB0");
}
const std::string settings_lines = "key=1098\nresolution=12\nfilter=10\ndevice=/dev/ttyUSB0\n";

TEST_P(status_reply, lists_the_figures_in_order) {
    const status_case &c = GetParam();
    std::memcpy(channel_types, c.types, channel_count + 1);
    set_settings();
    health = c.record;
    EXPECT_EQ(status_at(c.now_ms), c.reply + settings_lines);
}

const int64_t t0 = 1000000; // "server ready", on the monotonic clock

INSTANTIATE_TEST_SUITE_P(
    table, status_reply,
    testing::ValuesIn(std::vector<status_case>{
        {"the_example", "SSSS----",
         record_of(unit_state::ok, 12345, t0, {61, 488, 0, 0, 0},
                   {t0 + 5009, t0 + 4999, t0 + 4989, t0 + 4979, t0, t0, t0, t0}),
         t0 + 5012,
         "state=ok\npid=12345\nuptime_ms=5012\nscans=61\ngood=488\nfailed=0\nrecoveries=0\nreopens="
         "0\n"
         "age_ms=3,13,23,33,-,-,-,-\nlate=0\n"},
        // No good reading yet: ages count from "server ready".
        {"at_start", "S--A---S",
         record_of(unit_state::ok, 7, t0, {0, 0, 0, 0, 0}, {t0, t0, t0, t0, t0, t0, t0, t0}), t0,
         "state=ok\npid=7\nuptime_ms=0\nscans=0\ngood=0\nfailed=0\nrecoveries=0\nreopens=0\n"
         "age_ms=0,-,-,0,-,-,-,0\nlate=0\n"},
        {"silent", "SSSSSSSS",
         record_of(unit_state::silent, 99, t0, {3, 16, 9, 2, 0},
                   {t0 + 100, t0 + 200, t0 + 300, t0 + 400, t0 + 500, t0 + 600, t0 + 700,
                    t0 + 800}),
         t0 + 20800,
         "state=silent\npid=99\nuptime_ms=20800\nscans=3\ngood=16\nfailed=9\nrecoveries=2\nreopens="
         "0\n"
         "age_ms=20700,20600,20500,20400,20300,20200,20100,20000\nlate=0\n"},
        {"unplugged", "-------S",
         record_of(unit_state::unplugged, 99, t0, {40, 30, 10, 2, 1},
                   {t0, t0, t0, t0, t0, t0, t0, t0 + 5}),
         t0 + 65,
         "state=unplugged\npid=99\nuptime_ms=65\nscans=40\ngood=30\nfailed=10\nrecoveries="
         "2\nreopens=1\n"
         "age_ms=-,-,-,-,-,-,-,60\nlate=0\n"},
        // A time before the record's own reads as 0, never as a negative age.
        {"late", "SS------",
         [] {
             health_record h = record_of(unit_state::late, 42, t0, {9, 9, 0, 0, 0},
                                         {t0 + 40, t0 + 20, t0, t0, t0, t0, t0, t0});
             h.late = 9;
             return h;
         }(),
         t0 + 50,
         "state=late\npid=42\nuptime_ms=50\nscans=9\ngood=9\nfailed=0\nrecoveries=0\nreopens=0\n"
         "age_ms=10,30,-,-,-,-,-,-\nlate=9\n"},
        {"time_before_the_record", "SS------",
         record_of(unit_state::ok, 1, t0, {0, 0, 0, 0, 0}, {t0, t0 + 50, t0, t0, t0, t0, t0, t0}),
         t0 + 10,
         "state=ok\npid=1\nuptime_ms=10\nscans=0\ngood=0\nfailed=0\nrecoveries=0\nreopens=0\n"
         "age_ms=10,0,-,-,-,-,-,-\nlate=0\n"},
    }),
    [](const testing::TestParamInfo<status_case> &param_info) {
        return std::string(param_info.param.label);
    });

// Every figure at its widest: the reply is as long as the area allows for,
// and it is sent whole.
TEST(status_reply_size, the_longest_reply_fits_whole) {
    std::memcpy(channel_types, "SSSSSSSS", channel_count + 1);
    const uint64_t most = UINT64_MAX;
    health = record_of(
        unit_state::unplugged, INT_MIN, INT64_MIN, {most, most, most, most, most},
        {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN});
    health.late = most;
    key = INT_MIN;
    resolution = INT_MIN;
    filter_factor = INT_MIN;
    const std::string long_path(device_path_size - 1, 'p');
    std::strcpy(device, long_path.c_str());
    const std::string reply = status_at(INT64_MAX);
    const std::string big = "9223372036854775807";
    const std::string counter = "18446744073709551615";
    std::string expected = "state=unplugged\npid=-2147483648\nuptime_ms=" + big + "\n";
    for (const char *name : {"scans", "good", "failed", "recoveries", "reopens"}) {
        expected += std::string(name) + "=" + counter + "\n";
    }
    expected += "age_ms=" + big;
    for (int i = 1; i < channel_count; ++i) {
        expected += "," + big;
    }
    expected += "\nlate=" + counter + "\n";
    expected += "key=-2147483648\nresolution=-2147483648\nfilter=-2147483648\n";
    expected += "device=..." + std::string(status_device_length - 3, 'p') + "\n";
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(reply.size(), static_cast<size_t>(longest_status_reply));
    EXPECT_GT(reply.size(), 200u) << "longer than the area of the other replies";
}

// The path as given, up to its bound; longer, its end after "..."; a control
// byte never breaks the reply's lines.
TEST(status_reply_device, is_bounded_and_on_one_line) {
    std::memcpy(channel_types, "SSSSSSSS", channel_count + 1);
    set_settings();
    health = record_of(unit_state::ok, 5, t0, {0, 0, 0, 0, 0}, {t0, t0, t0, t0, t0, t0, t0, t0});
    const std::string at_bound = "/dev/" + std::string(status_device_length - 6, 'x') + "Z";
    const std::string over = "/dev/serial/by-id/" + std::string(300, 'y') + "-port0";
    const struct {
        std::string path, shown;
    } cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"", ""},
        {at_bound, at_bound},
        {at_bound + "Q", "..." + at_bound.substr(4) + "Q"},
        {over, "..." + over.substr(over.size() - (status_device_length - 3))},
        {"/tmp/a\nstate=ok\r\x7f\tb", "/tmp/a?state=ok???b"},
        {"/dev/\xc3\xa9t\xe9", "/dev/\xc3\xa9t\xe9"}, // other bytes as they are
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::strcpy(device, c.path.c_str());
        const std::string reply = status_at(t0);
        const size_t at = reply.find("\ndevice=");
        ASSERT_NE(at, std::string::npos) << reply;
        EXPECT_EQ(reply.substr(at + 8), c.shown + "\n");
        EXPECT_LE(c.shown.size(), static_cast<size_t>(status_device_length));
    }
}

TEST(status_reply_size, a_reply_that_does_not_fit_is_none) {
    std::memcpy(channel_types, "SSSSSSSS", channel_count + 1);
    set_settings();
    health =
        record_of(unit_state::ok, 12345, t0, {61, 488, 0, 0, 0}, {t0, t0, t0, t0, t0, t0, t0, t0});
    const std::string whole = status_at(t0 + 5);
    ASSERT_FALSE(whole.empty());
    for (size_t area : {size_t{0}, size_t{1}, size_t{20}, whole.size()}) {
        SCOPED_TRACE(area);
        EXPECT_EQ(status_at(t0 + 5, area), "");
    }
    EXPECT_EQ(status_at(t0 + 5, whole.size() + 1), whole);
}

TEST(status_request, only_the_exact_text_is_answered) {
    std::memcpy(channel_types, "SSSSSSSS", channel_count + 1);
    health = record_of(unit_state::ok, 5, t0, {0, 0, 0, 0, 0}, {t0, t0, t0, t0, t0, t0, t0, t0});
    for (const char *text : {"status", "status\r\n", "STATUS\n", "Status\n", "status \n",
                             "status\nx", " status\n", "statu\n", "status\n\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        char reply[reply_area_size];
        EXPECT_EQ(answer_request(text, reply, sizeof reply, t0), 0);
    }
    char reply[reply_area_size];
    EXPECT_GT(answer_request("status\n", reply, sizeof reply, t0), 0);
}

// Answering reads the record and changes nothing.
TEST(status_request, leaves_the_record_as_it_was) {
    std::memcpy(channel_types, "S-S-S-S-", channel_count + 1);
    health =
        record_of(unit_state::silent, 5, t0, {1, 2, 3, 4, 5}, {t0, t0, t0, t0, t0, t0, t0, t0});
    health.failed_in_row = 3;
    const health_record before = health;
    status_at(t0 + 1000);
    EXPECT_EQ(std::memcmp(&before, &health, sizeof health), 0);
}

} // namespace
