/*
 * Finds, attaches, replaces and removes a System V shared memory segment, and turns failures into
 * message text. Attaching runs shmget, then shmat, and fills an attached_block only when both
 * succeed; the read functions then work on the mapped block through one atomic load helper.
 * follow_block swaps segments with the same attach and detach pair, whereas remove_block works
 * from the key alone and needs no attachment.
 */
#include "client/block.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

// An atomic_ref that needed a lock would keep it in this process's own memory, where the process
// writing the block could not see it.
static_assert(std::atomic_ref<int32_t>::is_always_lock_free,
              "a block word is read with one 32-bit load");

namespace {

// The block may be attached read-only: these loads never write.
int32_t load(const int32_t &word, std::memory_order order) {
    // atomic_ref is used on a non-const type here, so the const has to be cast away even for a
    // load.
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(word)).load(order);
}

std::string missing_reason(key_t key, int error) {
    switch (error) {
    case ENOENT:
        return "no shared block under " + key_name(key) + ": is zeltad running?";
    case EINVAL:
        return "the segment under " + key_name(key) + " is smaller than " +
               std::to_string(ZELTA_BLOCK_SIZE) + " bytes: not a zelta block";
    default:
        return "cannot use the shared block under " + key_name(key) + ": " + std::strerror(error);
    }
}

} // namespace

std::string key_name(key_t key) {
    // The longest text, "key -2147483648 (0x80000000)", takes 28 characters and its terminator, so
    // nothing is cut.
    char text[48];
    std::snprintf(text, sizeof text, "key %d (0x%08x)", static_cast<int>(key),
                  static_cast<unsigned>(key));
    return text;
}

bool attach_block(key_t key, bool writable, attached_block &out, std::string &error) {
    // Without IPC_CREAT this never makes a segment; passing the size makes the kernel refuse a
    // smaller one with EINVAL.
    const int id = shmget(key, ZELTA_BLOCK_SIZE, 0);
    if (id < 0) {
        error = missing_reason(key, errno);
        return false;
    }
    void *address = shmat(id, nullptr, writable ? 0 : SHM_RDONLY);
    if (address == reinterpret_cast<void *>(-1)) {
        // Saved first, because building the message makes calls that may change errno.
        const int cause = errno;
        error = (cause == EACCES ? "the shared block under " + key_name(key) +
                                       " refuses this user" + (writable ? " for writing: " : ": ")
                                 : "cannot attach the shared block under " + key_name(key) + ": ") +
                std::strerror(cause);
        return false;
    }
    out.id = id;
    out.key = key;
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

bool follow_block(attached_block &attached) {
    // Size 0 skips the size check, as only the id matters here; attach_block checks the size of a
    // new segment.
    const int id = shmget(attached.key, 0, 0);
    if (id < 0 || id == attached.id) {
        return false;
    }
    attached_block next;
    std::string error;
    if (!attach_block(attached.key, attached.writable, next, error)) {
        return false;
    }
    // The old block is let go only once the new one is attached, so a failure above leaves the
    // caller with a usable mapping.
    detach_block(attached);
    attached = next;
    return true;
}

int attach_count(const attached_block &attached) {
    shmid_ds status{};
    if (shmctl(attached.id, IPC_STAT, &status) != 0) {
        return -1;
    }
    return static_cast<int>(status.shm_nattch);
}

bool remove_block(key_t key, int &attached, std::string &error) {
    const int id = shmget(key, 0, 0);
    if (id < 0) {
        error = missing_reason(key, errno);
        return false;
    }
    shmid_ds status{};
    // Counted before the removal, since with no process attached the id is gone right after
    // IPC_RMID.
    attached = shmctl(id, IPC_STAT, &status) == 0 ? static_cast<int>(status.shm_nattch) : 0;
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        error =
            "cannot remove the shared block under " + key_name(key) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int32_t read_scan_count(const shared_block &block) {
    return load(block.scan_count, std::memory_order_acquire);
}

int32_t read_running(const shared_block &block) {
    return load(block.running, std::memory_order_relaxed);
}

block_snapshot read_snapshot(const shared_block &block) {
    block_snapshot snapshot;
    snapshot.scan_count = read_scan_count(block);
    snapshot.running = read_running(block);
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        // Relaxed is enough here: the acquire load of scan_count above already keeps these loads
        // after it.
        snapshot.filtered_mv[i] = load(block.filtered_mv[i], std::memory_order_relaxed);
        snapshot.raw_mv[i] = load(block.raw_mv[i], std::memory_order_relaxed);
    }
    return snapshot;
}

void clear_running(const attached_block &attached) {
    // The cast does not make the memory writable: on a mapping attached with SHM_RDONLY the store
    // would end the process with SIGSEGV.
    auto *block = const_cast<shared_block *>(attached.block);
    std::atomic_ref<int32_t>(block->running).store(0, std::memory_order_relaxed);
}
