/*
 * Polls on the monotonic clock, testing the condition before the deadline, so it runs at least
 * once even with a timeout of 0.
 */
#pragma once

#include <chrono>
#include <thread>

template <typename F> bool eventually(F condition, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
