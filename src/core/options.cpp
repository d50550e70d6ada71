#include "core/options.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/globals.h"

int filter_factor;

namespace {

constexpr int full_conversion_ms = 800; // unit's conversion time at 16 bits, halved per bit less
constexpr int reply_margin_ms = 10;     // on top of it, for the three reply bytes
constexpr const char option_string[] = "u:r:t:f:p:k:";
constexpr const char default_types[] = "SSSSSSSS";
constexpr int default_port = ZELTA_DEFAULT_PORT;
constexpr int default_key = ZELTA_DEFAULT_KEY;

constexpr const char resolution_refused[] = "zeltad: Resolution must be between 8 and 16\n";
constexpr const char types_refused[] = "zeltad: Channel types must be 8 letters (one per channel)\n";
constexpr const char factor_refused[] = "zeltad: filter factor must be greater than zero\n";
constexpr const char port_refused[] = "zeltad: Port must be > 1024\n";
constexpr const char key_refused[] = "zeltad: Shared memory key must be > 0\n";
constexpr const char no_device[] = "zeltad: serial port not specified\n";
constexpr const char device_too_long[] = "zeltad: serial port path too long\n";

void set_defaults() {
    std::memcpy(channel_types, default_types, sizeof default_types);
    port = default_port;
    key = default_key;
    filter_factor = default_filter_factor;
    resolution = default_resolution;
    units = 0;
    device[0] = 0;
}

// Only the first character counts; any letter but 'a' or 'm' keeps units.
void take_units(const char *argument) {
    if (argument[0] == 'a' || argument[0] == 'm') {
        units = argument[0];
    } else if (argument[0] == 0) {
        units = 0;
    }
}

// One option; returns its refusal message, or nullptr.
const char *take_option(int option, const char *argument) {
    switch (option) {
    case 'u':
        take_units(argument);
        return nullptr;
    case 'r':
        resolution = std::atoi(argument);
        if (resolution < min_resolution || resolution > max_resolution) {
            return resolution_refused;
        }
        return nullptr;
    case 't':
        if (std::strlen(argument) != channel_count) {
            return types_refused;
        }
        std::memcpy(channel_types, argument, channel_count + 1);
        return nullptr;
    case 'f':
        filter_factor = std::atoi(argument);
        return filter_factor > 0 ? nullptr : factor_refused;
    case 'p':
        port = std::atoi(argument);
        return port > min_port_exclusive ? nullptr : port_refused;
    case 'k':
        key = std::atoi(argument);
        return key > 0 ? nullptr : key_refused;
    default:
        return nullptr; // getopt has already said what was wrong
    }
}

} // namespace

const char *parse_options(int argc, char **argv) {
    set_defaults();
    optind = 0; // full re-initialisation of the GNU getopt
    int option;
    while ((option = getopt(argc, argv, option_string)) != -1) {
        const char *refusal = take_option(option, optarg);
        if (refusal != nullptr) {
            return refusal;
        }
    }
    if (optind >= argc) {
        return no_device;
    }
    const size_t length = std::strlen(argv[optind]);
    if (length >= sizeof device) {
        return device_too_long;
    }
    std::memcpy(device, argv[optind], length + 1);
    return nullptr;
}

void derive_settings() {
    max_value = (1 << resolution) - 1;
    conversion_ms = (full_conversion_ms >> (max_resolution - resolution)) + reply_margin_ms;
}
