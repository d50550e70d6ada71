// Channel filter: a running median of the last three samples, then integer
// exponential smoothing with gain 1/factor.
//
// filter_init resets a record for a factor of at least 1; it leaves window
// and sum alone, since every update writes them before reading them.
// filter_update takes one good reading (a count) and leaves the filtered
// value in output. The first three updates after a reset pass the median
// straight through; smoothing starts with the fourth. Divisions truncate
// toward zero. Neither function blocks, prints or allocates.
#pragma once

#include <cstdint>

constexpr int filter_window_size = 3;

struct channel_filter {
    int32_t count;                      // samples held in window, 0..3
    int32_t window[filter_window_size]; // the last samples, oldest first
    int64_t sum;    // factor * smoothed value; 64 bits so that no factor the
                    // command line accepts can overflow it
    int32_t factor; // at least 1
    int32_t output; // filtered value, counts
    int32_t last_input;
};

void filter_init(channel_filter *filter, int factor);
void filter_update(channel_filter *filter, int sample);
