// Which process is the zeltad of a key, and whether it still runs.
//
// A running zeltad holds a Unix socket bound in the abstract namespace under
// the name key_lock_name(key), "zeltad/key/<KEY>" with the key in decimal; the
// kernel drops it when the process ends. find_key_lock looks the name up in
// /proc/net/unix (readable by every user) and gives the socket's inode;
// find_socket_holder looks for the process that has that socket among its
// descriptors (/proc/PID/fd, readable only for one's own processes unless
// privileged): 0 when none can be seen.
//
// locate_daemon puts both together with the pid of a status reply, if the
// caller has one from a zeltad on this host (is_local_address: a pid of
// another host names nothing here): the holder of the key's lock when it can be seen (the
// status pid is then only a cross-check: status_mismatch says that the reply
// came from another zeltad, for example one on the default port that runs
// under another key); else, while the lock is held by a process this user
// cannot see, the lock itself; else the status pid, while that process runs. daemon_running says
// whether what was located still runs, without blocking (a pidfd where the
// pid is known, so a pid used again is never mistaken for zeltad);
// wait_daemon_end waits for its end at most timeout_ms. Nothing here prints.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

struct daemon_status;

std::string key_lock_name(key_t key);
bool find_key_lock(key_t key, uint64_t &inode);
// The same on the text of a /proc/net/unix table.
bool find_key_lock_in(const std::string &table, key_t key, uint64_t &inode);
int find_socket_holder(uint64_t inode);

enum class daemon_found {
    none,       // no lock on the key, no status pid
    key_holder, // the process that holds the key's lock
    key_lock,   // the lock is held, by a process this user cannot see
    status_pid, // no lock on the key; the pid of the status reply
};

struct located_daemon {
    daemon_found how = daemon_found::none;
    key_t key = 0;
    int pid = 0;    // 0 when not known
    int pidfd = -1; // follows pid
    uint64_t lock_inode = 0;
    bool status_mismatch = false; // the status reply came from another process
};

located_daemon locate_daemon(key_t key, const daemon_status *status);
bool daemon_running(const located_daemon &daemon);
bool wait_daemon_end(const located_daemon &daemon, int timeout_ms);
void forget_daemon(located_daemon &daemon); // closes the pidfd
// "zeltad (pid 123)", "zeltad holding key 1098", ... for messages.
std::string daemon_name(const located_daemon &daemon);
