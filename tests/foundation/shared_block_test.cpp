// The shared block: created new, found with its contents, larger used,
// smaller refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "core/globals.h"
#include "shared/shared_memory.h"
#include "support/process.h"

namespace {

class shared_block_test : public testing::Test {
  protected:
    void SetUp() override {
        key = unique_key();
        block_mode = default_block_mode; // as the command line leaves it without --block-mode
    }
    void TearDown() override {
        if (sm_ptr != nullptr) {
            shmdt(sm_ptr);
            sm_ptr = nullptr;
        }
        remove_segment(::key);
    }
    // A segment made before the daemon's call, as an earlier run would leave it.
    int make_segment(size_t size, int32_t fill) {
        const int id = shmget(::key, size, IPC_CREAT | 0666);
        auto *words = static_cast<int32_t *>(shmat(id, nullptr, 0));
        for (size_t i = 0; i < size / sizeof(int32_t); ++i) {
            words[i] = fill + static_cast<int32_t>(i);
        }
        shmdt(words);
        return id;
    }
    static size_t segment_size(int id) {
        shmid_ds info{};
        shmctl(id, IPC_STAT, &info);
        return info.shm_segsz;
    }
};

TEST_F(shared_block_test, a_new_segment_is_76_bytes_all_zero_and_world_writable) {
    get_shared_memory();
    ASSERT_NE(sm_ptr, nullptr);
    EXPECT_EQ(sm, shmget(::key, 0, 0));
    EXPECT_EQ(segment_size(sm), 76u);
    shmid_ds info{};
    shmctl(sm, IPC_STAT, &info);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0666u);
    const shared_block zero{};
    EXPECT_EQ(std::memcmp(sm_ptr, &zero, sizeof zero), 0);
}

TEST_F(shared_block_test, an_existing_segment_is_used_with_its_contents) {
    const int id = make_segment(76, 100);
    get_shared_memory();
    EXPECT_EQ(sm, id);
    EXPECT_EQ(sm_ptr->reserved, 100);
    EXPECT_EQ(sm_ptr->running, 101);
    EXPECT_EQ(sm_ptr->raw_mv[7], 118);
}

// A segment larger than the block was made by another program for its own
// use: zeltad refuses it and writes none of its bytes.
TEST_F(shared_block_test, a_larger_segment_is_another_programs_and_ends_the_daemon_with_status_1) {
    const int id = make_segment(4096, 7);
    const run_result result =
        run_program({ZELTAD_BIN, "-k", std::to_string(::key), "/nonexistent/tty"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "zeltad: Unable to allocate shared memory\n");
    EXPECT_EQ(result.err, "zeltad: shared block " + std::to_string(::key) +
                              ": the segment under the key is 4096 bytes, not 76: another "
                              "program's\n");
    EXPECT_EQ(shmget(::key, 0, 0), id);
    auto *words = static_cast<int32_t *>(shmat(id, nullptr, SHM_RDONLY));
    for (int i = 0; i < 4096 / 4; ++i) {
        EXPECT_EQ(words[i], 7 + i) << "word " << i << " written";
    }
    shmdt(words);
}

TEST_F(shared_block_test, a_smaller_segment_ends_the_daemon_with_status_1) {
    make_segment(40, 5);
    const run_result result =
        run_program({ZELTAD_BIN, "-k", std::to_string(::key), "/nonexistent/tty"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "zeltad: Unable to allocate shared memory\n");
    EXPECT_EQ(result.err, "zeltad: shared block " + std::to_string(::key) + ": Invalid argument\n");
    const int id = shmget(::key, 0, 0);
    auto *words = static_cast<int32_t *>(shmat(id, nullptr, SHM_RDONLY));
    EXPECT_EQ(words[1], 6); // untouched
    shmdt(words);
}

TEST_F(shared_block_test, a_segment_the_user_may_not_use_ends_the_daemon_with_status_1) {
    const int id = shmget(::key, ZELTA_BLOCK_SIZE, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    shmid_ds info{};
    shmctl(id, IPC_STAT, &info);
    info.shm_perm.mode = 0; // not even its owner, when that is not root
    shmctl(id, IPC_SET, &info);
    const run_result result = run_program(
        without_privileges({ZELTAD_BIN, "-k", std::to_string(::key), "/nonexistent/tty"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "zeltad: Unable to allocate shared memory\n");
    EXPECT_EQ(result.err,
              "zeltad: shared block " + std::to_string(::key) + ": Permission denied\n");
}

TEST_F(shared_block_test, the_block_outlives_a_failed_start) {
    const run_result result =
        run_program({ZELTAD_BIN, "-k", std::to_string(::key), "/nonexistent/tty"});
    EXPECT_EQ(result.status, 3);
    const int id = shmget(::key, 0, 0);
    ASSERT_GE(id, 0);
    EXPECT_EQ(segment_size(id), 76u);
}

// --block-mode narrows who may use a block zeltad creates; one that exists
// keeps its own mode.
TEST_F(shared_block_test, block_mode_sets_the_permissions_of_a_new_block) {
    for (const char *mode : {"0660", "0600"}) {
        SCOPED_TRACE(mode);
        remove_segment(::key);
        const run_result result = run_program(
            {ZELTAD_BIN, "-k", std::to_string(::key), "--block-mode", mode, "/nonexistent/tty"});
        EXPECT_EQ(result.status, 3) << result.err;
        const int id = shmget(::key, 0, 0);
        ASSERT_GE(id, 0);
        shmid_ds info{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_perm.mode & 0777, std::stoi(mode, nullptr, 8));
    }
    const run_result again =
        run_program({ZELTAD_BIN, "-k", std::to_string(::key), "/nonexistent/tty"});
    EXPECT_EQ(again.status, 3) << again.err;
    shmid_ds info{};
    ASSERT_EQ(shmctl(shmget(::key, 0, 0), IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
}

// The name that tools look for in /proc/net/unix to find the daemon of a key.
bool listed_in_proc(const std::string &name) {
    return read_file("/proc/net/unix").find(" @" + name + "\n") != std::string::npos;
}

TEST(key_lock, is_held_once_per_key_under_its_abstract_name_until_closed) {
    const int block_key = unique_key();
    const std::string name = "zeltad/key/" + std::to_string(block_key);
    const int held = bind_key_lock(block_key);
    ASSERT_GE(held, 0);
    EXPECT_TRUE(listed_in_proc(name));
    EXPECT_NE(fcntl(held, F_GETFD) & FD_CLOEXEC, 0);

    errno = 0;
    EXPECT_EQ(bind_key_lock(block_key), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    const int other = bind_key_lock(block_key + 1); // another key is another name
    EXPECT_GE(other, 0);

    close(held);
    EXPECT_FALSE(listed_in_proc(name));
    const int again = bind_key_lock(block_key);
    EXPECT_GE(again, 0);
    close(again);
    close(other);
}

TEST(key_lock, the_lock_file_is_held_once_per_key_until_closed) {
    char dir[] = "/tmp/zelta-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const int block_key = unique_key();
    const std::string path = std::string(dir) + "/" + std::to_string(block_key);
    const int held = lock_key_file(dir, block_key);
    ASSERT_GE(held, 0);
    EXPECT_NE(fcntl(held, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    errno = 0;
    EXPECT_EQ(lock_key_file(dir, block_key), -1); // another open file, so another lock
    EXPECT_EQ(errno, EADDRINUSE);
    const int other = lock_key_file(dir, block_key + 1);
    EXPECT_GE(other, 0);

    close(held);
    const int again = lock_key_file(dir, block_key); // the file stays and is locked again
    EXPECT_GE(again, 0);
    close(again);
    close(other);
    unlink(path.c_str());
    unlink((std::string(dir) + "/" + std::to_string(block_key + 1)).c_str());
    rmdir(dir);
}

TEST(key_lock, the_runtime_directory_is_the_service_one_else_a_private_one_of_the_user) {
    char base[] = "/tmp/zelta-run-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string own = std::string(base) + "/zeltad";
    char found[4096] = "";
    setenv("RUNTIME_DIRECTORY", "/run/zeltad-a:/run/zeltad-b", 1);
    EXPECT_TRUE(find_runtime_dir(found));
    EXPECT_STREQ(found, "/run/zeltad-a");
    unsetenv("RUNTIME_DIRECTORY");

    struct stat st{};
    if (stat("/run/zeltad", &st) != 0) { // else that one comes first
        setenv("XDG_RUNTIME_DIR", base, 1);
        EXPECT_TRUE(find_runtime_dir(found));
        EXPECT_EQ(found, own);
        ASSERT_EQ(stat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        chmod(own.c_str(), 0770); // another may write it: no lock file there
        EXPECT_FALSE(find_runtime_dir(found));
        setenv("XDG_RUNTIME_DIR", "relative", 1);
        EXPECT_FALSE(find_runtime_dir(found));
        unsetenv("XDG_RUNTIME_DIR");
        EXPECT_FALSE(find_runtime_dir(found)); // the abstract name alone
    }
    rmdir(own.c_str());
    rmdir(base);
}

TEST(block_access, loads_and_stores_whole_words) {
    shared_block block{};
    block_store(block.scan_count, -5);
    EXPECT_EQ(block.scan_count, -5);
    block.running = 3;
    EXPECT_EQ(block_load(block.running), 3);
}

} // namespace
