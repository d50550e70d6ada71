// zeltactl's subcommands. Each takes the parsed command line and returns the
// process's exit status: 0 on success, 1 when the block or the daemon could
// not be reached, a wait timed out, or a record ended early because zeltad
// stopped. Messages go to stderr, data to stdout.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "client/block.h"
#include "client/query.h"
#include "client/status.h"
#include "client/unit_settings.h"
#include "record_output.h"
#include "zelta/shared_block.h"

constexpr int status_ok = 0;
constexpr int status_failed = 1;
constexpr int status_usage = 2;

struct command_line {
    const char *command = ""; // its name, for messages
    // The unit named (NAME, --unit or ZELTA_UNIT) and its settings; without
    // one, every default ("channel N" in volts, key 1098, port 1050).
    std::string unit_name;
    unit_settings unit = default_unit_settings();
    key_t key = ZELTA_DEFAULT_KEY;
    bool json = false;            // show, status, units
    long count = 0;               // record: rows to write, 0 for no limit
    double seconds = 0.0;         // record: how long, 0 for no limit
    const char *output = nullptr; // record -o: the file (with --rotate, the files' pattern)
    rotate_rule rotate;           // record --rotate
    bool raw = false;             // record --raw: the raw readings instead of the filtered
    bool wait = false;            // stop
    double stop_timeout_s = 10.0; // stop --wait
    bool force = false;           // remove
    uint64_t stale_ms = 0;        // --stale-ms; 0 for three mean scan periods
    query_target target{"localhost", ZELTA_DEFAULT_PORT, default_query_timeout_ms};
    const char *request = nullptr; // query: version, params, param, current, all
    int position = 0;              // query param N
    const char *device = nullptr;  // adapter: the serial port
    const char *name = nullptr;    // adapter: the stable name to write a udev rule for
};

int run_show(const command_line &options);
int run_status(const command_line &options);
int run_watch(const command_line &options);
int run_record(const command_line &options);
int run_stop(const command_line &options);
int run_remove(const command_line &options);
int run_query(const command_line &options);
int run_units(const command_line &options);
int run_adapter(const command_line &options);

// Prints "zeltactl: " and the message on stderr.
void report(const std::string &message);

// The first step of every command that reads or stops the block: attaches
// the block of options.key, writable only for a stop. False, after the
// reason is reported, when it cannot be had.
bool attach_for_command(const command_line &options, bool writable, attached_block &attached);
// Catches the stop signals (client/stop_signals.h) for a command that waits;
// false, after saying so, when they cannot be caught.
bool catch_stop_signals_or_report();
// Both, for a command that follows the block until it is stopped (watch,
// record): read-only, and detached again when the signals cannot be caught.
bool attach_to_follow(const command_line &options, attached_block &attached);
