// The channel table the query tests share: channels 0, 3 and 7 active (named
// Channel 1, 4 and 8 in replies), at a given resolution, one value each.
#pragma once

#include "core/globals.h"

struct table_values {
    int resolution;
    int first, second, third; // counts of channels 0, 3 and 7
};

// The values of the examples: a small one, about minus half scale, full scale.
constexpr table_values values_16 = {16, 1000, -32768, 65535};
constexpr table_values values_12 = {12, 100, -2048, 4095};

inline void set_three_channels(const table_values &table, char units_letter) {
    units = units_letter;
    resolution = table.resolution;
    max_value = (1 << table.resolution) - 1;
    no_of_active = 3;
    for (int &entry : active) {
        entry = 0;
    }
    for (int &value : values) {
        value = 0;
    }
    active[0] = 0;
    active[1] = 3;
    active[2] = 7;
    values[0] = table.first;
    values[3] = table.second;
    values[7] = table.third;
}
