// Shared block: the System V segment through which zeltad publishes its
// values and clients stop it.
//
// get_shared_memory creates or finds the segment under key and attaches it,
// setting sm and sm_ptr; on failure it prints the reason and ends the process
// (status 1: cannot be created or found, 2: cannot be attached).
// block_load and block_store read and write one word of the block with a
// single aligned 32-bit access that the compiler can neither cache nor tear:
// clients write the same memory from other processes.
#pragma once

#include <atomic>
#include <cstdint>

#include "zelta/shared_block.h"

constexpr int block_permissions = 0666;

void get_shared_memory();

inline int32_t block_load(int32_t &word) {
    return std::atomic_ref<int32_t>(word).load(std::memory_order_relaxed);
}

inline void block_store(int32_t &word, int32_t value) {
    std::atomic_ref<int32_t>(word).store(value, std::memory_order_relaxed);
}
