#include "shared/shared_memory.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "core/fatal.h"
#include "core/globals.h"

namespace {
constexpr int cannot_allocate_status = 1;
constexpr int cannot_attach_status = 2;
} // namespace

void get_shared_memory() {
    sm = shmget(key, ZELTA_BLOCK_SIZE, IPC_CREAT | block_permissions);
    if (sm < 0) {
        const int error = errno;
        std::printf("zeltad: Unable to allocate shared memory\n");
        exit_with_reason(cannot_allocate_status, std::strerror(error), block_subject, key);
    }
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
