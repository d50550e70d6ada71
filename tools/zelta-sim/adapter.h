// zelta-sim: a USB serial adapter between the unit and the pty, without I/O.
//
// A USB serial chip (FTDI's, for one) holds the bytes it receives from the
// line until its latency timer ticks, then hands them all to the host. The
// ticks come every latency_ms (16 by default on FTDI chips), every
// low_latency_tick_ms once the port is in low-latency mode. latency_ms 0 means
// no adapter: bytes pass at once.
//
// adapter_take holds bytes the unit sent at now_ns; adapter_release hands out
// those whose tick has come by now_ns and returns their number. The held bytes
// are the adapter's own: neither a new request nor the daemon's flush of its
// input touches them; only adapter_drop (unplugged) does. Ticks fall on
// start_ns + k x tick. A change of the tick (set_adapter_tick) moves the held
// bytes to the next tick of the new length. Times are CLOCK_MONOTONIC
// nanoseconds, passed in.
#pragma once

#include <array>
#include <cstddef>

constexpr int max_adapter_latency_ms = 255; // the FTDI latency timer's range is 1..255
constexpr int low_latency_tick_ms = 1;
constexpr std::size_t adapter_buffer_size = 64; // an FTDI chip's receive packet

struct sim_adapter {
    int latency_ms = 0;       // 0: no adapter
    bool low_latency = false; // the port's low-latency flag, as the modem log shows it
    long long start_ns = 0;   // time 0 of the ticks
    std::array<unsigned char, adapter_buffer_size> held{};
    std::size_t held_count = 0;
    long long release_ns = -1; // the tick that hands the held bytes on; -1: none held
};

// The tick in ms now in force; 0 without an adapter.
int adapter_tick_ms(const sim_adapter &adapter);
void set_adapter_tick(sim_adapter &adapter, int latency_ms, bool low_latency, long long now_ns);
// Returns how many of count bytes it took; a full buffer loses the rest.
std::size_t adapter_take(sim_adapter &adapter, const unsigned char *bytes, std::size_t count,
                         long long now_ns);
std::size_t adapter_release(sim_adapter &adapter, long long now_ns, unsigned char *out,
                            std::size_t size);
// When the held bytes go out, or -1 when none are held.
long long adapter_next_ns(const sim_adapter &adapter);
void adapter_drop(sim_adapter &adapter);
