#include "shared/shared_memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "core/globals.h"

namespace {
constexpr int cannot_allocate_status = 1;
constexpr int cannot_attach_status = 2;
} // namespace

void get_shared_memory() {
    sm = shmget(key, ZELTA_BLOCK_SIZE, IPC_CREAT | block_permissions);
    if (sm < 0) {
        std::printf("zeltad: Unable to allocate shared memory\n");
        std::exit(cannot_allocate_status);
    }
    void *address = shmat(sm, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        // The failure value shown as an unsigned 32-bit number: FFFFFFFF.
        const auto shown = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
        std::printf("Unable to attach shared memory %d %X\n", sm, shown);
        std::exit(cannot_attach_status);
    }
    sm_ptr = static_cast<shared_block *>(address);
}
