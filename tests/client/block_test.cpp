// The client side of the shared block on real System V segments: the errors
// that name the key, one read of every word, the stop, the attach count.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "client/block.h"
#include "support/process.h"
#include "unprivileged.h"

namespace {

// A segment of the test's own, removed when the test ends.
struct test_segment {
    int key = unique_key();
    int id = -1;
    explicit test_segment(size_t size = ZELTA_BLOCK_SIZE, int mode = 0666) {
        remove_segment(key);
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
    }
    ~test_segment() { shmctl(id, IPC_RMID, nullptr); }
    std::string hex() const {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(key));
        return text;
    }
};

std::string attach_error(int key, bool writable) {
    attached_block attached;
    std::string error;
    if (attach_block(key, writable, attached, error)) {
        detach_block(attached);
        return "attached";
    }
    return error;
}

TEST(client_block, errors_name_the_key_and_say_why) {
    test_segment small(40);
    test_segment missing;
    shmctl(missing.id, IPC_RMID, nullptr);
    missing.id = -1;
    test_segment owner_only(ZELTA_BLOCK_SIZE, 0600);
    test_segment read_only(ZELTA_BLOCK_SIZE, 0644);
    ASSERT_GE(small.id, 0);
    ASSERT_GE(owner_only.id, 0);

    struct error_case {
        const char *name;
        int key;
        bool writable;
        bool unprivileged;
        std::string expected;
    };
    const error_case cases[] = {
        {"missing", missing.key, false, false,
         "no shared block under key " + std::to_string(missing.key) + " (" + missing.hex() +
             "): is zeltad running?"},
        {"too small", small.key, false, false,
         "the segment under key " + std::to_string(small.key) + " (" + small.hex() +
             ") is smaller than 76 bytes: not a zelta block"},
        {"refused", owner_only.key, false, true,
         "the shared block under key " + std::to_string(owner_only.key) + " (" + owner_only.hex() +
             ") refuses this user: Permission denied"},
        {"read-only for a stop", read_only.key, true, true,
         "the shared block under key " + std::to_string(read_only.key) + " (" + read_only.hex() +
             ") refuses this user for writing: Permission denied"},
        {"readable", read_only.key, false, true, "attached"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged && getuid() != 0) {
            continue; // the test's own segments never refuse their owner
        }
        const std::string error =
            c.unprivileged ? in_unprivileged_child([&] { return attach_error(c.key, c.writable); })
                           : attach_error(c.key, c.writable);
        EXPECT_EQ(error, c.expected);
    }
}

TEST(client_block, snapshot_reads_every_word_and_stop_writes_only_running) {
    test_segment segment(128); // a larger segment is used as well: its first 76 bytes
    ASSERT_GE(segment.id, 0);
    auto *writer = static_cast<shared_block *>(shmat(segment.id, nullptr, 0));
    ASSERT_NE(writer, reinterpret_cast<void *>(-1));
    writer->running = 1;
    writer->scan_count = INT32_MIN;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        writer->filtered_mv[i] = -2500 + i;
        writer->raw_mv[i] = 2500 - i;
    }

    attached_block reader;
    std::string error;
    ASSERT_TRUE(attach_block(segment.key, false, reader, error)) << error;
    EXPECT_FALSE(reader.writable);
    const block_snapshot s = read_snapshot(*reader.block);
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.scan_count, INT32_MIN);
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        EXPECT_EQ(s.filtered_mv[i], -2500 + i);
        EXPECT_EQ(s.raw_mv[i], 2500 - i);
    }
    EXPECT_EQ(attach_count(reader), 2);

    attached_block stopper;
    ASSERT_TRUE(attach_block(segment.key, true, stopper, error)) << error;
    clear_running(stopper);
    EXPECT_EQ(read_running(*reader.block), 0);
    EXPECT_EQ(read_scan_count(*reader.block), INT32_MIN);
    EXPECT_EQ(writer->filtered_mv[7], -2493);
    detach_block(stopper);
    detach_block(stopper); // twice is harmless
    EXPECT_EQ(attach_count(reader), 2);
    detach_block(reader);
    shmdt(writer);
}

TEST(client_block, remove_marks_the_segment_and_counts_who_is_still_attached) {
    test_segment segment;
    ASSERT_GE(segment.id, 0);
    attached_block holder;
    std::string error;
    ASSERT_TRUE(attach_block(segment.key, false, holder, error)) << error;
    int attached = -1;
    ASSERT_TRUE(remove_block(segment.key, attached, error)) << error;
    EXPECT_EQ(attached, 1);
    EXPECT_LT(shmget(segment.key, 0, 0), 0) << "the key is free at once";
    EXPECT_EQ(read_running(*holder.block), 0) << "the holder still reads it";
    detach_block(holder);
    EXPECT_FALSE(remove_block(segment.key, attached, error));
    EXPECT_NE(error.find("no shared block under key " + std::to_string(segment.key)),
              std::string::npos);
}

} // namespace
