// zeltactl against a running zeltad that drives zelta-sim: the block as the
// daemon publishes it, a query, its health and the freshness of its values,
// and its end (a stop through the block, a signal) as the clients see it.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/shm.h>
#include <unistd.h>

#include "client/daemon_process.h"
#include "client_block.h"
#include "support/daemon.h"
#include "support/hosts.h"

namespace {

constexpr int run_ms = 10000; // generous: the machine may be busy
constexpr int exit_moment_ms = 1000; // from a process's files closed to its exit status

class end_to_end : public testing::Test {
  protected:
    sim_unit sim;
    child_process daemon;
    int key = unique_key();
    int port = free_udp_port();

    void TearDown() override {
        stop_program(daemon);
        stop_sim(sim);
        remove_segment(key);
    }
    // Every command on the daemon's own key and port.
    run_result zeltactl_run(std::vector<std::string> args) {
        std::vector<std::string> line = {zeltactl(), args[0]};
        if (args[0] != "remove") {
            line.insert(line.end(), {"-p", std::to_string(port)});
        }
        if (args[0] != "query" && args[0] != "status") {
            line.insert(line.end(), {"-k", key_text()});
        }
        line.insert(line.end(), args.begin() + 1, args.end());
        return run_program(line, {}, run_ms);
    }
    std::string key_text() const { return std::to_string(key); }
    child_process start_client(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"-k", key_text(), "-p", std::to_string(port)});
        args.insert(args.begin(), zeltactl());
        return start_program(args);
    }
    // Channels 1 and 4 hold 1000 and -2048 counts; at 12 bits that is 610 and
    // -1250 mV, and with factor 1 the filter follows at once.
    void start_scanning() {
        ASSERT_TRUE(start_sim(sim, {"--channel", "1=const:1000", "--channel", "4=const:-2048",
                                    "--conversion-percent", "10"}));
        daemon = start_daemon(sim, {"-r", "12", "-t", "S--S----", "-f", "1"}, key, port).process;
        ASSERT_TRUE(eventually(
            [&] {
                const std::string json = zeltactl_run({"status", "--json"}).out;
                const size_t at = json.find("\"scans\":");
                return at != std::string::npos && std::atoi(json.c_str() + at + 8) >= 4;
            },
            run_ms))
            << read_file(daemon.out_path) << read_file(daemon.err_path);
    }
    bool shows(const std::vector<std::string> &args, const std::string &text) {
        return eventually([&] { return zeltactl_run(args).out.find(text) != std::string::npos; },
                          run_ms);
    }
};

TEST_F(end_to_end, show_query_and_stop_against_a_running_daemon) {
    // Channels 1 and 4 hold 1000 and -2048 counts; at 12 bits that is 610 and
    // -1250 mV, and with factor 1 the filter follows at once.
    ASSERT_TRUE(start_sim(sim, {"--channel", "1=const:1000", "--channel", "4=const:-2048",
                                "--conversion-percent", "10"}));
    daemon = start_daemon(sim, {"-r", "12", "-t", "S--S----", "-f", "1"}, key, port).process;
    const std::string settled = "\"running\":1,\"scan_count\":";
    ASSERT_TRUE(eventually(
        [&] {
            const std::string json = zeltactl_run({"show", "--json"}).out;
            const size_t at = json.find(settled);
            return at != std::string::npos && std::atoi(json.c_str() + at + settled.size()) >= 4;
        },
        run_ms))
        << read_file(daemon.out_path);

    const auto shown = zeltactl_run({"show", "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("\"daemon_attached\":true,\"other_attaches\":1,\"running\":1"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find(
                  "\"filtered_mv\":[610,0,0,-1250,0,0,0,0],\"raw_mv\":[610,0,0,-1250,0,0,0,0]"),
              std::string::npos)
        << shown.out;

    const auto current = zeltactl_run({"query", "-H", "127.0.0.1", "current"});
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(current.out, "  610.50\n-1250.31\n");

    const auto stopped = zeltactl_run({"stop", "--wait"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(wait_program(daemon, run_ms), 0) << read_file(daemon.out_path);

    // The block outlives the daemon with running at 0 and nobody on it.
    const auto after = zeltactl_run({"show", "--json"});
    EXPECT_NE(after.out.find("\"daemon_attached\":false,\"other_attaches\":0,\"running\":0"),
              std::string::npos)
        << after.out;
}

TEST_F(end_to_end, status_and_show_tell_fresh_values_from_stale_ones) {
    start_scanning();
    const auto status = zeltactl_run({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind("{\"state\":\"ok\",\"pid\":" + std::to_string(daemon.pid) + ",", 0),
              0u)
        << status.out;
    EXPECT_NE(status.out.find("\"failed\":0,\"recoveries\":0,\"reopens\":0,"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("\"stale\":[false,null,null,false,null,null,null,null],"),
              std::string::npos)
        << status.out;

    const auto shown = zeltactl_run({"show"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const auto lines = lines_of(shown.out);
    ASSERT_EQ(lines.size(), 18u) << shown.out;
    EXPECT_EQ(lines[4].rfind("state       ok (pid " + std::to_string(daemon.pid) + ", up ", 0), 0u);
    EXPECT_EQ(lines[5], "resolution  12 bits");
    // -f 1: the time constant is one scan period.
    EXPECT_EQ(lines[6].rfind("filter      factor 1: time constant 0.", 0), 0u) << lines[6];
    EXPECT_EQ(lines[10].substr(0, 30), "      1          610     610  ");
    EXPECT_EQ(lines[11], "      2            -       -       -  inactive             -  V     channel 2");
    EXPECT_EQ(lines[13].substr(0, 30), "      4        -1250   -1250  ");
    EXPECT_EQ(lines[10].find("stale"), std::string::npos) << lines[10];

    // A silent unit: the values stay, the state and the stale marks say so.
    ASSERT_EQ(sim_control(sim, "fault silent readings"), "ok");
    const std::vector<std::string> json = {"show", "--json", "--stale-ms", "500"};
    EXPECT_TRUE(shows(json, "\"filtered_mv\":[610,0,0,-1250,0,0,0,0],\"raw_mv\":[610,0,0,-1250,"
                            "0,0,0,0],\"state\":\"silent\",\"stale_ms\":500,"))
        << zeltactl_run(json).out;
    EXPECT_TRUE(shows(json, "\"stale\":[true,null,null,true,null,null,null,null],"))
        << zeltactl_run(json).out;
    ASSERT_EQ(sim_control(sim, "healthy"), "ok");
    EXPECT_TRUE(shows(json, "\"state\":\"ok\""));
    EXPECT_TRUE(shows(json, "\"stale\":[false,null,null,false,null,null,null,null],"))
        << zeltactl_run(json).out;
}

TEST_F(end_to_end, stop_wait_returns_when_zeltad_ends_whatever_clients_stay) {
    start_scanning();
    client_run watch{start_client({"watch"})};
    pid_t script = start_fake_daemon(key, daemon_reply::never_detach, false); // a user's script
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(watch.process.out_path)).size() >= 2; },
                           run_ms));
    const auto stopped = zeltactl_run({"stop", "--wait", "--timeout", "30"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(wait_program(daemon, 0), 0) << "zeltad had ended when stop returned";
    // The watch notices the end, says so and ends; the script stays.
    EXPECT_EQ(wait_program(watch.process, run_ms), 0);
    EXPECT_NE(read_file(watch.process.err_path).find("zeltad (pid "), std::string::npos);
    EXPECT_NE(read_file(watch.process.err_path).find(") has stopped"), std::string::npos);
    EXPECT_EQ(kill(script, 0), 0) << "the script is still attached";
    end_process(script);
}

TEST_F(end_to_end, a_record_that_zeltad_leaves_says_so_and_fails) {
    start_scanning();
    client_run record{start_client({"record"})};
    const auto rows = [&] {
        auto lines = lines_of(read_file(record.process.out_path));
        std::erase_if(lines, [](const std::string &line) { return line[0] == '#'; });
        return lines;
    };
    ASSERT_TRUE(eventually([&] { return rows().size() >= 3; }, run_ms));
    // Each row ends in the state and the ages of channels 1 and 4 only.
    const std::string row = rows()[2];
    const size_t state = row.find(",ok,");
    ASSERT_NE(state, std::string::npos) << row;
    const std::string ages = row.substr(state + 4);
    EXPECT_EQ(ages.find(",,"), ages.find(',')) << "channels 2 and 3 have no age: " << ages;
    EXPECT_EQ(ages.substr(ages.size() - 4), ",,,,") << ages;

    ASSERT_EQ(kill(daemon.pid, SIGTERM), 0); // an orderly stop: running goes to 0
    EXPECT_EQ(wait_program(daemon, run_ms), 0);
    EXPECT_EQ(wait_program(record.process, run_ms), 1);
    const std::string err = read_file(record.process.err_path);
    EXPECT_NE(err.find(") has stopped: the record ends early after "), std::string::npos) << err;
}

// watch (not on a terminal), record --count and record --seconds, each
// started on a block that nobody is behind: they say so and fail within a
// few stale limits, where they used to wait until killed.
TEST_F(end_to_end, clients_started_on_a_block_nobody_is_behind_say_so_and_fail) {
    const std::vector<std::vector<std::string>> commands = {
        {"watch"}, {"record", "--count", "2"}, {"record", "--seconds", "600"}};
    struct block_case {
        const char *name;
        bool killed; // else stopped through its block
        const char *says;
    };
    const block_case cases[] = {
        {"killed", true, "for 3 s and no status reply of its zeltad: it was killed or hangs"},
        {"stopped", false, "zeltad is not running"},
    };
    for (const block_case &c : cases) {
        SCOPED_TRACE(c.name);
        start_scanning();
        if (c.killed) {
            stop_program(daemon); // SIGKILL: running stays 1, the block stays
        } else {
            ASSERT_EQ(zeltactl_run({"stop", "--wait"}).status, 0);
        }
        std::vector<std::unique_ptr<client_run>> clients;
        for (const auto &command : commands) {
            clients.push_back(std::make_unique<client_run>());
            clients.back()->process = start_client(command);
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            SCOPED_TRACE(commands[i][0] + " " + (commands[i].size() > 1 ? commands[i][1] : ""));
            EXPECT_EQ(wait_program(clients[i]->process, 3 * run_ms), 1);
            const std::string err = read_file(clients[i]->process.err_path);
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
            EXPECT_NE(err.find(key_text()), std::string::npos) << err;
        }
        stop_sim(sim);
        remove_segment(key);
        key = unique_key();
        port = free_udp_port();
    }
}

// The status of another zeltad on the given port says nothing of this block:
// show and watch say so, and the watch of a killed zeltad ends.
TEST_F(end_to_end, a_status_of_another_key_is_not_taken_for_the_blocks) {
    start_scanning();
    sim_unit other_sim;
    ASSERT_TRUE(start_sim(other_sim, {"--channel", "1=const:1"}));
    const int other_key = unique_key();
    const int other_port = free_udp_port();
    child_process other = start_daemon(other_sim, {"-r", "8", "-t", "S-------"}, other_key,
                                       other_port).process;
    const auto cleanup = [&] {
        stop_program(other);
        stop_sim(other_sim);
        remove_segment(other_key);
    };
    ASSERT_TRUE(eventually(
        [&] {
            return run_program({zeltactl(), "status", "-p", std::to_string(other_port)}).status == 0;
        },
        run_ms));
    const std::string wrong_port = std::to_string(other_port);
    const auto shown =
        run_program({zeltactl(), "show", "--json", "-k", key_text(), "-p", wrong_port}, {}, run_ms);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.err.find("is of key " + std::to_string(other_key) + ", not of key " + key_text()),
              std::string::npos)
        << shown.err;
    EXPECT_NE(shown.out.find("\"state\":null"), std::string::npos) << shown.out;

    stop_program(daemon); // SIGKILL
    client_run watch{start_program({zeltactl(), "watch", "-k", key_text(), "-p", wrong_port})};
    EXPECT_EQ(wait_program(watch.process, 3 * run_ms), 1);
    EXPECT_NE(read_file(watch.process.err_path).find(": it was killed or hangs"), std::string::npos)
        << read_file(watch.process.err_path);
    cleanup();
}

// ipcrm under a running zeltad: within a scan it logs the removal and makes
// a new block under its key; a watch started before follows it to the new
// block, a record too, and stop --wait stops zeltad through it.
TEST_F(end_to_end, a_removed_block_is_made_again_and_clients_follow_it) {
    start_scanning();
    client_run watch{start_client({"watch"})};
    client_run record{start_client({"record"})};
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(watch.process.out_path)).size() >= 2; },
                           run_ms));
    const int old_id = shmget(key, 0, 0);
    ASSERT_GE(old_id, 0);
    ASSERT_EQ(run_program({"/usr/bin/ipcrm", "-M", key_text()}).status, 0);
    ASSERT_TRUE(eventually(
        [&] {
            return read_file(daemon.err_path).find("zeltad: shared block " + key_text() +
                                                   " was removed, a new one is made under its "
                                                   "key\n") != std::string::npos;
        },
        run_ms))
        << read_file(daemon.err_path);
    const int new_id = shmget(key, 0, 0);
    EXPECT_GE(new_id, 0);
    EXPECT_NE(new_id, old_id);
    const auto scans_now = [&] {
        const std::string json = zeltactl_run({"show", "--json"}).out;
        const size_t at = json.find("\"scan_count\":");
        return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + 13);
    };
    const int seen = scans_now();
    EXPECT_GT(seen, 4) << "the scan count carries over";
    EXPECT_TRUE(eventually([&] { return scans_now() > seen + 2; }, run_ms)) << "no new scans";

    // The watch and the record go on with the new block's scans.
    const size_t watch_lines = lines_of(read_file(watch.process.out_path)).size();
    const size_t record_lines = lines_of(read_file(record.process.out_path)).size();
    EXPECT_TRUE(eventually(
        [&] { return lines_of(read_file(watch.process.out_path)).size() > watch_lines + 2; },
        run_ms))
        << "the watch froze on the removed block";
    EXPECT_TRUE(eventually(
        [&] { return lines_of(read_file(record.process.out_path)).size() > record_lines + 2; },
        run_ms))
        << "the record froze on the removed block";

    const auto stopped = zeltactl_run({"stop", "--wait", "--timeout", "30"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(wait_program(daemon, run_ms), 0);
}

// Debian's /etc/hosts gives localhost ::1 first, then 127.0.0.1, where
// zeltad listens: the query and the status go on to the second address.
TEST_F(end_to_end, localhost_reaches_zeltad_on_127_0_0_1_past_its_ipv6_address) {
    start_scanning();
    std::string why;
    for (const std::string command : {"query", "status"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> line{zeltactl(), command, "-H", "localhost", "-p",
                                      std::to_string(port)};
        if (command == "query") {
            line.push_back("version");
        }
        const auto argv = with_dual_localhost(line, why);
        if (argv.empty()) {
            GTEST_SKIP() << why;
        }
        const auto done = run_program(argv, {}, run_ms);
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_NE(done.out.find(command == "query" ? "1.0" : "state"), std::string::npos)
            << done.out;
    }
}

TEST_F(end_to_end, stop_wait_finds_zeltad_by_its_key_when_its_port_is_not_given) {
    start_scanning();
    uint64_t inode = 0;
    if (!find_key_lock(key, inode)) {
        GTEST_SKIP() << "this zeltad holds no lock on its key";
    }
    client_run watch{start_client({"watch"})};
    // The watch follows zeltad before the stop (one started on a stopped
    // block says so and fails).
    ASSERT_TRUE(eventually([&] { return lines_of(read_file(watch.process.out_path)).size() >= 2; },
                           run_ms));
    const int nobody_listens = free_udp_port();
    const auto stopped = run_program({zeltactl(), "stop", "--wait", "--timeout", "30", "-k",
                                      key_text(), "-p", std::to_string(nobody_listens)},
                                     {}, run_ms);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    // Found by its key, zeltad is waited for until its lock is free. The
    // kernel frees the lock's name as it closes the process's files, a
    // moment before the process can be reaped: so a moment is allowed.
    EXPECT_EQ(wait_program(daemon, exit_moment_ms), 0) << "zeltad had ended when stop returned";
    EXPECT_EQ(wait_program(watch.process, run_ms), 0);
}

TEST_F(end_to_end, remove_refuses_while_zeltad_holds_the_key) {
    start_scanning();
    uint64_t inode = 0;
    if (!find_key_lock(key, inode)) {
        GTEST_SKIP() << "this zeltad holds no lock on its key";
    }
    const auto refused = zeltactl_run({"remove"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("zeltad (pid " + std::to_string(daemon.pid) + ") is running on key"),
              std::string::npos)
        << refused.err;
    EXPECT_GE(shmget(key, 0, 0), 0);
}

} // namespace
