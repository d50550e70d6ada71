/*
 * Models the hold time of a USB serial adapter on caller-supplied times, without reading a clock.
 * adapter_take stores bytes and, for the first ones, fixes the tick at which they leave;
 * adapter_release hands them out once that time has come, and adapter_next_ns tells the caller
 * when to come back. All of them share held_count and release_ns, which is -1 exactly while the
 * buffer is empty.
 */
#include "adapter.h"

#include <algorithm>

namespace {

constexpr long long ns_per_ms = 1000000;

// The first tick strictly after now_ns.
long long next_tick_ns(const sim_adapter &adapter, long long now_ns) {
    const long long tick_ns = adapter_tick_ms(adapter) * ns_per_ms;
    const long long since_ns = now_ns - adapter.start_ns;
    // With a 16 ms tick and now 20 ms after start, 20 / 16 + 1 = 2 gives 32 ms; at exactly 16 ms
    // it is also 32. Callers rule out a tick of 0 first, which would divide by zero.
    const long long ticks = since_ns >= 0 ? since_ns / tick_ns + 1 : 0;
    return adapter.start_ns + ticks * tick_ns;
}

} // namespace

int adapter_tick_ms(const sim_adapter &adapter) {
    if (adapter.latency_ms == 0) {
        return 0;
    }
    return adapter.low_latency ? low_latency_tick_ms : adapter.latency_ms;
}

void set_adapter_tick(sim_adapter &adapter, int latency_ms, bool low_latency, long long now_ns) {
    // Without this return, repeating the same setting could push bytes already due to a later
    // tick.
    if (adapter.latency_ms == latency_ms && adapter.low_latency == low_latency) {
        return;
    }
    adapter.latency_ms = latency_ms;
    adapter.low_latency = low_latency;
    if (adapter.held_count > 0) {
        adapter.release_ns = adapter_tick_ms(adapter) == 0 ? now_ns : next_tick_ns(adapter, now_ns);
    }
}

std::size_t adapter_take(sim_adapter &adapter, const unsigned char *bytes, std::size_t count,
                         long long now_ns) {
    const std::size_t room = adapter.held.size() - adapter.held_count;
    const std::size_t taken = std::min(count, room);
    if (taken == 0) {
        return 0;
    }
    std::copy_n(bytes, taken, adapter.held.begin() + static_cast<long>(adapter.held_count));
    // Later bytes join the tick already set, so this test must come before held_count grows.
    if (adapter.held_count == 0) {
        adapter.release_ns = adapter_tick_ms(adapter) == 0 ? now_ns : next_tick_ns(adapter, now_ns);
    }
    adapter.held_count += taken;
    return taken;
}

std::size_t adapter_release(sim_adapter &adapter, long long now_ns, unsigned char *out,
                            std::size_t size) {
    if (adapter.held_count == 0 || now_ns < adapter.release_ns) {
        return 0;
    }
    const std::size_t count = std::min(size, adapter.held_count);
    std::copy_n(adapter.held.begin(), count, out);
    // Moves the remainder to the front; it keeps release_ns, so the next call can hand it out at
    // once.
    std::copy(adapter.held.begin() + static_cast<long>(count),
              adapter.held.begin() + static_cast<long>(adapter.held_count), adapter.held.begin());
    adapter.held_count -= count;
    if (adapter.held_count == 0) {
        adapter.release_ns = -1;
    }
    return count;
}

long long adapter_next_ns(const sim_adapter &adapter) {
    return adapter.held_count > 0 ? adapter.release_ns : -1;
}

void adapter_drop(sim_adapter &adapter) {
    adapter.held_count = 0;
    adapter.release_ns = -1;
}
