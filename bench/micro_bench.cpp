// The pure pieces that run inside the daemon's 10 ms steps: one filter update
// per reading, one request answered per step. Both should be tiny beside a
// step; these figures say how tiny.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/globals.h"
#include "filter/filter.h"
#include "server/server.h"

namespace {

void eight_channels(char units_letter, int bits) {
    units = units_letter;
    max_value = (1 << bits) - 1;
    no_of_active = channel_count;
    for (int channel = 0; channel < channel_count; ++channel) {
        active[channel] = channel;
        values[channel] = (channel % 2 == 0 ? 1 : -1) * (max_value - channel * 997);
    }
}

void filter_update_full_window(benchmark::State &state) {
    channel_filter filter{};
    filter_init(&filter, static_cast<int>(state.range(0)));
    int sample = 0;
    for (auto _ : state) {
        sample = (sample * 1103515245 + 12345) & 0xFFFF; // varying, so the sort takes every path
        filter_update(&filter, sample - 32768);
        benchmark::DoNotOptimize(filter.output);
    }
}
BENCHMARK(filter_update_full_window)->Arg(1)->Arg(10)->Arg(1000);

void answer(benchmark::State &state, const char *request, char units_letter) {
    eight_channels(units_letter, 16);
    char reply[reply_area_size];
    for (auto _ : state) {
        benchmark::DoNotOptimize(answer_request(request, reply, sizeof reply, 0));
        benchmark::ClobberMemory();
    }
}

void answer_current_mv(benchmark::State &state) {
    answer(state, "current\n", 0);
}
void answer_current_counts(benchmark::State &state) {
    answer(state, "current\n", 'a');
}
void answer_param(benchmark::State &state) {
    answer(state, "param 3\n", 0);
}
void answer_unknown(benchmark::State &state) {
    answer(state, "what is this\n", 0);
}
BENCHMARK(answer_current_mv);
BENCHMARK(answer_current_counts);
BENCHMARK(answer_param);
BENCHMARK(answer_unknown);

} // namespace

BENCHMARK_MAIN();
