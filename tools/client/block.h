// The shared block of a running zeltad, as a client reads and stops it.
//
// attach_block finds the segment under key and attaches it, read-only unless
// writable is set (only a stop needs to write). It returns false with a
// message naming the key in error when the segment is missing, smaller than
// the block, or refused. detach_block is safe to call twice. attach_count is
// the segment's number of attaches (this process's own included), -1 when it
// cannot be read. follow_block moves attached to the segment its key names
// now, when that is another one (zeltad makes a new block when its segment
// was removed): it returns true when it did; the old block stays attached
// when the key names none or the new one cannot be attached. remove_block marks the segment for removal; it goes once the
// last process detaches.
//
// read_snapshot loads scan_count first, with acquire, and then every other
// word once: zeltad stores the channel words before it releases scan_count,
// so the channels of the scan that count reports are all there. There is no
// lock: a snapshot may still hold some channels of the scan after it.
//
// Nothing here prints, blocks or keeps state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "zelta/shared_block.h"

struct attached_block {
    int id = -1; // System V identifier
    key_t key = 0;
    const shared_block *block = nullptr;
    bool writable = false;
};

// One copy of the block, each word read once.
struct block_snapshot {
    int32_t running = 0;
    int32_t scan_count = 0;
    int32_t filtered_mv[ZELTA_CHANNELS] = {};
    int32_t raw_mv[ZELTA_CHANNELS] = {};
};

bool attach_block(key_t key, bool writable, attached_block &out, std::string &error);
void detach_block(attached_block &attached);
bool follow_block(attached_block &attached);
int attach_count(const attached_block &attached);
// attached receives how many processes were attached when it was marked.
bool remove_block(key_t key, int &attached, std::string &error);

block_snapshot read_snapshot(const shared_block &block);
int32_t read_scan_count(const shared_block &block); // with acquire
int32_t read_running(const shared_block &block);
// One aligned 32-bit store of 0 into running; the block must be writable.
void clear_running(const attached_block &attached);

// "key 1098 (0x0000044a)", as messages name a key.
std::string key_name(key_t key);
