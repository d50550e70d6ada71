// Small helpers shared by the fuzz targets: reading fixed-size fields from
// the fuzzer's bytes (zeros once they run out) and failing loudly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct fuzz_input {
    const uint8_t *data;
    size_t size;

    uint8_t byte() {
        if (size == 0) {
            return 0;
        }
        const uint8_t b = *data;
        ++data;
        --size;
        return b;
    }

    int32_t int32() {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            word = word << 8 | byte();
        }
        int32_t value;
        std::memcpy(&value, &word, sizeof value);
        return value;
    }
};

// A failed check is a finding: say which and abort, so libFuzzer keeps the input.
inline void require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}
