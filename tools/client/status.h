// zeltad's health reply to "status\n": name=value lines, each ending in a line
// feed, in this order:
//
//   state=ok                  ok | silent | unplugged | late
//   pid=12345                 zeltad's process id
//   uptime_ms=5012            since "server ready"
//   scans=61                  scans completed since start-up
//   good=488                  good readings since start-up
//   failed=0                  failed readings since start-up
//   recoveries=0              recoveries started
//   reopens=0                 times the line was opened again after a hang-up
//   age_ms=3,13,-,-,-,-,-,-   per channel 1..8: ms since its last good
//                             reading; - for an inactive channel
//
// and then, from daemons that send them (each is optional: an older zeltad
// ends at age_ms):
//
//   late=0                    readings withheld or replies seen late since
//                             start-up (not their request's own)
//   key=1098                  the shared block's key, in decimal
//   resolution=16             bits per conversion, 8..16
//   filter=10                 the filter factor as given by -f
//   device=/dev/ttyUSB0       the line's path as given (at most 255 bytes:
//                             a longer one is "..." and its end; control
//                             bytes read '?')
//
// parse_status_reply fills out from such a reply. It ignores lines whose name
// it does not know (later daemons may add some) and refuses, with the reason
// in error, a reply that misses a known name or repeats one, a line without
// '=' or its line feed, a number that is not plain decimal or does not fit
// 64 bits (key, resolution and filter: an int, the key at least 1,
// resolution 8..16, filter at least 1), a state it does not know, or an age
// list of other than eight entries. ask_status is ask_daemon("status\n") followed by the parse.
// Nothing here prints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "client/query.h"
#include "zelta/shared_block.h"

enum class unit_state { ok, silent, unplugged, late };

struct daemon_status {
    unit_state state = unit_state::ok;
    int pid = 0;
    uint64_t uptime_ms = 0;
    uint64_t scans = 0;
    uint64_t good = 0;
    uint64_t failed = 0;
    uint64_t recoveries = 0;
    uint64_t reopens = 0;
    // Per channel 0..7 (1..8 in the reply); empty for an inactive channel.
    std::array<std::optional<uint64_t>, ZELTA_CHANNELS> age_ms{};
    // Absent when the daemon does not send them.
    std::optional<uint64_t> late;
    std::optional<int> key;
    std::optional<int> resolution;
    std::optional<int> filter;
    std::optional<std::string> device;
};

constexpr const char status_request[] = "status\n";

bool parse_status_reply(const std::string &reply, daemon_status &out, std::string &error);
bool ask_status(const query_target &target, daemon_status &out, std::string &error);

// "ok", "silent", "unplugged" or "late".
const char *state_name(unit_state state);
bool channel_active(const daemon_status &status, int channel);
