#include "filter/filter.h"

namespace {

void push_sample(channel_filter *filter, int32_t sample) {
    if (filter->count >= filter_window_size) {
        filter->window[0] = filter->window[1];
        filter->window[1] = filter->window[2];
        filter->window[2] = sample;
    } else {
        filter->window[filter->count++] = sample;
    }
}

// Median of the held samples: the middle one of three, the larger of two.
int32_t window_median(const channel_filter *filter) {
    int32_t sorted[filter_window_size] = {};
    for (int i = 0; i < filter->count; ++i) {
        int j = i;
        for (; j > 0 && sorted[j - 1] > filter->window[i]; --j) {
            sorted[j] = sorted[j - 1];
        }
        sorted[j] = filter->window[i];
    }
    return sorted[filter->count / 2];
}

} // namespace

void filter_init(channel_filter *filter, int factor) {
    filter->factor = factor;
    filter->last_input = 0;
    filter->output = 0;
    filter->count = 0;
}

// The 64-bit sum gives exactly the 32-bit results wherever those do not
// overflow; C++ division truncates toward zero in both widths.
void filter_update(channel_filter *filter, int sample) {
    const bool was_full = filter->count >= filter_window_size;
    filter->last_input = sample;
    push_sample(filter, sample);
    const int64_t median = window_median(filter);
    if (was_full) {
        filter->sum += median - filter->sum / filter->factor;
    } else {
        filter->sum = median * filter->factor;
    }
    filter->output = static_cast<int32_t>(filter->sum / filter->factor);
}
