/*
 * zelta/shared_block.h: the block that zeltad publishes in System V shared memory.
 *
 * Usable from C (C11) and C++. A client attaches the segment by its key
 * (shmget(key, ZELTA_BLOCK_SIZE, 0) then shmat) and reads it at any time.
 *
 * Layout: 19 signed 32-bit words in the host's byte order, no header, no
 * version field. The byte offset of word n is 4 * n.
 *
 *   word  0      reserved        nobody writes it
 *   word  1      running         zeltad writes 1 at the end of its start-up
 *                                (over any 0 written before); a client writes
 *                                0 to stop zeltad, which finishes the scan in
 *                                progress and notices it before the next one
 *   word  2      scan_count      completed scans since start-up; zeltad sets
 *                                it to 0, then adds 1 after every scan
 *                                (wraps in 32-bit two's complement)
 *   words 3-10   filtered_mv[8]  per channel: filter output, millivolts
 *   words 11-18  raw_mv[8]       per channel: last good reading, millivolts
 *
 * Millivolts are count * 2500 / full_scale, truncated toward zero: full scale
 * is +-2500 mV. Slots of inactive channels are never written.
 *
 * There is no lock. Each word is written whole with one aligned 32-bit store,
 * so no word is ever torn, but a reader may see a scan partly published
 * (some channels new, some from the scan before; a channel's raw_mv already
 * new while its filtered_mv is not). Within a channel raw_mv is written
 * before filtered_mv, and scan_count after the last channel of a scan.
 * Read each word once through an atomic 32-bit access.
 *
 * Order: zeltad stores scan_count with release semantics, after the channel
 * words of the scan it counts. Load scan_count with acquire semantics first,
 * then the channels: they hold at least the values of that scan (or newer
 * ones, from the scan under way). Without acquire, a reader on ARM or POWER
 * (a Raspberry Pi, for one) may see the new count before the values it
 * counts. With GCC or Clang, in C or C++:
 *
 *   int32_t scans = __atomic_load_n(&b->scan_count, __ATOMIC_ACQUIRE);
 *   int32_t mv = __atomic_load_n(&b->filtered_mv[0], __ATOMIC_RELAXED);
 *
 * or in C++20 std::atomic_ref<int32_t>(word).load(std::memory_order_acquire).
 *
 * zeltad neither detaches nor removes the segment: it outlives the daemon
 * with the last values, and running at 0 after an orderly stop.
 */
#ifndef ZELTA_SHARED_BLOCK_H
#define ZELTA_SHARED_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#define ZELTA_DEFAULT_KEY 1098  /* System V IPC key of the block */
#define ZELTA_DEFAULT_PORT 1050 /* UDP port of the query server */
#define ZELTA_CHANNELS 8
#define ZELTA_BLOCK_SIZE 76 /* bytes */
#define ZELTA_FULL_SCALE_MV 2500

#ifdef __cplusplus
extern "C" {
#endif

typedef struct shared_block {
    int32_t reserved;
    int32_t running;
    int32_t scan_count;
    int32_t filtered_mv[ZELTA_CHANNELS];
    int32_t raw_mv[ZELTA_CHANNELS];
} shared_block;

#ifdef __cplusplus
}
#define ZELTA_STATIC_ASSERT static_assert
#else
#define ZELTA_STATIC_ASSERT _Static_assert
#endif

ZELTA_STATIC_ASSERT(sizeof(shared_block) == ZELTA_BLOCK_SIZE, "block is 76 bytes");
ZELTA_STATIC_ASSERT(offsetof(shared_block, reserved) == 0, "reserved at byte 0");
ZELTA_STATIC_ASSERT(offsetof(shared_block, running) == 4, "running at byte 4");
ZELTA_STATIC_ASSERT(offsetof(shared_block, scan_count) == 8, "scan_count at byte 8");
ZELTA_STATIC_ASSERT(offsetof(shared_block, filtered_mv) == 12, "filtered_mv at byte 12");
ZELTA_STATIC_ASSERT(offsetof(shared_block, raw_mv) == 44, "raw_mv at byte 44");

#endif
