#include "core/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "core/globals.h"

namespace {

constexpr int full_conversion_ms = 800; // unit's conversion time at 16 bits, halved per bit less
constexpr int reply_margin_ms = 10;     // on top of it, for the three reply bytes
constexpr const char option_string[] = "u:r:t:f:p:k:h";
constexpr int version_option = 256; // beyond every option letter
constexpr int trace_option = 257;
constexpr int block_mode_option = 258;
constexpr int listen_option = 259;
constexpr option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {"trace", no_argument, nullptr, trace_option},
    {"block-mode", required_argument, nullptr, block_mode_option},
    {"listen", required_argument, nullptr, listen_option},
    {nullptr, 0, nullptr, 0},
};
constexpr int informed = 0; // exit status after the usage or the version
constexpr const char default_types[] = "SSSSSSSS";
constexpr int default_port = ZELTA_DEFAULT_PORT;
constexpr int default_key = ZELTA_DEFAULT_KEY;

constexpr const char resolution_refused[] = "zeltad: Resolution must be between 8 and 16\n";
constexpr const char types_refused[] =
    "zeltad: Channel types must be 8 letters (one per channel)\n";
constexpr const char factor_refused[] = "zeltad: filter factor must be greater than zero\n";
constexpr const char port_refused[] = "zeltad: Port must be > 1024\n";
constexpr const char key_refused[] = "zeltad: Shared memory key must be > 0\n";
constexpr const char no_device[] = "zeltad: serial port not specified\n";
constexpr const char device_too_long[] = "zeltad: serial port path too long\n";
constexpr const char block_mode_refused[] =
    "zeltad: block mode must be octal, 0600 to 0666 (read and write for zeltad's user)\n";
constexpr int owner_read_write = 0600; // zeltad itself reads and writes the block
constexpr int most_block_mode = 0666;  // no execute bits: they mean nothing to a segment
constexpr size_t max_block_mode_digits = 6;

constexpr const char version_text[] = "zeltad " ZELTAD_VERSION "\n";
constexpr const char usage_text[] =
    "Usage: zeltad [-u letter] [-r bits] [-t types] [-f factor] [-p port] [-k key] device\n"
    "Drives the zelta converter unit on the serial port device: publishes its\n"
    "readings in a System V shared block and answers UDP queries.\n"
    "\n"
    "  -r bits     resolution, 8 to 16 (default 16)\n"
    "  -t types    eight type letters, one per channel; - makes a channel\n"
    "              inactive, S or s sets its type flag (default SSSSSSSS)\n"
    "  -f factor   smoothing factor, 1 or more (default 10)\n"
    "  -p port     UDP port of the queries, 1025 to 65535 (default 1050)\n"
    "  -k key      System V key of the shared block, 1 or more (default 1098)\n"
    "  -u letter   query replies: m millivolts, a counts (default: millivolts,\n"
    "              limits in counts)\n"
    "  --listen addr  the local IPv4 or IPv6 address the queries are taken on,\n"
    "              such as 127.0.0.1 or ::1 (default: every IPv4 address)\n"
    "  --trace     one line per transaction on standard error: command byte,\n"
    "              reply bytes, time to the complete reply, result\n"
    "  --block-mode MODE\n"
    "              octal permission bits of the block zeltad creates (default\n"
    "              0666: every local user may read it and stop zeltad through\n"
    "              it); 0660 leaves that to zeltad's user and group\n"
    "  -h, --help  this text; --version the program's version\n"
    "\n"
    "It runs until a client writes 0 into the block's running word.\n"
    "Exit status: 0 stopped, 1 the shared block cannot be had or another zeltad\n"
    "holds its key, 2 the block cannot be attached, 3 the device cannot be\n"
    "opened (missing, no permission, held by another process, no character\n"
    "device), 4 the unit does not answer or the UDP port cannot be opened (on\n"
    "the --listen address), 99 the command line was refused, 255 closing the\n"
    "device failed.\n";

void set_defaults() {
    std::memcpy(channel_types, default_types, sizeof default_types);
    port = default_port;
    key = default_key;
    block_mode = default_block_mode;
    filter_factor = default_filter_factor;
    resolution = default_resolution;
    units = 0;
    device[0] = 0;
    listen_address = nullptr;
    trace_transactions = false;
}

// Octal digits only, within 0600..0666 with the owner's read and write.
bool read_block_mode(const char *text, int *mode) {
    if (*text == 0 || std::strlen(text) > max_block_mode_digits) {
        return false;
    }
    int value = 0;
    for (const char *c = text; *c != 0; ++c) {
        if (*c < '0' || *c > '7') {
            return false;
        }
        value = value * 8 + (*c - '0');
    }
    if ((value & owner_read_write) != owner_read_write || (value & ~most_block_mode) != 0) {
        return false;
    }
    *mode = value;
    return true;
}

// Only the first character counts; any letter but 'a' or 'm' keeps units.
void take_units(const char *argument) {
    if (argument[0] == 'a' || argument[0] == 'm') {
        units = argument[0];
    } else if (argument[0] == 0) {
        units = 0;
    }
}

// The number at the start of text as atoi reads it (leading white space, a
// sign, decimal digits up to the first other character; 0 without digits).
// False when that number does not fit an int: atoi would return garbage.
bool read_number(const char *text, int *number) {
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    *number = static_cast<int>(value);
    return true;
}

// The socket binds the low 16 bits of port: those must be above 1024 too.
bool serves_allowed_port(int value) {
    return value > min_port_exclusive && (value & udp_port_mask) > min_port_exclusive;
}

// One option; returns its refusal message, or nullptr.
const char *take_option(int option, const char *argument) {
    switch (option) {
    case 'u':
        take_units(argument);
        return nullptr;
    case 'r':
        if (!read_number(argument, &resolution) || resolution < min_resolution ||
            resolution > max_resolution) {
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
        return read_number(argument, &filter_factor) && filter_factor > 0 ? nullptr
                                                                          : factor_refused;
    case 'p':
        return read_number(argument, &port) && serves_allowed_port(port) ? nullptr : port_refused;
    case 'k':
        return read_number(argument, &key) && key > 0 ? nullptr : key_refused;
    default:
        return nullptr; // getopt has already said what was wrong
    }
}

} // namespace

options_outcome parse_options(int argc, char **argv) {
    set_defaults();
    optind = 0; // full re-initialisation of the GNU getopt
    int option;
    while ((option = getopt_long(argc, argv, option_string, long_options, nullptr)) != -1) {
        if (option == 'h') {
            return {usage_text, informed};
        }
        if (option == version_option) {
            return {version_text, informed};
        }
        if (option == trace_option) {
            trace_transactions = true;
            continue;
        }
        if (option == listen_option) {
            // Judged when the socket is opened. Empty, as a settings file's
            // "LISTEN=" hands it on, it means every IPv4 address.
            listen_address = optarg[0] != 0 ? optarg : nullptr;
            continue;
        }
        if (option == block_mode_option) {
            if (!read_block_mode(optarg, &block_mode)) {
                return {block_mode_refused, options_refused};
            }
            continue;
        }
        const char *refusal = take_option(option, optarg);
        if (refusal != nullptr) {
            return {refusal, options_refused};
        }
    }
    if (optind >= argc) {
        return {no_device, options_refused};
    }
    const size_t length = std::strlen(argv[optind]);
    if (length >= sizeof device) {
        return {device_too_long, options_refused};
    }
    std::memcpy(device, argv[optind], length + 1);
    return {nullptr, 0};
}

void derive_settings() {
    max_value = (1 << resolution) - 1;
    conversion_ms = (full_conversion_ms >> (max_resolution - resolution)) + reply_margin_ms;
}
