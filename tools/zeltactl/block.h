// zeltactl's access to the shared block of a running zeltad.
//
// attach_block finds the segment under key and attaches it, read-only unless
// writable is set; it returns nullptr (and prints the reason on stderr) when
// the segment is missing, too small or refused. Words are read and written one
// at a time through volatile 32-bit accesses, never cached: the daemon writes
// the same memory from another process and there is no lock, so a snapshot may
// mix two scans. attach_count is the segment's shm_nattch, this process's own
// attach included, or -1 when it cannot be read.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "zelta/shared_block.h"

struct attached_block {
    int id = -1; // System V identifier
    const shared_block *block = nullptr;
    bool writable = false;
};

// One copy of the block, each word read once.
struct block_snapshot {
    int32_t running;
    int32_t scan_count;
    int32_t filtered_mv[ZELTA_CHANNELS];
    int32_t raw_mv[ZELTA_CHANNELS];
};

bool attach_block(key_t key, bool writable, attached_block &out);
void detach_block(attached_block &attached);
int attach_count(const attached_block &attached);
// Marks the segment for removal; it goes once the last process detaches.
// attached receives how many processes are attached at that moment.
bool remove_block(key_t key, int &attached);

int32_t load_word(const int32_t &word);
block_snapshot read_snapshot(const shared_block &block);
void clear_running(const attached_block &attached);
