// Which process is the zeltad of a key: the holder of the key's lock, the
// lock alone for a user who cannot see its holder, or the pid of a status
// reply; and the end of that process, noticed without blocking.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "client/daemon_process.h"
#include "client/query.h"
#include "client/status.h"
#include "key_holder.h"
#include "support/process.h"

namespace {

constexpr int end_ms = 5000; // generous: the machine may be busy

TEST(client_daemon_process, the_lock_is_found_by_its_exact_name) {
    const std::string table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 101 /run/zeltad/key/1098\n"
        "0000000000000000: 00000002 00000000 00000000 0001 01 102 @zeltad/key/10980\n"
        // A datagram socket under the name: not zeltad's, which is a stream.
        "0000000000000000: 00000002 00000000 00000000 0002 01 106 @zeltad/key/1098\n"
        "0000000000000000: 00000002 00000000 00000000 0001 01 103 @zeltad/key/1098\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 104\n"
        "0000000000000000: 00000002 00000000 00000000 0001 01 105 @zeltad/key/77";
    struct lock_case {
        key_t key;
        bool found;
        uint64_t inode;
    };
    for (const lock_case &c : {lock_case{1098, true, 103}, lock_case{77, true, 105},
                               lock_case{109, false, 0}, lock_case{10980, true, 102}}) {
        SCOPED_TRACE(c.key);
        uint64_t inode = 0;
        EXPECT_EQ(find_key_lock_in(table, c.key, inode), c.found);
        EXPECT_EQ(inode, c.inode);
    }
    EXPECT_EQ(key_lock_name(1098), "zeltad/key/1098");
    EXPECT_EQ(key_lock_name(0x5A000001), "zeltad/key/1509949441");
}

TEST(client_daemon_process, the_holder_of_the_lock_is_zeltad_whatever_status_says) {
    const int key = unique_key();
    pid_t holder = start_key_holder(key);
    ASSERT_GT(holder, 0);
    uint64_t inode = 0;
    ASSERT_TRUE(find_key_lock(key, inode));
    EXPECT_EQ(find_socket_holder(inode), holder);

    daemon_status from_elsewhere;
    from_elsewhere.pid = getpid(); // another zeltad answered on the port
    located_daemon d = locate_daemon(key, &from_elsewhere);
    EXPECT_EQ(d.how, daemon_found::key_holder);
    EXPECT_EQ(d.pid, holder);
    EXPECT_TRUE(d.status_mismatch);
    EXPECT_EQ(daemon_name(d), "zeltad (pid " + std::to_string(holder) + ")");
    EXPECT_TRUE(daemon_running(d));
    EXPECT_FALSE(wait_daemon_end(d, 50));

    kill(holder, SIGKILL);
    EXPECT_TRUE(wait_daemon_end(d, end_ms));
    EXPECT_FALSE(daemon_running(d));
    end_child(holder);
    forget_daemon(d);
    EXPECT_FALSE(find_key_lock(key, inode)) << "the kernel drops the lock with the process";
}

TEST(client_daemon_process, without_a_lock_the_status_pid_is_followed) {
    const int key = unique_key();
    pid_t other = fork();
    if (other == 0) {
        for (;;) {
            pause();
        }
    }
    daemon_status status;
    status.pid = other;
    located_daemon d = locate_daemon(key, &status);
    EXPECT_EQ(d.how, daemon_found::status_pid);
    EXPECT_FALSE(d.status_mismatch);
    EXPECT_TRUE(daemon_running(d));
    kill(other, SIGKILL);
    EXPECT_TRUE(wait_daemon_end(d, end_ms));
    end_child(other);
    forget_daemon(d);

    // A pid that runs no process here (a reply from another host, or one
    // that has ended) locates nothing.
    located_daemon gone = locate_daemon(key, &status);
    EXPECT_EQ(gone.how, daemon_found::none);
    EXPECT_FALSE(daemon_running(gone));

    located_daemon nobody = locate_daemon(key, nullptr);
    EXPECT_EQ(nobody.how, daemon_found::none);
    EXPECT_FALSE(daemon_running(nobody));
    EXPECT_TRUE(wait_daemon_end(nobody, 0));
}

TEST(client_daemon_process, a_holder_this_user_cannot_see_is_not_taken_for_zeltad) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root, to follow the holder as another user";
    }
    const int key = unique_key();
    int release = -1;
    pid_t holder = start_key_holder(key, &release);
    ASSERT_GT(holder, 0);
    // The follower runs as another user than the holder: /proc/PID/fd is closed to it.
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t follower = fork();
    if (follower == 0) {
        close(result[0]);
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(1);
        }
        located_daemon d = locate_daemon(key, nullptr);
        const bool running = daemon_running(d);
        close(release); // the holder ends now
        const bool ended = wait_daemon_end(d, end_ms);
        const char report[] = {static_cast<char>('0' + static_cast<int>(d.how)),
                               running ? 'r' : '-', ended ? 'e' : '-'};
        _exit(write(result[1], report, sizeof report) == sizeof report ? 0 : 1);
    }
    close(release);
    close(result[1]);
    char report[3] = {};
    EXPECT_EQ(read(result[0], report, sizeof report), 3);
    close(result[0]);
    waitpid(follower, nullptr, 0);
    // Any user can bind the name: a holder that cannot be seen proves nothing.
    EXPECT_EQ(report[0], '0' + static_cast<int>(daemon_found::none));
    EXPECT_EQ(report[1], '-');
    EXPECT_EQ(report[2], 'e');
    end_child(holder);
}

} // namespace

namespace {

TEST(client_daemon_process, a_squatter_of_another_user_on_the_name_is_not_taken_for_zeltad) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root, to bind the name as another user";
    }
    const int key = unique_key();
    pid_t squatter = start_key_holder(key, nullptr, 65534);
    ASSERT_GT(squatter, 0);
    uint64_t inode = 0;
    ASSERT_TRUE(find_key_lock(key, inode));
    EXPECT_EQ(find_socket_holder(inode), squatter); // root sees it, and still does not trust it
    located_daemon d = locate_daemon(key, nullptr);
    EXPECT_EQ(d.how, daemon_found::none);
    EXPECT_FALSE(daemon_running(d));
    end_child(squatter);
}

TEST(client_daemon_process, the_holder_of_a_lock_file_is_read_from_the_lock_table) {
    const std::string table = "1: FLOCK  ADVISORY  WRITE 4321 00:1a:777 0 EOF\n"
                              "1: -> FLOCK  ADVISORY  WRITE 999 00:1a:888 0 EOF\n"
                              "2: POSIX  ADVISORY  WRITE 555 08:01:888 0 EOF\n"
                              "3: FLOCK  ADVISORY  WRITE 1234 08:01:888 0 EOF\n";
    struct lock_case {
        unsigned major, minor;
        uint64_t inode;
        int pid;
    };
    for (const lock_case c : {lock_case{0x00, 0x1a, 777, 4321}, lock_case{0x08, 0x01, 888, 1234},
                              lock_case{0x00, 0x1a, 888, 0}, lock_case{0x08, 0x02, 888, 0},
                              lock_case{0x08, 0x01, 88, 0}}) {
        EXPECT_EQ(find_lock_holder_in(table, c.major, c.minor, c.inode), c.pid)
            << c.major << ":" << c.minor << ":" << c.inode;
    }
    EXPECT_EQ(find_lock_holder_in("", 0, 0, 1), 0);
}

} // namespace
