// Start-up and stop of the whole daemon, seen from outside.
#include <array>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "e2e/daemon_fixture.h"

extern char **environ;

namespace {

constexpr int closed_stream = -1;

// zeltad on the sim's link as start_daemon starts it, but with descriptor i
// (0, 1, 2) set to streams[i], a descriptor of this process, or closed; and
// SIGPIPE at its default action, whatever this process does with it.
child_process spawn_daemon(const sim_unit &sim, int key, int port,
                           const std::array<int, 3> &streams) {
    std::vector<std::string> words{
        ZELTAD_BIN, "-k", std::to_string(key), "-p", std::to_string(port), "-r", "8", sim.link};
    std::vector<std::string> env_words{std::string("LD_PRELOAD=") + MODEMLINES_LIB,
                                       "ZELTA_MODEM_LOG=" + sim.modem_log};
    for (char **e = environ; *e != nullptr; ++e) {
        env_words.emplace_back(*e);
    }
    std::vector<char *> argv, envp;
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    for (auto &w : env_words) {
        envp.push_back(w.data());
    }
    envp.push_back(nullptr);

    child_process child;
    child.pid = fork();
    if (child.pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        int moved[3];
        for (size_t i = 0; i < streams.size(); ++i) { // out of the way of the dup2 below
            moved[i] = streams[i] == closed_stream ? -1 : fcntl(streams[i], F_DUPFD, 10);
        }
        for (int i = 0; i < 3; ++i) {
            if (moved[i] < 0) {
                close(i);
            } else {
                dup2(moved[i], i);
                close(moved[i]);
            }
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return child;
}

std::string descriptor_target(int pid, int fd) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Ends a second simulator however the test ends.
struct sim_ending {
    sim_unit &sim;
    ~sim_ending() { stop_sim(sim); }
};

class closed_streams_test : public daemon_test,
                            public testing::WithParamInterface<std::vector<int>> {};

// Closed at start, a standard descriptor would be the next one opened: the
// serial line as standard output receives "server ready" as command bytes.
TEST_P(closed_streams_test, are_held_by_dev_null_and_nothing_but_requests_reach_the_line) {
    ASSERT_TRUE(start_sim(sim, {"--instant"})) << read_file(sim.process.err_path);
    const int null_fd = open("/dev/null", O_RDWR);
    std::array<int, 3> streams{null_fd, null_fd, null_fd};
    for (int fd : GetParam()) {
        streams[static_cast<size_t>(fd)] = closed_stream;
    }
    zeltad.process = spawn_daemon(sim, key, port, streams);
    close(null_fd);
    ASSERT_TRUE(eventually([&] { return (block = attach_block(key)) != nullptr; }, 5000));
    ASSERT_TRUE(wait_for_scans(block, 3, 10000));

    for (int fd : GetParam()) {
        EXPECT_EQ(descriptor_target(zeltad.process.pid, fd), "/dev/null") << "descriptor " << fd;
    }
    EXPECT_TRUE(requests("unknown").empty()) << "text on the line";
    EXPECT_EQ(udp_query(port, "version\n", 2000).value_or(""), "1.0\n");
    EXPECT_EQ(stop_daemon(), 0);
}

INSTANTIATE_TEST_SUITE_P(table, closed_streams_test,
                         testing::ValuesIn(std::vector<std::vector<int>>{{1}, {2}, {0, 1, 2}}));

TEST_F(daemon_test, server_ready_into_a_pipe_without_reader_does_not_end_the_daemon) {
    ASSERT_TRUE(start_sim(sim, {"--instant"})) << read_file(sim.process.err_path);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]); // the reader is gone before the daemon writes
    const int null_fd = open("/dev/null", O_RDWR);
    zeltad.process = spawn_daemon(sim, key, port, {null_fd, pipe_fds[1], null_fd});
    close(pipe_fds[1]);
    close(null_fd);
    ASSERT_TRUE(eventually([&] { return (block = attach_block(key)) != nullptr; }, 5000));
    ASSERT_TRUE(wait_for_scans(block, 3, 10000)) << "status " << wait_program(zeltad.process, 0);
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(daemon_test, a_good_start_says_server_ready_and_nothing_else) {
    ASSERT_NO_FATAL_FAILURE(start_scanning({"--instant"}, {"-r", "8"}, 3));
    EXPECT_EQ(read_file(zeltad.process.out_path), "server ready\n");
    EXPECT_EQ(read_file(zeltad.process.err_path), "");

    // Reset at start-up: both lines inactive, then RTS alone comes back.
    const auto events = modem_events(sim.modem_log);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].request + " " + events[0].lines, "TIOCMBIC DTR");
    EXPECT_EQ(events[1].request + " " + events[1].lines, "TIOCMBIC RTS");
    EXPECT_EQ(events[2].request + " " + events[2].lines, "TIOCMBIS RTS");
    EXPECT_GE(events[2].t - events[1].t, 0.5);
    const auto versions = requests("version");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_GE(versions[0].t - events[2].t, 0.2); // probed after the settling time
}

// Each fatal start-up step keeps its message and status on stdout and says
// why on stderr, in one line.
TEST(failed_start_up, says_why_on_standard_error) {
    const std::string dir = temp_dir();
    const std::string file = dir + "/regular-file";
    const std::string locked = dir + "/no-rights";
    for (const std::string &path : {file, locked}) {
        FILE *out = std::fopen(path.c_str(), "w");
        std::fputs("contents", out);
        std::fclose(out);
    }
    chmod(locked.c_str(), 0);
    chmod(dir.c_str(), 0711); // the user without rights may pass, but not open
    struct line {
        std::string path;
        bool unprivileged;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<line> lines{
        {"/nonexistent/tty", false, 3, "zeltad: Unable to open /nonexistent/tty\n",
         "zeltad: /nonexistent/tty: No such file or directory\n"},
        {dir, false, 3, "zeltad: Unable to open " + dir + "\n",
         "zeltad: " + dir + ": Is a directory\n"},
        {file, false, 3, "zeltad: Unable to open " + file + "\n",
         "zeltad: " + file + ": not a character device\n"},
        {locked, true, 3, "zeltad: Unable to open " + locked + "\n",
         "zeltad: " + locked + ": Permission denied\n"},
        // No terminal: each line setting that failed is told once, then the probe's failure.
        {"/dev/null", false, 4, "zeltad: zelta not found on /dev/null\n",
         "zeltad: /dev/null: cannot set raw 9600 baud (tcgetattr): Inappropriate ioctl for device\n"
         "zeltad: /dev/null: cannot make DTR inactive (TIOCMBIC): Inappropriate ioctl for device\n"
         "zeltad: /dev/null: cannot make RTS inactive (TIOCMBIC): Inappropriate ioctl for device\n"
         "zeltad: /dev/null: cannot make RTS active (TIOCMBIS): Inappropriate ioctl for device\n"
         "zeltad: /dev/null: cannot set low latency (TIOCGSERIAL): Inappropriate ioctl for device\n"
         "zeltad: /dev/null: no valid reply to the version probe\n"},
    };
    for (const auto &l : lines) {
        SCOPED_TRACE(l.path);
        const int key = unique_key();
        std::vector<std::string> argv{ZELTAD_BIN, "-k", std::to_string(key), l.path};
        const run_result result = run_program(l.unprivileged ? without_privileges(argv) : argv);
        remove_segment(key);
        EXPECT_EQ(result.status, l.status);
        EXPECT_EQ(result.out, l.out);
        EXPECT_EQ(result.err, l.err);
    }
    EXPECT_EQ(read_file(file), "contents"); // nothing was written into the file
    chmod(dir.c_str(), 0700);
    unlink(file.c_str());
    unlink(locked.c_str());
}

// Two daemons on one key would interleave two units in one block.
TEST_F(daemon_test, a_second_daemon_on_the_key_ends_with_1_before_it_touches_block_or_device) {
    ASSERT_NO_FATAL_FAILURE(start_scanning({"--instant", "--channel", "1=const:100"},
                                           {"-r", "8", "-t", "S-------"}, 3));
    sim_unit other;
    const sim_ending other_ends{other};
    ASSERT_TRUE(start_sim(other, {"--instant", "--channel", "1=const:-200"}));
    const int other_port = free_udp_port();
    daemon_run second = start_daemon(other, {"-r", "8", "-t", "S-------"}, key, other_port);
    const int status = wait_program(second.process, 10000);
    stop_program(second.process);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(second.process.out_path), "zeltad: Unable to allocate shared memory\n");
    EXPECT_EQ(read_file(second.process.err_path),
              "zeltad: shared block " + std::to_string(key) + ": held by another zeltad\n");
    EXPECT_TRUE(sim_requests(other).empty());
    EXPECT_TRUE(modem_events(other.modem_log).empty()); // no reset either

    // The first goes on alone: its own value, its own count, still running.
    const int scans = load_word(block->scan_count);
    ASSERT_TRUE(wait_for_scans(block, scans + 20, 5000));
    EXPECT_EQ(load_word(block->raw_mv[0]), 980);
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(daemon_test, a_block_left_by_a_killed_daemon_is_taken_over) {
    ASSERT_NO_FATAL_FAILURE(start_scanning({"--instant", "--channel", "1=const:100"},
                                           {"-r", "8", "-t", "S-------"}, 3));
    stop_program(zeltad.process); // SIGKILL: running stays 1, the key is free again
    ASSERT_EQ(load_word(block->running), 1);
    const int old_scans = load_word(block->scan_count);
    stop_sim(sim);

    ASSERT_TRUE(start_sim(sim, {"--instant", "--channel", "1=const:-200"}));
    zeltad = start_daemon(sim, {"-r", "8", "-t", "S-------"}, key, port);
    ASSERT_TRUE(eventually([&] { return load_word(block->raw_mv[0]) == -1960; }, 10000))
        << read_file(zeltad.process.err_path);
    EXPECT_LT(load_word(block->scan_count), old_scans + 1000); // counting again from 0
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(daemon_test, a_port_above_65535_serves_its_low_16_bits) {
    const int served = port; // free, as 70000 would need 4464 to be
    const int requested = served + 0x10000;
    ASSERT_TRUE(start_sim(sim, {"--instant"}));
    zeltad = start_daemon(sim, {"-r", "8"}, key, requested);
    ASSERT_TRUE(eventually([&] { return (block = attach_block(key)) != nullptr; }, 5000));
    ASSERT_TRUE(wait_for_scans(block, 2, 10000)) << read_file(zeltad.process.out_path);
    EXPECT_EQ(udp_query(served, "version\n", 2000).value_or(""), "1.0\n");
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(daemon_test, a_silent_unit_is_probed_twice_then_start_up_ends_with_4) {
    ASSERT_NO_FATAL_FAILURE(start({"--instant", "--fault", "silent"}, {}));
    EXPECT_EQ(wait_program(zeltad.process, 10000), 4);
    EXPECT_EQ(read_file(zeltad.process.out_path), "zeltad: zelta not found on " + sim.link + "\n");
    const auto versions = requests("version");
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_GE(versions[1].t - versions[0].t, 0.95);
    EXPECT_LT(versions[1].t - versions[0].t, 3.0);
    EXPECT_TRUE(requests("read").empty());
    // The block stays behind, with nothing of this run in it.
    EXPECT_EQ(load_word(block->running), 0);
    EXPECT_EQ(load_word(block->scan_count), 0);
}

TEST_F(daemon_test, a_wrong_version_is_no_unit) {
    ASSERT_NO_FATAL_FAILURE(start({"--instant", "--fault", "wrong-version"}, {}));
    EXPECT_EQ(wait_program(zeltad.process, 10000), 4);
    EXPECT_EQ(read_file(zeltad.process.out_path), "zeltad: zelta not found on " + sim.link + "\n");
}

// A fatal exit after the line was opened closes it as a stop does: RTS
// made inactive, then the close; here the unit does not answer its probe,
// and the UDP port is held by another socket.
TEST_F(daemon_test, a_fatal_exit_after_the_line_opened_drops_rts_and_closes_it) {
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int taken = free_udp_port();
    address.sin_port = htons(static_cast<uint16_t>(taken));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const struct {
        const char *label;
        std::vector<std::string> sim_options;
        int port;
        const char *out_end;
    } cases[] = {
        {"no unit", {"--instant", "--fault", "silent"}, 0, "zelta not found on "},
        {"port taken", {"--instant"}, taken, "Unable to open UDP port "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start_sim(sim, c.sim_options)) << read_file(sim.process.err_path);
        zeltad = start_daemon(sim, {}, key, c.port != 0 ? c.port : port);
        EXPECT_EQ(wait_program(zeltad.process, 10000), 4);
        EXPECT_NE(read_file(zeltad.process.out_path).find(c.out_end), std::string::npos)
            << read_file(zeltad.process.out_path);
        const auto events = modem_events(sim.modem_log);
        ASSERT_GE(events.size(), 5u);
        const auto &drop = events[events.size() - 2];
        EXPECT_EQ(drop.request + " " + drop.lines, "TIOCMBIC RTS");
        EXPECT_EQ(drop.rts, 0);
        EXPECT_EQ(events.back().request, "CLOSE");
        stop_sim(sim);
    }
    close(holder);
}

TEST_F(daemon_test, a_block_left_by_an_earlier_run_is_taken_over_but_not_cleared) {
    const int id = shmget(key, ZELTA_BLOCK_SIZE, IPC_CREAT | 0666);
    auto *old = static_cast<shared_block *>(shmat(id, nullptr, 0));
    old->reserved = 4242;
    old->running = 0; // an orderly stop left it so: it must not stop the new run
    old->scan_count = 999;
    old->filtered_mv[2] = 11;
    old->raw_mv[2] = -22;
    old->raw_mv[0] = 77;
    shmdt(old);

    ASSERT_NO_FATAL_FAILURE(
        start_scanning({"--instant", "--channel", "1=const:100"}, {"-r", "8", "-t", "SS-SSSSS"}));
    EXPECT_LT(load_word(block->scan_count), 999);
    EXPECT_EQ(load_word(block->reserved), 4242);
    EXPECT_EQ(load_word(block->filtered_mv[2]), 11);
    EXPECT_EQ(load_word(block->raw_mv[2]), -22);
    EXPECT_EQ(load_word(block->raw_mv[0]), 980);
    EXPECT_EQ(stop_daemon(), 0);
}

TEST_F(daemon_test, a_stop_in_mid_scan_finishes_the_scan_then_drops_rts_and_exits_0) {
    // Paced replies at 12 bits: about 30 ms a reading, 240 ms a scan.
    ASSERT_NO_FATAL_FAILURE(start_scanning({}, {"-r", "12"}, 2));
    ASSERT_TRUE(eventually(
        [&] {
            const size_t n = requests("read").size() % 8;
            return n >= 2 && n <= 4;
        },
        5000));
    const int before = load_word(block->scan_count);
    const double stop_time = monotonic_seconds();
    store_word(block->running, 0);
    EXPECT_EQ(wait_program(zeltad.process, 10000), 0);

    const int scans = load_word(block->scan_count);
    EXPECT_EQ(scans, before + 1);
    EXPECT_EQ(load_word(block->running), 0);
    const auto reads = requests("read");
    EXPECT_EQ(reads.size(), 8u * static_cast<size_t>(scans));
    EXPECT_EQ(reads.back().channel, 8);

    const auto events = modem_events(sim.modem_log);
    ASSERT_GE(events.size(), 5u);
    const auto &drop = events[events.size() - 2];
    EXPECT_EQ(drop.request + " " + drop.lines, "TIOCMBIC RTS");
    EXPECT_EQ(drop.rts, 0);
    EXPECT_EQ(drop.dtr, 0);
    EXPECT_GT(drop.t, stop_time);
    EXPECT_GT(drop.t, reads.back().t);
    EXPECT_EQ(events.back().request, "CLOSE");
}

// With every channel inactive a scan is one 10 ms step in which queries are
// served: zeltad idles (about 100 scans a second, not a core's worth) and answers.
TEST_F(daemon_test, with_no_active_channel_each_scan_waits_a_step_and_queries_are_answered) {
    ASSERT_NO_FATAL_FAILURE(start_scanning({"--instant"}, {"-t", "--------"}, 2));
    EXPECT_EQ(udp_query(port, "version\n", 2000).value_or(""), "1.0\n");
    EXPECT_EQ(udp_query(port, "params\n", 2000).value_or(""), "0\n");
    const int before = load_word(block->scan_count);
    usleep(1000000);
    const int scans = load_word(block->scan_count) - before;
    EXPECT_GE(scans, 10) << "the scans go on";
    EXPECT_LE(scans, 200) << "one step a scan, at most one query each";
    EXPECT_EQ(stop_daemon(), 0);
    EXPECT_TRUE(requests("read").empty());
}

} // namespace
