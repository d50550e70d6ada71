// Process-wide settings and state of zeltad. Each variable exists once, in
// static storage, and is zero at process start; main gives the settings their
// defaults before it reads the command line. One thread touches them all.
#pragma once

#include <climits>

#include "core/health.h"
#include "filter/filter.h"
#include "zelta/shared_block.h"

static_assert(sizeof(int) == 4, "the daemon's arithmetic is signed 32-bit");

constexpr int channel_count = ZELTA_CHANNELS;
constexpr char inactive_type = '-';        // type letter of a channel that is never read
constexpr int device_path_size = PATH_MAX; // room for the path and its terminator
constexpr int udp_port_mask = 0xFFFF;      // the query socket binds the low 16 bits of port
constexpr int default_block_mode = 0666;   // block: read and write for all (clients stop zeltad)

extern char channel_types[channel_count + 1]; // eight type letters, then 0
extern int resolution;                        // bits per conversion, 8..16
extern int filter_factor;                     // smoothing factor handed to every channel filter (-f)
extern char units;                            // query reply form: 'a', 'm' or 0
extern int port;                              // UDP port of the query server
extern int key;                               // System V key of the shared block
extern int block_mode;                        // permission bits of a block zeltad creates
extern char device[device_path_size];         // path of the serial device
extern const char *listen_address;            // --listen, in argv; nullptr: every IPv4 address
extern int max_value;                         // full-scale count, (1 << resolution) - 1
extern int conversion_ms;                     // reply time-out of one reading, ms
extern int serial_fd;                         // descriptor of the open serial device
extern int version;                           // result of the latest version probe: 10 or 0
extern int active[channel_count + 1];         // channel numbers of the active channels
extern int no_of_active;                      // number of active channels, 0..8
extern int values[channel_count + 1];         // latest filtered value per channel, counts
extern channel_filter channel_filters[channel_count];
extern int socket_fd;           // descriptor of the UDP socket
extern int server_opened;       // 1 once the query socket is open
extern int sm;                  // System V identifier of the shared block
extern shared_block *sm_ptr;    // the attached shared block
extern health_record health;    // counters and state since "server ready"
extern bool trace_transactions; // --trace: one log line per transaction
