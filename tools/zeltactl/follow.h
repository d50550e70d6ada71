// How watch and record follow the zeltad of a block: its newest status reply
// (asked for in the background, never waited for) and whether it still runs.
//
// follow_daemon is called on every pass of the caller's loop with the words
// just read. It says running while zeltad runs; stopping once running has
// gone from non-zero to 0 while the process is still there (it finishes its
// last scan); ended when the zeltad that was found has ended, or, when no
// process could be found, once running has stayed 0 without a new scan for
// unknown_stop_grace_ms; not_running while the block has never been seen
// running. It also says ended, with gone set, when nobody is behind the
// block: running is set but the block is down (client/liveness.h: scan_count
// stands still for the scan window and no status reply of this block's
// zeltad comes: killed, or hung), or the block was never seen running and
// stands still without such a reply. usable_status is the newest status
// reply unless it names another key or came from another process than the
// key's zeltad (then note says so); the pid of a status from another host is
// never taken for a process here.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "client/daemon_process.h"
#include "client/liveness.h"
#include "client/status_feed.h"
#include "commands.h"

constexpr int status_interval_ms = 100;  // status is asked at most this often
constexpr int locate_interval_ms = 1000; // an unknown daemon is looked for this often
constexpr int alive_check_ms = 100;      // the daemon's process is looked at this often
constexpr int64_t unknown_stop_grace_ms = 3000;

enum class daemon_phase { not_running, running, stopping, ended };

struct daemon_follower {
    key_t key = 0;
    status_feed feed;
    located_daemon daemon;
    bool saw_running = false;
    int32_t last_count = 0;
    int64_t last_change_ms = 0;
    int64_t next_locate_ms = 0;
    int64_t next_alive_ms = 0;
    bool ended = false;
    bool gone = false; // ended with nobody behind the block
    std::string gone_reason;
    scan_watch scans;
    bool local = false; // the status comes from this host: its pid is a process here
    std::string note;   // why the status is not used, if it is not
};

// Opens the feed and waits for its first reply (at most the time-out);
// false, with the reason in error, when there was none.
bool start_following(daemon_follower &f, const command_line &options, std::string &error);
daemon_phase follow_daemon(daemon_follower &f, int32_t running, int32_t scan_count, int64_t now_ms);
const daemon_status *usable_status(daemon_follower &f, int64_t now_ms);
void stop_following(daemon_follower &f);
// "zeltad (pid 123) has stopped" and the like.
std::string ended_message(const daemon_follower &f);
