// Command line: zeltad [-u letter] [-r bits] [-t types] [-f factor] [-p port]
// [-k key] [--trace] [--block-mode MODE] device, or zeltad -h|--help, or
// zeltad --version.
//
// parse_options sets the defaults, then the settings from argv, and copies
// the device path. Its outcome tells main what to do: start up (message is
// nullptr), or print message on standard output and exit with status:
// options_refused with the message of the first refusal, 0 with the usage
// (-h, --help) or the version (--version). It prints nothing itself; getopt
// reports unknown options and missing arguments on standard error. It may
// be called again: it resets getopt first.
#pragma once

constexpr int options_refused = 99; // exit status of every refusal
constexpr int default_filter_factor = 10;
constexpr int default_resolution = 16;
constexpr int min_resolution = 8;
constexpr int max_resolution = 16;
constexpr int min_port_exclusive = 1024;

struct options_outcome {
    const char *message; // nullptr: the command line is accepted
    int status;          // exit status after message
};

options_outcome parse_options(int argc, char **argv);

// max_value and conversion_ms from resolution.
void derive_settings();
