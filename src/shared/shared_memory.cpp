#include "shared/shared_memory.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/log.h"

namespace {
constexpr int cannot_allocate_status = 1;
constexpr int cannot_attach_status = 2;
constexpr int block_words = ZELTA_BLOCK_SIZE / 4;
constexpr int scan_count_word = 2;
static_assert(offsetof(shared_block, scan_count) == scan_count_word * 4);
constexpr int log_line_size = 128;

[[noreturn]] void refuse_segment(const char *reason) {
    std::printf("zeltad: Unable to allocate shared memory\n");
    exit_with_reason(cannot_allocate_status, reason, block_subject, key);
}

// A segment larger than the block was made by some other program for its
// own use: its bytes past the block's first words are not ours to write.
void refuse_foreign_segment() {
    shmid_ds about{};
    if (shmctl(sm, IPC_STAT, &about) != 0 || about.shm_segsz <= ZELTA_BLOCK_SIZE) {
        return;
    }
    char reason[96];
    std::snprintf(reason, sizeof reason,
                  "the segment under the key is %zu bytes, not %d: another program's",
                  static_cast<size_t>(about.shm_segsz), ZELTA_BLOCK_SIZE);
    refuse_segment(reason);
}

int32_t *words_of(shared_block *block) {
    return reinterpret_cast<int32_t *>(block);
}

} // namespace

void get_shared_memory() {
    sm = shmget(key, ZELTA_BLOCK_SIZE, IPC_CREAT | block_mode);
    if (sm < 0) {
        refuse_segment(std::strerror(errno));
    }
    refuse_foreign_segment();
    void *address = shmat(sm, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        const int error = errno;
        // The failure value shown as an unsigned 32-bit number: FFFFFFFF.
        const auto shown = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
        std::printf("Unable to attach shared memory %d %X\n", sm, shown);
        exit_with_reason(cannot_attach_status, std::strerror(error), block_subject, key);
    }
    sm_ptr = static_cast<shared_block *>(address);
}

bool block_removed() {
    shmid_ds about{};
    return shmctl(sm, IPC_STAT, &about) != 0 || (about.shm_perm.mode & SHM_DEST) != 0;
}

void check_block() {
    if (!block_removed()) {
        return;
    }
    // The removed segment stays attached until shmdt: its words carry over,
    // scan_count last, so that a reader of the new block sees a whole scan.
    int32_t copy[block_words];
    for (int i = 0; i < block_words; ++i) {
        copy[i] = block_load(words_of(sm_ptr)[i]);
    }
    shmdt(sm_ptr);
    get_shared_memory();
    for (int i = 0; i < block_words; ++i) {
        if (i != scan_count_word) {
            block_store(words_of(sm_ptr)[i], copy[i]);
        }
    }
    block_publish(words_of(sm_ptr)[scan_count_word], copy[scan_count_word]);
    char line[log_line_size];
    std::snprintf(line, sizeof line,
                  "zeltad: shared block %d was removed, a new one is made under its key\n", key);
    log_line(line);
}
