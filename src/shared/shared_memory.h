// Shared block: the System V segment through which zeltad publishes its
// values and clients stop it.
//
// claim_block_key makes this zeltad the only one that publishes under key:
// it takes an flock on the file "<dir>/<key>" (decimal) in zeltad's runtime
// directory, find_runtime_dir: $RUNTIME_DIRECTORY (the service's), else
// /run/zeltad when this user may write it and no other may, else
// $XDG_RUNTIME_DIR/zeltad (made 0700). It also binds a Unix socket in the
// abstract namespace under "zeltad/key/<key>", by which clients find the
// holder; without a runtime directory that name is the lock. The kernel
// drops both when the process ends, however it ends. It runs before the block
// is touched. When another process holds the key, or no lock can be had, it
// prints why and ends the process with status 1.
// bind_key_lock and lock_key_file are its quiet parts: each returns the
// descriptor, or -1 with errno set (EADDRINUSE: another process holds the key).
// get_shared_memory creates or finds the segment under key, with the
// permission bits block_mode, and attaches it, setting sm and sm_ptr; on
// failure it prints the reason and ends the process (status 1: cannot be
// created or found, or the segment under the key is larger than the block,
// so some other program's; 2: cannot be attached).
// block_removed tells whether the attached segment is gone or marked for
// removal (ipcrm). check_block, once a scan, logs such a removal and moves
// to a new block under the key, created and attached as at start-up (ending
// the process as get_shared_memory does when it cannot), with every word
// of the old one carried over: clients that attach by key find it.
// block_load and block_store read and write one word of the block with a
// single aligned 32-bit access that the compiler can neither cache nor tear:
// clients write the same memory from other processes. block_publish stores
// with release semantics: a client that loads the word with acquire sees
// every store made before it (scan_count after the channel words of a scan),
// on any CPU, not only on x86.
#pragma once

#include <atomic>
#include <cstdint>

#include "zelta/shared_block.h"

constexpr const char block_subject[] = "shared block %d"; // with the key, in start-up errors

void claim_block_key();
int bind_key_lock(int key);
bool find_runtime_dir(char *out); // out: at least 4096 bytes
int lock_key_file(const char *dir, int key);
void get_shared_memory();
bool block_removed();
void check_block();

// Clients read the block without a lock, from C as well as C++: every word
// must be a plain, lock-free 32-bit access.
static_assert(std::atomic_ref<int32_t>::is_always_lock_free, "block words are lock-free");
static_assert(std::atomic_ref<int32_t>::required_alignment <= alignof(int32_t),
              "block words need no more than their natural alignment");

inline int32_t block_load(int32_t &word) {
    return std::atomic_ref<int32_t>(word).load(std::memory_order_relaxed);
}

inline void block_store(int32_t &word, int32_t value) {
    std::atomic_ref<int32_t>(word).store(value, std::memory_order_relaxed);
}

inline void block_publish(int32_t &word, int32_t value) {
    std::atomic_ref<int32_t>(word).store(value, std::memory_order_release);
}
