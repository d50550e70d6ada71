// The channel filter on any sample sequence within a reading's range and any
// positive factor, re-initialised at random: no undefined behaviour, and the
// output always lies within the smallest and largest sample since the reset.
#include <climits>

#include "filter/filter.h"
#include "fuzz_input.h"

namespace {

constexpr int largest_count = 65535; // magnitude of a reading
constexpr int32_t reset_marker = INT32_MIN; // a record that starts a reset

int positive_factor(fuzz_input &in) {
    const uint32_t raw = static_cast<uint32_t>(in.int32());
    // Mostly small factors, as the command line gives them; now and then any int.
    const uint32_t factor = (raw & 0x80000000u) != 0 ? raw & 0x7FFFFFFFu : raw % 1000;
    return factor == 0 ? 1 : static_cast<int>(factor);
}

int sample_of(int32_t raw) { return raw % (largest_count + 1); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    channel_filter filter{};
    filter_init(&filter, positive_factor(in));
    require(filter.output == 0, "output 0 after a reset");
    int lowest = INT_MAX;
    int highest = INT_MIN;
    while (in.size >= 4) {
        const int32_t raw = in.int32();
        if (raw == reset_marker) {
            filter_init(&filter, positive_factor(in));
            require(filter.output == 0, "output 0 after a reset");
            lowest = INT_MAX;
            highest = INT_MIN;
            continue;
        }
        const int sample = sample_of(raw);
        lowest = sample < lowest ? sample : lowest;
        highest = sample > highest ? sample : highest;
        filter_update(&filter, sample);
        require(filter.output >= lowest && filter.output <= highest, "output within the samples since reset");
        require(filter.last_input == sample, "last input kept");
        require(filter.count >= 1 && filter.count <= filter_window_size, "window count 1..3");
    }
    return 0;
}
