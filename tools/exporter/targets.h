// The daemons the exporter follows, and what a request finds of each.
//
// Each followed target keeps a status feed (client/status_feed.h): its
// status reply is asked for every status_interval_ms, so that no HTTP request
// ever waits on zeltad, and the reply a request uses is at most that old plus
// the wait. follow_targets opens the feeds (false with the reason when a
// target cannot be resolved), feed_targets drives them without blocking and
// gives the next time, on the monotonic clock in ms, at which it needs to run
// again; add_target_descriptors lists the sockets of the requests in flight
// for the caller's poll.
//
// feed_targets also looks at each block's scan_count every status_interval_ms
// (client/liveness.h). read_target attaches the target's block read-only for
// the moment of one copy and pairs it with the latest status reply, taken
// only when it is this block's (its key= names the target's key, or names
// none). Its liveness: up when the block exists, its running word is set and
// such a reply came within the time-out; unknown when scan_count moves but
// there is no such reply (zeltad busy, or another zeltad answers the port);
// down otherwise. error says why it is not up. Only an up reading has a
// status: the others hold nothing that could pass for a fresh value (the
// block only when it exists, with every freshness field null).
//
// Once for each zeltad process (each pid its status reply gives) the feed
// also asks "version\n", without waiting either; the reading carries the
// reply's first line, "" until it came or when zeltad gave none.
//
// feed_targets also adds a point to each target's history (history.h) every
// history_step_ms: the filtered mV of each fresh channel of a target that is
// up, a gap for the others. history_document is GET /api/v1/history:
//
//   {"step_ms":1000,"targets":[{"name":"a","history":{"time_ms":[...],"mv":[[...],...]}}]}
//
// note_target_changes returns one line per target whose answering changed
// since the last call ("target a: no reply ..." / "target a answers again").
#pragma once

#include <array>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

#include "client/liveness.h"
#include "client/snapshot_json.h"
#include "client/status_feed.h"
#include "client/target.h"
#include "client/unit_settings.h"
#include "history.h"

constexpr int status_interval_ms = 100;

struct followed_target {
    daemon_target target;
    unit_settings settings = default_unit_settings(); // its channels' names and units
    status_feed feed;
    bool reported_answering = true; // a first failure is reported
    query_exchange version_query;
    int version_pid = 0; // the zeltad asked; 0: none yet
    std::string version;
    scan_watch scans;
    int64_t next_look_ms = 0; // at the block's scan_count
    channel_history history;  // allocated by follow_targets
};

struct followed_targets {
    std::vector<followed_target> list;
    uint64_t stale_ms = 0; // the operator's limit; 0 for the status's default
};

struct target_reading {
    const daemon_target *target = nullptr;
    liveness state = liveness::down;
    bool up = false;                       // up or unknown: zeltad is behind the block
    std::string error;                     // why it is not up
    std::optional<snapshot_report> report; // when the block exists
    int64_t status_wall_ms = 0;            // when the status reply came, ms since 1970
    std::string version;                   // zeltad's; "" when not known
    std::array<channel_settings, ZELTA_CHANNELS> channels = default_unit_settings().channels;
};

bool follow_targets(followed_targets &targets, const std::vector<daemon_target> &list,
                    int timeout_ms, uint64_t stale_ms, std::string &error);
int64_t feed_targets(followed_targets &targets, int64_t now_ms);
void add_target_descriptors(const followed_targets &targets, std::vector<pollfd> &fds);
void close_targets(followed_targets &targets);

target_reading read_target(const followed_target &followed, uint64_t stale_ms, int64_t now_ms);
std::vector<target_reading> read_targets(const followed_targets &targets, int64_t now_ms);
std::string history_document(const followed_targets &targets);
std::vector<std::string> note_target_changes(followed_targets &targets, int64_t now_ms);
