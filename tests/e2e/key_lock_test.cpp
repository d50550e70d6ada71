// The key lock against a local user who binds zeltad's abstract socket name
// first, through the real zeltad.
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../client/key_holder.h"
#include "client/daemon_process.h"
#include "e2e/daemon_fixture.h"

namespace {

constexpr uid_t squatter_user = 65534; // nobody

// A runtime directory for zeltad ($XDG_RUNTIME_DIR) that this process's
// clients see too; removed with the lock file when the test ends.
struct runtime_dir {
    std::string path;
    int key;
    runtime_dir(int lock_key) : key(lock_key) {
        char name[] = "/tmp/zelta-runtime-XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~runtime_dir() {
        unsetenv("XDG_RUNTIME_DIR");
        unlink((path + "/zeltad/" + std::to_string(key)).c_str());
        rmdir((path + "/zeltad").c_str());
        rmdir(path.c_str());
    }
    std::string env() const { return "XDG_RUNTIME_DIR=" + path; }
};

// Ends a squatter and a second simulator however the test ends.
struct squatter_ending {
    pid_t &squatter;
    sim_unit &sim;
    ~squatter_ending() {
        end_child(squatter);
        stop_sim(sim);
    }
};

TEST_F(daemon_test, a_squatter_on_the_key_name_neither_keeps_zeltad_off_nor_passes_for_it) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root, to bind the name as another user";
    }
    const runtime_dir run(key);
    ASSERT_FALSE(run.path.empty());
    pid_t squatter = start_key_holder(key, nullptr, squatter_user);
    sim_unit other;
    const squatter_ending ending{squatter, other};
    ASSERT_GT(squatter, 0);
    uint64_t inode = 0;
    ASSERT_TRUE(find_key_lock(key, inode));
    ASSERT_EQ(find_socket_holder(inode), squatter); // the very name zeltad binds

    daemon_env = {run.env()};
    ASSERT_NO_FATAL_FAILURE(start_scanning({"--instant"}, {"-r", "8", "-t", "S-------"}, 3));
    struct stat st{};
    ASSERT_EQ(stat((run.path + "/zeltad").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((run.path + "/zeltad/" + std::to_string(key)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Found through its lock file, not the squatter's name.
    located_daemon d = locate_daemon(key, nullptr);
    EXPECT_EQ(d.how, daemon_found::key_holder);
    EXPECT_EQ(d.pid, zeltad.process.pid);
    forget_daemon(d);
    unsetenv("XDG_RUNTIME_DIR"); // a client without the directory sees only the squatter
    located_daemon squatted = locate_daemon(key, nullptr);
    EXPECT_EQ(squatted.how, daemon_found::none);
    forget_daemon(squatted);
    setenv("XDG_RUNTIME_DIR", run.path.c_str(), 1);

    const run_result refused = run_program({ZELTACTL_BIN, "remove", "-k", std::to_string(key)});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("zeltad (pid " + std::to_string(zeltad.process.pid) + ") is running"),
              std::string::npos)
        << refused.err;

    // A second zeltad on the key is still refused, by the lock file.
    ASSERT_TRUE(start_sim(other, {"--instant"}));
    daemon_run second =
        start_daemon(other, {"-r", "8", "-t", "S-------"}, key, free_udp_port(), {run.env()});
    EXPECT_EQ(wait_program(second.process, 10000), 1);
    stop_program(second.process);
    EXPECT_EQ(read_file(second.process.out_path), "zeltad: Unable to allocate shared memory\n");
    EXPECT_EQ(read_file(second.process.err_path),
              "zeltad: shared block " + std::to_string(key) + ": held by another zeltad\n");

    // SIGKILL: the kernel drops the lock, and the next zeltad takes the key.
    kill(zeltad.process.pid, SIGKILL);
    wait_program(zeltad.process, 10000);
    EXPECT_EQ(find_lock_file_holder(key), 0);
    const int third_port = free_udp_port();
    daemon_run third = start_daemon(other, {"-r", "8", "-t", "S-------"}, key, third_port, {run.env()});
    const int scans = load_word(block->scan_count);
    EXPECT_TRUE(wait_for_scans(block, scans + 3, 10000)) << read_file(third.process.err_path);
    EXPECT_EQ(find_lock_file_holder(key), third.process.pid);

    // A client without the directory: stop --wait follows the status pid, not
    // the squatter, and remove is not refused on the squatter's account.
    unsetenv("XDG_RUNTIME_DIR");
    const run_result stopped = run_program(
        {ZELTACTL_BIN, "stop", "--wait", "--timeout", "20", "-k", std::to_string(key), "-p",
         std::to_string(third_port)},
        {}, 30000);
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_EQ(wait_program(third.process, 5000), 0);
    stop_program(third.process);
    const run_result removed = run_program({ZELTACTL_BIN, "remove", "-k", std::to_string(key)});
    EXPECT_EQ(removed.status, 0) << removed.err;
}

} // namespace
