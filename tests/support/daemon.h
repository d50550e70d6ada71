// Test support for whole runs: zelta-sim on a pty, zeltad on it with the
// modem-line layer, and the daemon's two interfaces seen as a client sees them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/modem_log.h"
#include "support/process.h"
#include "zelta/shared_block.h"

// One byte the simulator received, from its request log.
struct sim_request {
    double t = 0;
    int byte = 0;
    std::string meaning; // version | read | unknown
    int channel = -1;    // 1..8 as logged: the request's channel bits plus 1
    int resolution = -1, type = -1;
    std::string action;  // answered | silent | ... | ignored-in-reset
    bool queued = false; // taken while the unit was busy, answered in turn (--queue)
    long value = 0;
};

struct sim_unit {
    child_process process;
    std::string dir;
    std::string link;      // symlink to the pty, the path zeltad opens
    std::string control;   // control socket
    std::string log;       // request log
    std::string modem_log; // what the modem-line layer writes, the sim follows
};

// Starts the simulator with extra options; waits until its pty is there.
bool start_sim(sim_unit &sim, const std::vector<std::string> &options);
// One control command; returns the answer line without its line feed.
std::string sim_control(const sim_unit &sim, const std::string &command);
std::vector<sim_request> sim_requests(const sim_unit &sim);
void stop_sim(sim_unit &sim);

struct daemon_run {
    child_process process;
    int key = 0;
    int port = 0;
};

// zeltad with -k key and -p port (before options), on the sim's link, with
// the modem-line layer preloaded and env ("NAME=value") added to its
// environment.
daemon_run start_daemon(const sim_unit &sim, const std::vector<std::string> &options, int key,
                        int port, const std::vector<std::string> &env = {});

// One zelta-sim and a zeltad on it, with its own key and port.
struct daemon_pair {
    std::string name;
    sim_unit sim;
    daemon_run zeltad;
    shared_block *block = nullptr;
};

// Starts the pair and waits until zeltad has published two scans; false
// with what the programs said when it does not happen in time.
bool start_pair(daemon_pair &pair, const std::string &name,
                const std::vector<std::string> &sim_options,
                const std::vector<std::string> &daemon_options, std::string &why);
// Ends both programs (by pid) and removes the segment.
void stop_pair(daemon_pair &pair);
// "NAME=KEY:PORT" for --target.
std::string target_option(const daemon_pair &pair);

// The block under key, attached read-write; nullptr when there is none.
shared_block *attach_block(int key);
void detach_block(shared_block *block);
int load_word(const int32_t &word);
void store_word(int32_t &word, int32_t value);
// Waits until running is 1 and scan_count has reached scans.
bool wait_for_scans(shared_block *block, int scans, int timeout_ms);

// Sends text to 127.0.0.1:port and waits up to timeout_ms for one reply.
std::optional<std::string> udp_query(int port, const std::string &text, int timeout_ms);
// The same to address, an IPv4 or IPv6 literal ("127.0.0.1", "::1").
std::optional<std::string> udp_query_to(const std::string &address, int port,
                                        const std::string &text, int timeout_ms);

double monotonic_seconds();
