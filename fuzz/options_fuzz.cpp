// parse_options on any command line: argv is the fuzz bytes split at zero
// bytes. An accepted line leaves every setting within its bounds and the
// device path copied; a refused one gives one of the refusal messages with
// status 99, a request for the usage or the version status 0; and a second
// call on the same words gives the same outcome.
#include <cstring>
#include <unistd.h>

#include "core/globals.h"
#include "core/options.h"
#include "fuzz_input.h"

namespace {

constexpr int max_words = 32;
constexpr size_t max_text = 4096;

struct outcome {
    options_outcome parsed;
    char channel_types[channel_count + 1];
    int resolution, port, key, filter_factor;
    char units;
    char device[device_path_size];
};

outcome parse(int argc, char *const *words) {
    char *argv[max_words + 2];
    std::memcpy(argv, words, sizeof(char *) * static_cast<size_t>(argc + 1)); // getopt permutes its copy
    outcome o{};
    o.parsed = parse_options(argc, argv);
    std::memcpy(o.channel_types, channel_types, sizeof o.channel_types);
    o.resolution = resolution;
    o.port = port;
    o.key = key;
    o.filter_factor = filter_factor;
    o.units = units;
    std::memcpy(o.device, device, sizeof o.device);
    return o;
}

bool known_refusal(const char *message) {
    static const char *const messages[] = {
        "zeltad: Resolution must be between 8 and 16\n",
        "zeltad: Channel types must be 8 letters (one per channel)\n",
        "zeltad: filter factor must be greater than zero\n",
        "zeltad: Port must be > 1024\n",
        "zeltad: Shared memory key must be > 0\n",
        "zeltad: serial port not specified\n",
        "zeltad: serial port path too long\n",
        "zeltad: block mode must be octal, 0600 to 0666 (read and write for zeltad's user)\n",
    };
    for (const char *known : messages) {
        if (std::strcmp(message, known) == 0) {
            return true;
        }
    }
    return false;
}

bool informational(const char *message) {
    return std::strncmp(message, "Usage: zeltad ", 14) == 0 ||
           std::strncmp(message, "zeltad ", 7) == 0;
}

void check_accepted(const outcome &o, int argc, char *const *words) {
    require(o.resolution >= min_resolution && o.resolution <= max_resolution, "resolution 8..16");
    require(o.port > min_port_exclusive, "port above 1024");
    require(o.key > 0, "key above 0");
    require(o.filter_factor > 0, "factor above 0");
    require(std::strlen(o.channel_types) == channel_count, "eight type letters");
    require(o.units == 0 || o.units == 'a' || o.units == 'm', "units 0, a or m");
    require(std::memchr(o.device, 0, sizeof o.device) != nullptr, "device path terminated");
    bool among_words = false;
    for (int i = 1; i < argc; ++i) {
        among_words = among_words || std::strcmp(o.device, words[i]) == 0;
    }
    require(among_words, "the device path is one of the arguments");
}

bool same(const outcome &a, const outcome &b) {
    return a.parsed.message == b.parsed.message && a.parsed.status == b.parsed.status &&
           std::memcmp(a.channel_types, b.channel_types, sizeof a.channel_types) == 0 &&
           a.resolution == b.resolution && a.port == b.port && a.key == b.key &&
           a.filter_factor == b.filter_factor && a.units == b.units &&
           std::strcmp(a.device, b.device) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > max_text) {
        return 0;
    }
    opterr = 0; // getopt's own diagnostics would flood the run
    static char text[max_text + 1];
    std::memcpy(text, data, size);
    text[size] = 0;

    static char program[] = "zeltad";
    char *words[max_words + 2] = {program};
    int argc = 1;
    for (size_t start = 0; start <= size && argc <= max_words; ++argc) {
        words[argc] = text + start;
        start += std::strlen(text + start) + 1;
    }
    words[argc] = nullptr;

    const outcome first = parse(argc, words);
    if (first.parsed.message != nullptr && first.parsed.status == 0) {
        require(informational(first.parsed.message), "the usage or the version");
    } else if (first.parsed.message != nullptr) {
        require(first.parsed.status == options_refused, "status 99");
        require(known_refusal(first.parsed.message), "a known refusal message");
    } else {
        check_accepted(first, argc, words);
    }
    require(same(first, parse(argc, words)), "a second call gives the same outcome");
    return 0;
}
