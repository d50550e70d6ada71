// zelta-sim: the unit's timing settings in text form, as the command line and
// the control commands write them.
//
//   MS        a time in whole milliseconds, 0 to max_delay_ms
//   off       (where allowed) no time of its own: the timing model's default
//   N=MS      channel N (1 to 8) and its reply delay; N=off where allowed
//   on|off    the queue mode
//   MS        a late margin, 1 to max_delay_ms
//
// The parsers accept the whole text or set error and return false; they
// print nothing. format_delays writes the eight delays for the status line.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "unit.h"

enum class off_allowed { no, yes };

// MS, or off (no_delay) when allowed.
bool parse_delay_ms(std::string_view text, off_allowed off, int &out, std::string &error);
// N=MS or N=off; index is N - 1.
bool parse_channel_delay(std::string_view text, off_allowed off, int &index, int &delay_ms,
                         std::string &error);
bool parse_switch(std::string_view text, bool &out, std::string &error);
// A late margin: whole milliseconds from 1 to max_delay_ms.
bool parse_late_margin(std::string_view text, int &out, std::string &error);
// The adapter's latency timer: 0 (no adapter) to max_adapter_latency_ms.
bool parse_adapter_latency(std::string_view text, int &out, std::string &error);

// "75,30,-,-,-,-,-,-": each channel's delay in ms, - where none is set.
std::string format_delays(const std::array<int, sim_channels> &delays);
// The time in ms, or - when it is no_delay.
std::string format_delay(int delay_ms);
