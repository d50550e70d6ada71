// A shared block for one test of zeltactl: a real segment under the test's
// own key, written as zeltad would (whole words, scan_count last), and a
// stand-in "daemon" child that attaches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/process.h"
#include "zelta/shared_block.h"

class client_block {
  public:
    client_block();
    ~client_block();
    client_block(const client_block &) = delete;
    client_block &operator=(const client_block &) = delete;

    int key() const { return key_; }
    std::string key_text() const { return std::to_string(key_); }
    int32_t word(const int32_t &slot) const;
    void set(int32_t &slot, int32_t value);
    shared_block &block() { return *block_; }
    // Publishes one scan: every channel's values, then scan_count + 1.
    void publish_scan(int32_t base_mv);
    int attach_count() const;
    // Leaves the segment to the processes under test.
    void detach();
    bool attached() const { return block_ != nullptr; }

  private:
    int key_;
    int id_;
    shared_block *block_;
};

// How the stand-in daemon behaves once it sees running at 0.
enum class daemon_reply {
    detach_after_stop,   // holds on a little, then detaches and exits
    overwrite_then_stop, // writes 1 over the first 0 (a start-up still running), stops on the next
    never_detach,        // stays attached until killed
};

// Forks a child that attaches the segment and behaves as told; the test sets
// running to 1 first and waits for the attach. With key_lock it holds the
// key's lock as zeltad does (an abstract Unix socket named after the key);
// without, it stands for a zeltad found only through its status reply, or,
// with never_detach, for another client such as a watch.
pid_t start_fake_daemon(int key, daemon_reply reply, bool key_lock = true);

// A status reply as zeltad sends it.
std::string status_text(int pid, const char *state, const std::string &ages,
                        uint64_t uptime_ms = 60000, uint64_t scans = 100);
void end_process(pid_t &pid);

std::string zeltactl();
std::vector<std::string> lines_of(const std::string &text);

// A client left running: stopped by its pid, its output files removed, when
// the test ends.
struct client_run {
    child_process process;
    ~client_run();
};
