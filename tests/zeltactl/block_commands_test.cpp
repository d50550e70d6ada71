// zeltactl's commands on the shared block (show, record, stop, watch without a
// terminal, remove) and status, run as a program against a real segment, a
// stand-in daemon and a stand-in status responder.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/shm.h>
#include <unistd.h>

#include "client/daemon_process.h"
#include "client/query.h"
#include "client_block.h"
#include "udp_responder.h"

namespace {

constexpr int run_ms = 10000; // generous: the machine may be busy
constexpr int quiet_ms = 200; // how long an absence of output must last

// Channels 1, 2, 3 and 5 active; at 600 ms a scan, stale after 1800 ms.
const std::string mixed_ages = "3,1800,1801,-,99999,-,-,-";

class block_commands : public testing::Test {
  protected:
    client_block segment;
    // -1 while there is no such process. A test that reaps the daemon itself must set this back to
    // -1, because TearDown ends whatever pid stands here.
    pid_t daemon = -1;
    pid_t other_client = -1;
    child_process client;
    // A port where nothing listens: the status request is refused at once.
    std::string no_status_port = std::to_string(free_udp_port());

    void TearDown() override {
        // The client is stopped before its output files are unlinked and before the daemon it may
        // be following goes away.
        stop_program(client);
        unlink(client.out_path.c_str());
        unlink(client.err_path.c_str());
        end_process(daemon);
        end_process(other_client);
    }
    // Puts the program's path in front, so args starts with the command's name. Returns when the
    // program has ended or has been killed after timeout_ms.
    run_result zeltactl_run(std::vector<std::string> args, int timeout_ms = run_ms) {
        args.insert(args.begin(), zeltactl());
        return run_program(args, {}, timeout_ms);
    }
    // Returns while the client is still starting: wait with client_has_lines before publishing a
    // scan, or the client may take that scan as its starting point. There is one client per test,
    // since a second call would overwrite the first one's pid and paths.
    void start_client(std::vector<std::string> args) {
        args.insert(args.begin(), zeltactl());
        client = start_program(args);
    }
    // The client's output without record's comment block.
    std::vector<std::string> client_lines() {
        std::vector<std::string> lines = lines_of(read_file(client.out_path));
        std::erase_if(lines, [](const std::string &line) { return line.rfind("# ", 0) == 0; });
        return lines;
    }
    // Accepts more lines than asked for, so a surplus line does not look like a time-out; tests
    // that care about the exact number compare it afterwards. Each poll reads the whole output
    // file again.
    bool client_has_lines(size_t count) {
        return eventually([&] { return client_lines().size() >= count; }, run_ms);
    }
    // A stand-in daemon on the segment, with the test itself detached unless
    // it goes on publishing scans.
    void attach_daemon(daemon_reply reply, bool key_lock = true, bool stay_attached = false) {
        // Written while the test is still attached, and before the daemon starts, so the daemon
        // finds the block marked as running.
        segment.set(segment.block().running, 1);
        if (!stay_attached) {
            segment.detach();
        }
        daemon = start_fake_daemon(segment.key(), reply, key_lock);
        // A child forked while the test is attached holds the test's attach too.
        const int attaches = stay_attached ? 3 : 1;
        // Without this wait a command could run before the daemon is attached or holds the key's
        // lock, and would report that there is none. A failed ASSERT here leaves just this helper.
        ASSERT_TRUE(eventually(
            [&] {
                uint64_t inode = 0;
                return segment.attach_count() == attaches &&
                       (!key_lock || find_key_lock(segment.key(), inode));
            },
            run_ms));
    }
    // Another client that stays attached, such as a watch.
    // Forked while the test is attached, it holds the test's attach too.
    void attach_other_client() {
        // Taken before the fork. With the test detached and a daemon attached, 1 becomes 2; with
        // just the test attached, 1 becomes 3, for the inherited attach and the child's own.
        const int expected = segment.attach_count() + (segment.attached() ? 2 : 1);
        // Started without the key's lock, so that it counts as an attached process but not as the
        // zeltad of this key.
        other_client = start_fake_daemon(segment.key(), daemon_reply::never_detach, false);
        ASSERT_TRUE(eventually([&] { return segment.attach_count() == expected; }, run_ms));
    }
};

TEST_F(block_commands, show_without_a_status_reply_shows_the_block_alone) {
    segment.set(segment.block().running, 1);
    segment.set(segment.block().scan_count, 41);
    // The scan raises scan_count from 41 to 42. As the rows below show, channel n gets the given
    // value plus 100 (n - 1) as its filtered reading and 1 more as its raw one: channel 8 has
    // -1200 + 700 = -500 and -499.
    segment.publish_scan(-1200);
    const auto result = zeltactl_run({"show", "-k", segment.key_text(), "-p", no_status_port});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = lines_of(result.out);
    // Seven lines come before the channels, the last of them the column titles, then one row for
    // each of the eight channels: 7 + 8 = 15.
    ASSERT_EQ(lines.size(), 15u) << result.out;
    // The one other process is the test, which has stayed attached.
    EXPECT_EQ(lines[1], "daemon      attached (1 other process on the segment)");
    EXPECT_EQ(lines[2], "running     1");
    EXPECT_EQ(lines[3], "scan_count  42");
    EXPECT_EQ(lines[4],
              "state       unknown (no status reply: whether the values are fresh is not known)");
    EXPECT_EQ(lines[6], "channel  filtered_mv  raw_mv         value  unit  name");
    EXPECT_EQ(lines[7], "      1        -1200   -1199          -1.2  V     channel 1");
    EXPECT_EQ(lines[14], "      8         -500    -499          -0.5  V     channel 8");
    EXPECT_NE(result.err.find("no reply to \"status\" from localhost:" + no_status_port +
                              ": nothing listens on that port"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("showing the block alone"), std::string::npos) << result.err;
}

TEST_F(block_commands, show_marks_stale_channels_and_shows_inactive_ones_as_a_dash) {
    segment.publish_scan(100);
    udp_responder status(always(status_text(4242, "silent", mixed_ages)));
    const std::string port = std::to_string(status.port());
    const auto shown = zeltactl_run({"show", "-k", segment.key_text(), "-p", port});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const auto lines = lines_of(shown.out);
    // One line more than without a status reply: stale_ms at index 5 moves the column titles to 7
    // and the first channel to 8.
    ASSERT_EQ(lines.size(), 16u) << shown.out;
    EXPECT_EQ(lines[4], "state       silent (pid 4242, up 1 min 00 s)");
    EXPECT_EQ(lines[5], "stale_ms    1800 (default: three mean scan periods, at least 1000)");
    EXPECT_EQ(lines[7], "channel  filtered_mv  raw_mv  age_ms                   value  unit  name");
    // The limit itself is still fresh: 1800 has no mark, 1801 is stale. A channel without an age
    // is inactive, and its readings become dashes although the block holds numbers for it.
    const std::vector<std::string> rows = {
        "      1          100     101       3                     0.1  V     channel 1",
        "      2          200     201    1800                     0.2  V     channel 2",
        "      3          300     301    1801  stale              0.3  V     channel 3",
        "      4            -       -       -  inactive             -  V     channel 4",
        "      5          500     501   99999  stale              0.5  V     channel 5",
        "      6            -       -       -  inactive             -  V     channel 6",
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(lines[8 + i], rows[i]);
    }
    EXPECT_EQ(shown.err, "");

    // With the limit at 2 ms, channel 1's age of 3 ms, fresh in the run before, becomes stale.
    const auto own_limit =
        zeltactl_run({"show", "-k", segment.key_text(), "-p", port, "--stale-ms", "2"});
    EXPECT_EQ(lines_of(own_limit.out)[5], "stale_ms    2 (--stale-ms)");
    EXPECT_EQ(lines_of(own_limit.out)[8],
              "      1          100     101       3  stale              0.1  V     channel 1");
}

TEST_F(block_commands, show_json_adds_state_ages_and_stale_marks) {
    segment.publish_scan(7);
    // Channel 8's raw reading now differs from its filtered one by more than the usual 1. Its
    // value must still be 0.707, from the filtered 707 mV.
    segment.set(segment.block().raw_mv[7], -2500);
    // With the test detached no process is on the segment, hence false and 0 in the text expected
    // next.
    segment.detach();
    const std::string block_part =
        "{\"key\":" + segment.key_text() +
        ",\"daemon_attached\":false,\"other_attaches\":0,\"running\":0,"
        "\"scan_count\":1,\"filtered_mv\":[7,107,207,307,407,507,607,707],"
        "\"raw_mv\":[8,108,208,308,408,508,608,-2500]";
    const auto alone =
        zeltactl_run({"show", "--json", "-k", segment.key_text(), "-p", no_status_port});
    ASSERT_EQ(alone.status, 0) << alone.err;
    // Builds the end of the object from one character per channel: '-' gives a null value, any
    // other character the number. For channel 3 the value is "0." + "2" + "07", which is 207 mV in
    // volts.
    const auto channels = [](const std::string &inactive) {
        std::string text = ",\"unit\":null,\"channels\":[";
        for (int n = 1; n <= ZELTA_CHANNELS; ++n) {
            const std::string value = inactive[static_cast<size_t>(n - 1)] == '-'
                                          ? "null"
                                          : "0." + std::to_string(n - 1) + "07";
            text += std::string(n == 1 ? "" : ",") + "{\"channel\":" + std::to_string(n) +
                    ",\"name\":\"channel " + std::to_string(n) +
                    "\",\"unit\":\"V\",\"scale\":1,\"offset\":0,\"value\":" + value + "}";
        }
        return text + "]}\n";
    };
    // Without a status reply nothing is known about ages, so no channel counts as inactive and all
    // eight values are given.
    EXPECT_EQ(alone.out, block_part + ",\"state\":null,\"stale_ms\":null,"
                                      "\"age_ms\":[null,null,null,null,null,null,null,null],"
                                      "\"stale\":[null,null,null,null,null,null,null,null]" +
                             channels("SSSSSSSS"));

    udp_responder status(always(status_text(4242, "ok", mixed_ages)));
    const auto with_status = zeltactl_run(
        {"show", "--json", "-k", segment.key_text(), "-p", std::to_string(status.port())});
    ASSERT_EQ(with_status.status, 0) << with_status.err;
    // Channels 4, 6, 7 and 8 have no age: their age, stale mark and value are all null, not false
    // or 0, while filtered_mv and raw_mv still list every number in the block.
    EXPECT_EQ(with_status.out, block_part +
                                   ",\"state\":\"ok\",\"stale_ms\":1800,"
                                   "\"age_ms\":[3,1800,1801,null,99999,null,null,null],"
                                   "\"stale\":[false,false,true,null,true,null,null,null]" +
                                   channels("SSS-S---"));
}

TEST_F(block_commands, show_refuses_a_status_reply_from_another_zeltad_than_the_keys) {
    attach_daemon(daemon_reply::never_detach);
    // A pid that differs from the one holding the key's lock: the reply is well formed but belongs
    // to some other process.
    udp_responder status(always(status_text(daemon + 1, "ok", mixed_ages)));
    const auto shown = zeltactl_run(
        {"show", "--json", "-k", segment.key_text(), "-p", std::to_string(status.port())});
    // The mismatch is a warning, not a failure: the reply is dropped, the state becomes null, and
    // the block is still printed with status 0.
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("\"state\":null"), std::string::npos) << shown.out;
    EXPECT_NE(shown.err.find("comes from pid " + std::to_string(daemon + 1) + ", but key " +
                             segment.key_text() + " is held by zeltad (pid " +
                             std::to_string(daemon) + ") (is -p right?)"),
              std::string::npos)
        << shown.err;
}

TEST_F(block_commands, status_lays_out_the_health_reply) {
    // 7260000 ms over 12100 scans is 600 ms a scan. Three of those are 1800 ms, above the least
    // limit of 1000. The uptime is 7260 s, which is 2 h 01 min.
    udp_responder responder(always(status_text(4242, "unplugged", mixed_ages, 7260000, 12100)));
    const std::string port = std::to_string(responder.port());
    const auto text = zeltactl_run({"status", "-H", "127.0.0.1", "-p", port});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "zeltad      pid 4242 at 127.0.0.1:" + port +
                            "\n"
                            "state       unplugged\n"
                            "uptime      2 h 01 min (7260000 ms)\n"
                            "scans       12100 (600 ms a scan)\n"
                            "good        480\n"
                            "failed      3\n"
                            "recoveries  1\n"
                            "reopens     2\n"
                            "stale_ms    1800 (default: three mean scan periods, at least 1000)\n"
                            "\n"
                            "channel  age_ms            name\n"
                            "      1       3            channel 1\n"
                            "      2    1800            channel 2\n"
                            "      3    1801  stale     channel 3\n"
                            "      4       -  inactive  channel 4\n"
                            "      5   99999  stale     channel 5\n"
                            "      6       -  inactive  channel 6\n"
                            "      7       -  inactive  channel 7\n"
                            "      8       -  inactive  channel 8\n");
    // A limit of 5000 ms takes the stale mark off channel 3 (1801 ms) and leaves it on channel 5
    // (99999 ms).
    const auto json = zeltactl_run({"status", "--json", "-p", port, "--stale-ms", "5000"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The last three fields are null because this reply has no resolution or filter line.
    EXPECT_EQ(json.out, "{\"state\":\"unplugged\",\"pid\":4242,\"uptime_ms\":7260000,"
                        "\"scans\":12100,\"good\":480,\"failed\":3,\"recoveries\":1,"
                        "\"reopens\":2,\"stale_ms\":5000,"
                        "\"age_ms\":[3,1800,1801,null,99999,null,null,null],"
                        "\"stale\":[false,false,false,null,true,null,null,null],"
                        "\"resolution\":null,\"filter\":null,\"filter_time_constant_s\":null}\n");
}

TEST_F(block_commands, status_and_show_give_the_filters_time_constant_in_seconds) {
    // 600 ms a scan, factor 10: 6 s.
    udp_responder responder(
        always(status_text(4242, "ok", mixed_ages, 7260000, 12100) +
               "late=0\nkey=" + segment.key_text() + "\nresolution=12\nfilter=10\n"));
    const std::string port = std::to_string(responder.port());
    const auto text = zeltactl_run({"status", "-p", port});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("reopens     2\n"
                            "resolution  12 bits\n"
                            "filter      factor 10: time constant 6.00 s (10 x 600 ms a scan)\n"),
              std::string::npos)
        << text.out;
    const auto json = zeltactl_run({"status", "--json", "-p", port});
    EXPECT_NE(json.out.find(",\"resolution\":12,\"filter\":10,\"filter_time_constant_s\":6}"),
              std::string::npos)
        << json.out;
    segment.publish_scan(100);
    const auto shown = zeltactl_run({"show", "-k", segment.key_text(), "-p", port});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The filter line comes right after stale_ms, which is at index 5 once there is a status
    // reply.
    EXPECT_EQ(lines_of(shown.out)[6],
              "filter      factor 10: time constant 6.00 s (10 x 600 ms a scan)");
}

TEST_F(block_commands, status_fails_when_nothing_or_nonsense_answers) {
    // Answers every request, but with a line that has no equals sign, so the failure lies in
    // reading the reply and not in getting one.
    udp_responder nonsense(always("1.0\n"));
    const struct {
        std::string port;
        std::string error;
    } cases[] = {
        {no_status_port, "zeltactl: no reply to \"status\" from localhost:" + no_status_port +
                             ": nothing listens on that port"},
        {std::to_string(nonsense.port()),
         "zeltactl: unexpected reply to \"status\" from localhost:" +
             std::to_string(nonsense.port()) + ": status reply line 1: not name=value: 1.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        const auto result = zeltactl_run({"status", "-p", c.port});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // Just the start is compared, so more text may follow the message.
        EXPECT_EQ(result.err.substr(0, c.error.size()), c.error);
    }
}

TEST_F(block_commands, commands_on_a_missing_segment_fail_with_a_message) {
    const int missing = unique_key();
    // Removes a segment that may have been left under this key, so that the key is surely without
    // one.
    remove_segment(missing);
    // The commands run without -p: the missing block must be reported whatever a status request
    // would give.
    for (const char *command : {"show", "watch", "record", "stop", "remove"}) {
        SCOPED_TRACE(command);
        const auto result = zeltactl_run({command, "-k", std::to_string(missing)});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("no shared block under key " + std::to_string(missing)),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// 36 columns: three for time and count, then eight each of filtered readings, values and raw
// readings, then the state and eight ages. The rows compared below follow this order, with the
// values between the filtered and the raw readings.
const std::string record_header =
    "time,monotonic_s,scan_count,filtered_mv_1,filtered_mv_2,filtered_mv_3,filtered_mv_4,"
    "filtered_mv_5,filtered_mv_6,filtered_mv_7,filtered_mv_8,value_1,value_2,value_3,value_4,"
    "value_5,value_6,value_7,value_8,raw_mv_1,raw_mv_2,"
    "raw_mv_3,raw_mv_4,raw_mv_5,raw_mv_6,raw_mv_7,raw_mv_8,state,age_ms_1,age_ms_2,"
    "age_ms_3,age_ms_4,age_ms_5,age_ms_6,age_ms_7,age_ms_8";

// A row from its scan_count on: past the two clock columns.
std::string after_clocks(const std::string &row) {
    // The result starts with the comma before scan_count: "t,1.5,7,10" gives ",7,10". A row
    // without any comma comes back whole.
    const size_t first = row.find(',');
    return first == std::string::npos ? row : row.substr(row.find(',', first + 1));
}

TEST_F(block_commands, record_writes_a_header_then_one_row_per_new_scan) {
    segment.set(segment.block().running, 1);
    start_client({"record", "-k", segment.key_text(), "--count", "2", "-p", no_status_port});
    // The header comes once the scan count to follow has been taken.
    ASSERT_TRUE(client_has_lines(1));
    EXPECT_EQ(client_lines()[0], record_header);
    const std::string head = read_file(client.out_path);
    // rfind with position 0 finds the text at the very start or not at all, so this tests how the
    // file begins.
    EXPECT_EQ(head.rfind("# zeltactl record\n# unit: -\n# key: " + segment.key_text() +
                             "\n# values: filtered\n# resolution: unknown\n# filter: unknown\n"
                             "# channel 1: name=\"channel 1\" unit=\"V\" scale=1 offset=0\n",
                         0),
              0u)
        << head;

    segment.publish_scan(1000);
    ASSERT_TRUE(client_has_lines(2));
    // No new scan, no new row.
    usleep(quiet_ms * 1000);
    // A recorder that wrote a row on each poll instead of on each new scan would have more than
    // two lines by now.
    ASSERT_EQ(client_lines().size(), 2u);
    const std::string row = client_lines()[1];
    // The time stamp is 24 characters long, so its Z is at index 23; the row must be longer than
    // that for the index to be valid.
    EXPECT_EQ(row.size() > 24 ? row[23] : ' ', 'Z') << row; // 2024-05-01T12:00:00.250Z
    // Nothing answers status: state and ages stay empty.
    EXPECT_EQ(after_clocks(row), ",1,1000,1100,1200,1300,1400,1500,1600,1700,"
                                 "1,1.1,1.2,1.3,1.4,1.5,1.6,1.7,1001,1101,1201,1301,"
                                 "1401,1501,1601,1701,,,,,,,,,");

    // A negative reading in channel 1 with positive ones after it: channel 2 has -3 + 100 = 97 mV,
    // so the sign must be kept for each channel by itself.
    segment.publish_scan(-3);
    ASSERT_TRUE(client_has_lines(3));
    // The header does not count towards --count; the client must end by itself after the second
    // row.
    EXPECT_EQ(wait_program(client, run_ms), 0) << "--count 2 ends after two rows";
    const std::string last = client_lines()[2];
    EXPECT_EQ(after_clocks(last), ",2,-3,97,197,297,397,497,597,697,-0.003,0.097,0.197,0.297,"
                                  "0.397,0.497,0.597,0.697,-2,98,198,298,398,498,598,698,,,,,,,,,");
    // The monotonic column: seconds with milliseconds, not going back.
    const double first_s = std::stod(row.substr(row.find(',') + 1));
    const double last_s = std::stod(last.substr(last.find(',') + 1));
    EXPECT_GE(last_s, first_s);
    EXPECT_NE(read_file(client.err_path).find("the state and age columns stay empty"),
              std::string::npos);
}

TEST_F(block_commands, record_ends_each_row_with_the_state_and_the_ages) {
    segment.set(segment.block().running, 1);
    // Two lines are added to the usual reply so that the head of the record can name the
    // resolution and the filter.
    udp_responder status(always(status_text(4242, "silent", mixed_ages) +
                                "resolution=12\nfilter=10\n"));
    start_client({"record", "-k", segment.key_text(), "--count", "1", "-p",
                  std::to_string(status.port()), "--raw"});
    // The header must be out before the scan is published, or the client could start from that
    // scan and wait for another.
    ASSERT_TRUE(client_has_lines(1));
    segment.publish_scan(10);
    EXPECT_EQ(wait_program(client, run_ms), 0);
    const auto lines = client_lines();
    ASSERT_EQ(lines.size(), 2u);
    // --raw: the raw readings and their values, no filtered column.
    EXPECT_EQ(lines[0].substr(0, 55), "time,monotonic_s,scan_count,raw_mv_1,raw_mv_2,raw_mv_3,");
    EXPECT_EQ(lines[0].find("filtered"), std::string::npos);
    // With --raw the values come from the raw readings: channel 1 has 10 + 1 = 11 mV, so 0.011. An
    // inactive channel leaves its age empty but keeps its place, as channel 4 does between 1801
    // and 99999.
    EXPECT_EQ(after_clocks(lines[1]), ",1,11,111,211,311,411,511,611,711,"
                                      "0.011,0.111,0.211,0.311,0.411,0.511,0.611,0.711,"
                                      "silent,3,1800,1801,,99999,,,");
    const std::string out = read_file(client.out_path);
    EXPECT_NE(out.find("# values: raw readings\n# resolution: 12 bits\n"
                       "# filter: factor 10, time constant 6.00 s\n"),
              std::string::npos)
        << out;
    // With a matching status reply there is nothing to warn about.
    EXPECT_EQ(read_file(client.err_path), "");
}

TEST_F(block_commands, record_leaves_out_a_status_from_another_zeltad_than_the_keys) {
    // The test stays attached because it has to publish a scan itself after the daemon has
    // started.
    attach_daemon(daemon_reply::never_detach, true, true);
    udp_responder status(always(status_text(daemon + 1, "ok", mixed_ages)));
    start_client(
        {"record", "-k", segment.key_text(), "--count", "1", "-p", std::to_string(status.port())});
    ASSERT_TRUE(client_has_lines(1));
    segment.publish_scan(10);
    EXPECT_EQ(wait_program(client, run_ms), 0);
    const auto lines = client_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The state and the eight ages are all empty, though the reply carried them: nothing from
    // another zeltad's reply gets into the row.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 9), ",,,,,,,,,") << lines[1];
    EXPECT_NE(read_file(client.err_path)
                  .find("comes from pid " + std::to_string(daemon + 1) + ", not from zeltad (pid " +
                        std::to_string(daemon) + ")"),
              std::string::npos)
        << read_file(client.err_path);
}

TEST_F(block_commands, record_for_some_seconds_without_scans_writes_only_the_head) {
    // Marks the block as running; with running at 0 record would refuse at once, as the next test
    // shows.
    segment.set(segment.block().running, 1);
    const auto result = zeltactl_run(
        {"record", "-k", segment.key_text(), "--seconds", "0.2", "-p", no_status_port});
    EXPECT_EQ(result.status, 0) << result.err;
    // Six lines on the record, eight on the channels and the column titles make 15; no scan came,
    // so there is no row.
    EXPECT_EQ(lines_of(result.out).size(), 15u) << result.out;
}

TEST_F(block_commands, record_of_a_stopped_zeltad_ends_at_once_with_a_message) {
    // running 0 and no process on the key: --count and --seconds would wait for ever.
    for (const char *limit : {"--count", "--seconds"}) {
        SCOPED_TRACE(limit);
        const auto result = zeltactl_run(
            {"record", "-k", segment.key_text(), limit, "2", "-p", no_status_port});
        EXPECT_EQ(result.status, 1);
        // The refusal comes before the head is written, so a file the output goes to stays empty.
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("zeltad is not running (running is 0 in the block under key " +
                                  segment.key_text() + ", and no process holds the key)"),
                  std::string::npos)
            << result.err;
    }
    // A killed zeltad leaves running at 1: no new scan and no process on the key.
    segment.set(segment.block().running, 1);
    const auto killed = zeltactl_run(
        {"record", "-k", segment.key_text(), "--count", "2", "-p", no_status_port});
    EXPECT_EQ(killed.status, 1);
    EXPECT_NE(killed.err.find(" s and no status reply of its zeltad: it was killed or hangs: the "
                              "record ends early after 0 rows"),
              std::string::npos)
        << killed.err;
}

// One command that follows the scans, and how it ends when zeltad stops.
struct follower_end_case {
    const char *name;
    const char *command;
    int status;
    // The text right after "has stopped", up to and including the line feed.
    std::string message;
};

class follower_end : public block_commands,
                     public testing::WithParamInterface<follower_end_case> {};

TEST_P(follower_end, notices_when_zeltad_stops_and_says_so) {
    const auto &c = GetParam();
    // Takes the key's lock, so that the client can name the daemon's pid, and keeps the test
    // attached to publish a scan.
    attach_daemon(daemon_reply::detach_after_stop, true, true);
    start_client({c.command, "-k", segment.key_text(), "-p", no_status_port});
    // For watch the first line is the block as found, for record the column titles. Either way the
    // client is following the block from here on.
    ASSERT_TRUE(client_has_lines(1));
    segment.publish_scan(5);
    // The scan must have been written out before the stop, since record's message counts it as its
    // 1 row.
    ASSERT_TRUE(client_has_lines(2));
    // A stop through the block: the daemon finishes its scan and ends.
    const auto stopped = zeltactl_run({"stop", "-k", segment.key_text(), "-p", no_status_port});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    // The client must end by itself; a stop is a normal end for watch and an early one for record.
    EXPECT_EQ(wait_program(client, run_ms), c.status);
    const std::string err = read_file(client.err_path);
    EXPECT_NE(
        err.find("zeltactl: zeltad (pid " + std::to_string(daemon) + ") has stopped" + c.message),
        std::string::npos)
        << err;
}

INSTANTIATE_TEST_SUITE_P(commands, follower_end,
                         testing::Values(follower_end_case{"watch", "watch", 0, "\n"},
                                         follower_end_case{
                                             "record", "record", 1,
                                             ": the record ends early after 1 row\n"}),
                         [](const testing::TestParamInfo<follower_end_case> &param_info) {
                             // Becomes part of the test's name, where googletest allows letters,
                             // digits and underscores.
                             return std::string(param_info.param.name);
                         });

TEST_F(block_commands, stop_writes_zero_into_running_and_nothing_else) {
    segment.set(segment.block().running, 1);
    segment.publish_scan(5);
    // Without --wait the command needs no daemon: it writes the word and returns.
    const auto result = zeltactl_run({"stop", "-k", segment.key_text()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(segment.word(segment.block().running), 0);
    EXPECT_EQ(segment.word(segment.block().scan_count), 1);
    // Channel 4 of the scan: 5 + 300. This and scan_count show that the words around running were
    // left alone.
    EXPECT_EQ(segment.word(segment.block().filtered_mv[3]), 305);
}

// How stop --wait learns which process to wait for: from the lock on the key, from the pid in the
// status reply when there is no lock, or not at all because no daemon is started.
enum class found_by { key_lock, status_pid, nothing };

// One kind of daemon and the result expected from stop --wait.
struct stop_wait_case {
    const char *name;
    daemon_reply reply;
    found_by how;
    bool other_client; // a watch or a script stays attached all along
    // Passed to --timeout as it stands, in seconds.
    const char *timeout_s;
    int status;
};

class stop_wait : public block_commands, public testing::WithParamInterface<stop_wait_case> {};

TEST_P(stop_wait, returns_once_zeltad_itself_has_ended_or_reports_the_time_out) {
    const auto &c = GetParam();
    // Filled in later, because its reply must hold the pid of a daemon that does not exist yet. It
    // stays empty when no daemon is started.
    std::optional<udp_responder> status;
    if (c.how != found_by::nothing) {
        // Leaves the key's lock untaken for status_pid, so that the status reply is the one way to
        // the pid.
        attach_daemon(c.reply, c.how == found_by::key_lock);
        // The status reply names the daemon's pid when the key does not.
        const pid_t pid = daemon;
        status.emplace(always(status_text(pid, "ok", mixed_ages)));
    }
    // After the daemon, since the helper waits for the count it finds here plus the new attaches.
    if (c.other_client) {
        attach_other_client();
    }
    // The other cases get the port where nothing listens, so they must do without a status reply
    // even though a responder may be running.
    const std::string port =
        c.how == found_by::status_pid ? std::to_string(status->port()) : no_status_port;
    const int64_t start = monotonic_ms();
    const auto result = zeltactl_run(
        {"stop", "--wait", "--timeout", c.timeout_s, "-k", segment.key_text(), "-p", port});
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.how == found_by::nothing) {
        EXPECT_NE(result.err.find("nothing to wait for"), std::string::npos) << result.err;
        // With nobody to wait for, the command must come back well before its own 10 s are over.
        EXPECT_LT(monotonic_ms() - start, run_ms);
    } else if (c.status == 0) {
        // The stand-in holds on for a while after the stop; an early return
        // would find it still running.
        int raw = 0;
        // With WNOHANG, waitpid returns 0 for a child that still runs. Getting the pid back shows
        // that the daemon had already ended when the command returned.
        EXPECT_EQ(waitpid(daemon, &raw, WNOHANG), daemon);
        // The pid is reaped and the system may give it to another process, so TearDown must not
        // act on it.
        daemon = -1;
        // The daemon has to end by itself with status 0, not by a signal.
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
        // The test is detached in these cases, so just the other client may be left, and stop must
        // not have waited for it.
        EXPECT_EQ(segment.attach_count(), c.other_client ? 1 : 0);
    } else {
        // The daemon is still running here and is ended by TearDown.
        EXPECT_NE(result.err.find("timed out after 0.3 s: zeltad (pid " + std::to_string(daemon) +
                                  ") still runs"),
                  std::string::npos)
            << result.err;
    }
}

// The case that ends in a time-out waits 0.3 s to keep the test short; the others have 10 s, which
// they should not use up. In the last case the daemon's reply has no effect, since
// found_by::nothing starts no daemon.
INSTANTIATE_TEST_SUITE_P(
    daemons, stop_wait,
    testing::Values(stop_wait_case{"ends", daemon_reply::detach_after_stop, found_by::key_lock,
                                   false, "10", 0},
                    stop_wait_case{"overwrites_the_stop_once", daemon_reply::overwrite_then_stop,
                                   found_by::key_lock, false, "10", 0},
                    stop_wait_case{"ends_while_a_watch_stays", daemon_reply::detach_after_stop,
                                   found_by::key_lock, true, "10", 0},
                    stop_wait_case{"found_by_its_status_pid", daemon_reply::detach_after_stop,
                                   found_by::status_pid, true, "10", 0},
                    stop_wait_case{"never_ends", daemon_reply::never_detach, found_by::key_lock,
                                   false, "0.3", 1},
                    stop_wait_case{"no_daemon_but_a_watch", daemon_reply::never_detach,
                                   found_by::nothing, true, "10", 0}),
    [](const testing::TestParamInfo<stop_wait_case> &param_info) {
        // The first field of each case, which also has to be unique within the suite.
        return std::string(param_info.param.name);
    });

TEST_F(block_commands, watch_without_a_terminal_prints_one_line_per_scan) {
    // Starts the count at 6, so the first line shows a count taken from the block and not one the
    // client keeps from 1.
    segment.set(segment.block().scan_count, 6);
    start_client({"watch", "-k", segment.key_text(), "-p", no_status_port});
    // The first line is the block as found.
    ASSERT_TRUE(client_has_lines(1));
    segment.publish_scan(10);
    ASSERT_TRUE(client_has_lines(2));
    // Published after the line for the scan before it has been seen; two scans in quick succession
    // could be met by one poll of the client.
    segment.publish_scan(-20);
    ASSERT_TRUE(client_has_lines(3));
    // Time for a surplus line to appear before the exact number is checked.
    usleep(quiet_ms * 1000);
    const auto lines = client_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "6 0 0 0 0 0 0 0 0");
    // The scan count, then the eight filtered readings in mV: 10, 110 and so on to 710.
    EXPECT_EQ(lines[1], "7 10 110 210 310 410 510 610 710");
    EXPECT_EQ(lines[2], "8 -20 80 180 280 380 480 580 680");
    // Without a limit watch goes on until it is interrupted, and that counts as a normal end, with
    // status 0.
    kill(client.pid, SIGINT);
    EXPECT_EQ(wait_program(client, run_ms), 0);
}

// A unit's file that gives channels a meaning of their own adds their
// engineering values after the nine fields that are always there; one that
// configures no channel, or gives one its defaults, leaves the line as it is.
TEST_F(block_commands, watch_lines_end_in_the_values_of_the_channels_a_unit_configures) {
    // The segment's key in the name keeps the directory apart from those of other tests.
    const std::string config = temp_dir() + "/watch-lines-" + segment.key_text();
    std::filesystem::create_directory(config);
    // One scan serves all cases: none is published later, so each watch prints a single line, the
    // block as found.
    segment.publish_scan(10);
    const std::string nine_fields = "1 10 110 210 310 410 510 610 710";
    // A value is the reading in volts times the scale plus the offset. Channel 1 has 10 mV: 0.01 x
    // 2 - 0.2 = -0.18. Channel 8 has 710 mV: 0.71 x 1000 = 710. Channel 6 has 510 mV: 0.51 x 100 =
    // 51. What is not set keeps its default, so a name alone still gives channel 4 as 0.31 V.
    const struct {
        const char *what;
        const char *settings; // the file of unit "bench"; nullptr: no unit named
        std::string line_end;
    } cases[] = {
        {"no unit", nullptr, ""},
        {"no channel configured", "HOST=localhost\n", ""},
        {"a channel given its defaults", "NAME_2=\"channel 2\"\nUNIT_2=V\nSCALE_2=1\nOFFSET_2=0\n",
         ""},
        {"unit, scale and offset", "UNIT_1=bar\nSCALE_1=2\nOFFSET_1=-0.2\n", " 1=-0.18 bar"},
        {"a name alone", "NAME_4=\"supply rail\"\n", " 4=0.31 V"},
        {"a scale alone", "SCALE_8=1000\n", " 8=710 V"},
        {"an offset alone", "OFFSET_3=5\n", " 3=5.21 V"},
        {"several, in channel order", "UNIT_6=\"deg C\"\nSCALE_6=100\nOFFSET_2=1\n",
         " 2=1.11 V 6=51 deg C"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {zeltactl(),         "watch", "-k",
                                         segment.key_text(), "-p",    no_status_port};
        if (c.settings != nullptr) {
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete before the client starts. Opening it empties it, so no setting of the case
            // before remains.
            std::ofstream(config + "/bench.conf") << c.settings;
            // Index 2 is the place right after "watch", where the unit's name goes, ahead of the
            // options.
            args.insert(args.begin() + 2, "bench");
        }
        // Each case has a client of its own, with its own output files, instead of the fixture's
        // single one.
        client_run watch{start_program(args, {"ZELTA_CONFIG_DIR=" + config})};
        // No ASSERT: the loop goes on to remove the directory.
        if (!eventually([&] { return !lines_of(read_file(watch.process.out_path)).empty(); },
                        run_ms)) {
            ADD_FAILURE() << "no line: " << read_file(watch.process.err_path);
            continue;
        }
        // The line has been seen, so the interrupt cannot come before the output.
        kill(watch.process.pid, SIGINT);
        EXPECT_EQ(wait_program(watch.process, run_ms), 0);
        // The whole file is compared, so a second line or a trailing blank would fail as well.
        EXPECT_EQ(read_file(watch.process.out_path), nine_fields + c.line_end + "\n");
    }
    std::filesystem::remove_all(config);
}

TEST_F(block_commands, remove_takes_the_segment_away) {
    // Leaves no attach behind, so the removal has no other process to take into account.
    segment.detach();
    const auto result = zeltactl_run({"remove", "-k", segment.key_text()});
    EXPECT_EQ(result.status, 0) << result.err;
    // Size 0 without IPC_CREAT just looks the key up, and fails if there is no segment under it.
    EXPECT_LT(shmget(segment.key(), 0, 0), 0);
}

TEST_F(block_commands, remove_refuses_while_zeltad_runs_on_the_key_unless_forced) {
    // The daemon takes the key's lock, by which remove can tell that zeltad is running and name
    // its pid. The test itself is detached.
    attach_daemon(daemon_reply::never_detach);
    const auto refused = zeltactl_run({"remove", "-k", segment.key_text()});
    EXPECT_EQ(refused.status, 1);
    // The full text is compared because it holds a command line, with the key filled in, for the
    // user to copy.
    EXPECT_EQ(refused.err, "zeltactl: zeltad (pid " + std::to_string(daemon) +
                               ") is running on key " + segment.key_text() +
                               ": stop it first (zeltactl stop --wait -k " + segment.key_text() +
                               "), or remove the block anyway with --force\n");
    EXPECT_GE(shmget(segment.key(), 0, 0), 0) << "the block is still there";

    const auto forced = zeltactl_run({"remove", "--force", "-k", segment.key_text()});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // The daemon is still attached. Linux takes the key off a segment as soon as it is marked for
    // removal, so the lookup fails although the memory lasts until the last detach.
    EXPECT_LT(shmget(segment.key(), 0, 0), 0);
    EXPECT_NE(forced.err.find("1 process is still attached"), std::string::npos) << forced.err;
}

TEST_F(block_commands, wrong_command_lines_are_refused_with_status_2) {
    // Each line fails for a reason of its own: no command or an unknown one, a key that is 0 or
    // not a number, a limit, count or time that is out of range or no number, a query that is not
    // accepted, a port above 65535, or an argument too many.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"frobnicate"},
        {"show", "-k", "0"},
        {"show", "-k", "12x"},
        {"show", "--stale-ms", "0"},
        {"status", "--stale-ms", "soon"},
        {"record", "--count", "0"},
        {"stop", "--timeout", "soon"},
        {"query", "param", "9"},
        {"query", "status"},
        {"query", "-p", "70000", "version"},
        {"show", "lab-a", "extra"},
    };
    for (const auto &args : refused) {
        // The arguments joined by blanks, so that a failure names its command line; for the empty
        // one it stays empty.
        std::string shown;
        for (const auto &a : args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        const auto result = zeltactl_run(args);
        // Status 2 sets a wrong command line apart from a command that was understood but failed,
        // which ends with 1.
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("zeltactl"), std::string::npos);
    }
}

TEST_F(block_commands, an_option_that_does_not_apply_is_named_as_given) {
    // The option is named without its value, so "-p 21325" and "-p21325" give the same message,
    // while a long option appears in its long form.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"remove", "-p", "21325"}, "option -p does not apply to remove"},
        {{"remove", "-p21325"}, "option -p does not apply to remove"},
        {{"stop", "--host", "daq1"}, "option --host does not apply to stop"},
        {{"show", "--count", "3"}, "option --count does not apply to show"},
        {{"status", "-k", "1098"}, "option -k does not apply to status"},
        {{"query", "--json", "version"}, "option --json does not apply to query"},
        {{"watch", "--force"}, "option --force does not apply to watch"},
        {{"record", "--stale-ms", "500"}, "option --stale-ms does not apply to record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        const auto result = zeltactl_run(c.args);
        EXPECT_EQ(result.status, 2);
        // The whole of stderr is compared: the error, then the hint, and nothing about a block or
        // a port, so the command is refused before it tries either.
        EXPECT_EQ(result.err, "zeltactl: " + c.error + "\nTry 'zeltactl --help'.\n");
    }
}

} // namespace
