// zelta-sim: the signal on each channel.
//
// A signal is written KIND:ARGUMENTS, for example const:1000,
// sine:amplitude=20000,period=5 or list:100,200,-300 (the full grammar is in
// the help text). Its values are counts as the unit sends them; the caller
// clamps them to the full scale of the requested resolution.
//
// next_signal_value gives the value of one reading and advances the channel's
// state. sine, ramp and square follow the time since the simulator started;
// const, list, cycle and noise depend only on how many readings of the channel
// came before and on the seed, so they repeat exactly from run to run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelta/shared_block.h"

constexpr int sim_channels = ZELTA_CHANNELS;
constexpr int first_channel_number = 1; // the text of options, commands and logs counts from 1
constexpr long long signal_count_limit = 1000000; // largest magnitude accepted for a count

enum class signal_kind { constant, sine, ramp, square, noise, list, cycle };

struct signal_spec {
    signal_kind kind = signal_kind::constant;
    double level = 0;              // const: the value; sine: offset; noise: mean
    double amplitude = 0;          // sine: amplitude; noise: spread (half the width)
    double low = 0;                // ramp: from; square: low
    double high = 0;               // ramp: to; square: high
    double period_s = 1;           // sine, ramp, square
    double phase_deg = 0;          // sine
    std::vector<long long> values; // list, cycle
};

struct signal_state {
    std::size_t readings = 0;    // readings drawn so far
    std::uint64_t generator = 0; // noise
};

// Accepts the whole text or sets error to the reason and returns false.
bool parse_signal(std::string_view text, signal_spec &out, std::string &error);
// "N=SIGNAL" with N a channel number 1..8, as zeltad and its clients number
// them; index is set to N - 1, the channel's place in every array here.
bool parse_channel_signal(std::string_view text, int &index, signal_spec &out, std::string &error);

signal_state start_signal(std::uint64_t seed, int channel);
long long next_signal_value(const signal_spec &form, signal_state &state, double elapsed_s);

// The signals of a demo run: each channel moves or sits at a different level.
std::array<signal_spec, sim_channels> default_signals();
const char *default_signal_text(int channel);
