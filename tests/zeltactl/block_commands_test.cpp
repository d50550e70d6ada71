// zeltactl's commands on the shared block (show, record, stop, watch without a
// terminal, remove), run as a program against a real segment.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/shm.h>
#include <unistd.h>

#include "client_block.h"

namespace {

constexpr int run_ms = 10000; // generous: the machine may be busy
constexpr int quiet_ms = 200; // how long an absence of output must last

class block_commands : public testing::Test {
  protected:
    client_block segment;
    pid_t daemon = -1;
    child_process client;

    void TearDown() override {
        stop_program(client);
        unlink(client.out_path.c_str());
        unlink(client.err_path.c_str());
        end_process(daemon);
    }
    run_result zeltactl_run(std::vector<std::string> args, int timeout_ms = run_ms) {
        args.insert(args.begin(), zeltactl());
        return run_program(args, {}, timeout_ms);
    }
    void start_client(std::vector<std::string> args) {
        args.insert(args.begin(), zeltactl());
        client = start_program(args);
    }
    std::vector<std::string> client_lines() { return lines_of(read_file(client.out_path)); }
    bool client_has_lines(size_t count) {
        return eventually([&] { return client_lines().size() >= count; }, run_ms);
    }
    // A stand-in daemon on the segment, with the test itself detached.
    void attach_daemon(daemon_reply reply) {
        segment.set(segment.block().running, 1);
        segment.detach();
        daemon = start_fake_daemon(segment.key(), reply);
        ASSERT_TRUE(eventually([&] { return segment.attach_count() == 1; }, run_ms));
    }
};

TEST_F(block_commands, show_prints_state_and_every_channel) {
    segment.set(segment.block().running, 1);
    segment.set(segment.block().scan_count, 41);
    segment.publish_scan(-1200);
    const auto result = zeltactl_run({"show", "-k", segment.key_text()});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 14u) << result.out;
    EXPECT_EQ(lines[1], "daemon      attached (1 other process on the segment)");
    EXPECT_EQ(lines[2], "running     1");
    EXPECT_EQ(lines[3], "scan_count  42");
    EXPECT_EQ(lines[5], "channel  filtered_mv  raw_mv");
    EXPECT_EQ(lines[6], "      1        -1200   -1199");
    EXPECT_EQ(lines[13], "      8         -500    -499");
}

TEST_F(block_commands, show_json_without_a_daemon) {
    segment.publish_scan(7);
    segment.set(segment.block().raw_mv[7], -2500);
    segment.detach();
    const auto result = zeltactl_run({"show", "--json", "-k", segment.key_text()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "{\"key\":" + segment.key_text() +
                              ",\"daemon_attached\":false,\"other_attaches\":0,\"running\":0,"
                              "\"scan_count\":1,\"filtered_mv\":[7,107,207,307,407,507,607,707],"
                              "\"raw_mv\":[8,108,208,308,408,508,608,-2500]}\n");
}

TEST_F(block_commands, commands_on_a_missing_segment_fail_with_a_message) {
    const int missing = unique_key();
    remove_segment(missing);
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

TEST_F(block_commands, record_writes_a_header_then_one_row_per_new_scan) {
    start_client({"record", "-k", segment.key_text(), "--count", "2"});
    // The header comes once the scan count to follow has been taken.
    ASSERT_TRUE(client_has_lines(1));
    EXPECT_EQ(client_lines()[0],
              "time,scan_count,filtered_mv_1,filtered_mv_2,filtered_mv_3,filtered_mv_4,"
              "filtered_mv_5,filtered_mv_6,filtered_mv_7,filtered_mv_8,raw_mv_1,raw_mv_2,"
              "raw_mv_3,raw_mv_4,raw_mv_5,raw_mv_6,raw_mv_7,raw_mv_8");

    segment.publish_scan(1000);
    ASSERT_TRUE(client_has_lines(2));
    // No new scan, no new row.
    usleep(quiet_ms * 1000);
    ASSERT_EQ(client_lines().size(), 2u);
    const std::string row = client_lines()[1];
    const size_t comma = row.find(',');
    EXPECT_EQ(row.size() > 24 ? row[23] : ' ', 'Z') << row; // 2024-05-01T12:00:00.250Z
    EXPECT_EQ(row.substr(comma),
              ",1,1000,1100,1200,1300,1400,1500,1600,1700,1001,1101,1201,1301,1401,1501,1601,1701");

    segment.publish_scan(-3);
    ASSERT_TRUE(client_has_lines(3));
    EXPECT_EQ(wait_program(client, run_ms), 0) << "--count 2 ends after two rows";
    const std::string last = client_lines()[2];
    EXPECT_EQ(last.substr(last.find(',')),
              ",2,-3,97,197,297,397,497,597,697,-2,98,198,298,398,498,598,698");
}

TEST_F(block_commands, record_for_some_seconds_without_scans_writes_only_the_header) {
    const auto result = zeltactl_run({"record", "-k", segment.key_text(), "--seconds", "0.2"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines_of(result.out).size(), 1u) << result.out;
}

TEST_F(block_commands, stop_writes_zero_into_running_and_nothing_else) {
    segment.set(segment.block().running, 1);
    segment.publish_scan(5);
    const auto result = zeltactl_run({"stop", "-k", segment.key_text()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(segment.word(segment.block().running), 0);
    EXPECT_EQ(segment.word(segment.block().scan_count), 1);
    EXPECT_EQ(segment.word(segment.block().filtered_mv[3]), 305);
}

struct stop_wait_case {
    const char *name;
    daemon_reply reply;
    const char *timeout_s;
    int status;
};

class stop_wait : public block_commands, public testing::WithParamInterface<stop_wait_case> {};

TEST_P(stop_wait, returns_once_the_daemon_has_detached_or_reports_the_time_out) {
    const auto &c = GetParam();
    attach_daemon(c.reply);
    const auto result =
        zeltactl_run({"stop", "--wait", "--timeout", c.timeout_s, "-k", segment.key_text()});
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status == 0) {
        // The stand-in holds on for a while after the stop; an early return
        // would find it still attached.
        EXPECT_EQ(segment.attach_count(), 0);
        int raw = 0;
        EXPECT_EQ(waitpid(daemon, &raw, 0), daemon);
        daemon = -1;
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    } else {
        EXPECT_NE(result.err.find("timed out after 0.3 s: 1 process still attached"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(segment.attach_count(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    daemons, stop_wait,
    testing::Values(stop_wait_case{"detaches", daemon_reply::detach_after_stop, "10", 0},
                    stop_wait_case{"overwrites_the_stop_once", daemon_reply::overwrite_then_stop,
                                   "10", 0},
                    stop_wait_case{"never_detaches", daemon_reply::never_detach, "0.3", 1}),
    [](const testing::TestParamInfo<stop_wait_case> &param_info) {
        return std::string(param_info.param.name);
    });

TEST_F(block_commands, watch_without_a_terminal_prints_one_line_per_scan) {
    segment.set(segment.block().scan_count, 6);
    start_client({"watch", "-k", segment.key_text()});
    // The first line is the block as found.
    ASSERT_TRUE(client_has_lines(1));
    segment.publish_scan(10);
    ASSERT_TRUE(client_has_lines(2));
    segment.publish_scan(-20);
    ASSERT_TRUE(client_has_lines(3));
    usleep(quiet_ms * 1000);
    const auto lines = client_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "6 0 0 0 0 0 0 0 0");
    EXPECT_EQ(lines[1], "7 10 110 210 310 410 510 610 710");
    EXPECT_EQ(lines[2], "8 -20 80 180 280 380 480 580 680");
    kill(client.pid, SIGINT);
    EXPECT_EQ(wait_program(client, run_ms), 0);
}

TEST_F(block_commands, remove_takes_the_segment_away) {
    segment.detach();
    const auto result = zeltactl_run({"remove", "-k", segment.key_text()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_LT(shmget(segment.key(), 0, 0), 0);
}

TEST_F(block_commands, wrong_command_lines_are_refused_with_status_2) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"frobnicate"},
        {"show", "--count", "3"},
        {"show", "-k", "0"},
        {"show", "-k", "12x"},
        {"record", "--count", "0"},
        {"stop", "--timeout", "soon"},
        {"query", "param", "9"},
        {"query", "status"},
        {"query", "-p", "70000", "version"},
        {"show", "extra"},
    };
    for (const auto &args : refused) {
        std::string shown;
        for (const auto &a : args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        const auto result = zeltactl_run(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("zeltactl"), std::string::npos);
    }
}

} // namespace
