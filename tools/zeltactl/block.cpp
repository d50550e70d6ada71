#include "block.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

void report_missing(key_t key, int error) {
    switch (error) {
    case ENOENT:
        std::fprintf(stderr,
                     "zeltactl: no shared block under key %d (0x%08x): is zeltad running?\n",
                     static_cast<int>(key), static_cast<unsigned>(key));
        break;
    case EINVAL:
        std::fprintf(
            stderr,
            "zeltactl: the segment under key %d is smaller than %d bytes: not a zelta block\n",
            static_cast<int>(key), ZELTA_BLOCK_SIZE);
        break;
    default:
        std::fprintf(stderr, "zeltactl: cannot use the shared block under key %d: %s\n",
                     static_cast<int>(key), std::strerror(error));
        break;
    }
}

} // namespace

bool attach_block(key_t key, bool writable, attached_block &out) {
    const int id = shmget(key, ZELTA_BLOCK_SIZE, 0);
    if (id < 0) {
        report_missing(key, errno);
        return false;
    }
    void *address = shmat(id, nullptr, writable ? 0 : SHM_RDONLY);
    if (address == reinterpret_cast<void *>(-1)) {
        std::fprintf(stderr, "zeltactl: cannot attach the shared block under key %d: %s\n",
                     static_cast<int>(key), std::strerror(errno));
        return false;
    }
    out.id = id;
    out.block = static_cast<const shared_block *>(address);
    out.writable = writable;
    return true;
}

void detach_block(attached_block &attached) {
    if (attached.block != nullptr) {
        shmdt(attached.block);
        attached.block = nullptr;
    }
}

int attach_count(const attached_block &attached) {
    shmid_ds status{};
    if (shmctl(attached.id, IPC_STAT, &status) != 0) {
        return -1;
    }
    return static_cast<int>(status.shm_nattch);
}

bool remove_block(key_t key, int &attached) {
    const int id = shmget(key, 0, 0);
    if (id < 0) {
        report_missing(key, errno);
        return false;
    }
    shmid_ds status{};
    attached = shmctl(id, IPC_STAT, &status) == 0 ? static_cast<int>(status.shm_nattch) : 0;
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        std::fprintf(stderr, "zeltactl: cannot remove the shared block under key %d: %s\n",
                     static_cast<int>(key), std::strerror(errno));
        return false;
    }
    return true;
}

int32_t load_word(const int32_t &word) {
    return *static_cast<const volatile int32_t *>(&word);
}

block_snapshot read_snapshot(const shared_block &block) {
    block_snapshot snapshot{};
    snapshot.running = load_word(block.running);
    snapshot.scan_count = load_word(block.scan_count);
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        snapshot.filtered_mv[i] = load_word(block.filtered_mv[i]);
        snapshot.raw_mv[i] = load_word(block.raw_mv[i]);
    }
    return snapshot;
}

// One aligned 32-bit store, as the daemon expects of a client.
void clear_running(const attached_block &attached) {
    auto *block = const_cast<shared_block *>(attached.block);
    *static_cast<volatile int32_t *>(&block->running) = 0;
}
