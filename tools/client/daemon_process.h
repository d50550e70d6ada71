// Which process is the zeltad of a key, and whether it still runs.
//
// A running zeltad holds an flock on the file "<dir>/<KEY>" (the key in
// decimal) in its runtime directory, /run/zeltad for the service or
// $XDG_RUNTIME_DIR/zeltad; find_lock_file_holder finds the lock's holder in
// /proc/locks (readable by every user), trusting only a directory that no
// one but its owner, a trusted user, can write. zeltad also binds a Unix
// socket in the abstract namespace under key_lock_name(key),
// "zeltad/key/<KEY>"; the kernel drops both when the process ends.
// find_key_lock looks the name up in /proc/net/unix and gives the socket's
// inode; find_socket_holder looks for the process that has that socket among
// its descriptors (/proc/PID/fd, readable only for one's own processes unless
// privileged): 0 when none can be seen. Any user can bind that name, so its
// holder counts only when it runs as this user, root or the user "zeltad".
//
// locate_daemon puts these together with the pid of a status reply, if the
// caller has one from a zeltad on this host (is_local_address: a pid of
// another host names nothing here): the holder of the key's lock file, else
// the trusted holder of the name (the status pid is then only a cross-check:
// status_mismatch says that the reply came from another zeltad, for example
// one on the default port that runs under another key); else the status
// pid, while that process runs. daemon_running says whether what was located
// still runs, without blocking (a pidfd, so a pid used again is never
// mistaken for zeltad); wait_daemon_end waits for its end at most
// timeout_ms. Nothing here prints.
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
int find_lock_file_holder(key_t key);
// The pid holding an flock on the file (device, inode) in a /proc/locks table; 0 for none.
int find_lock_holder_in(const std::string &table, uint64_t device_major, uint64_t device_minor,
                        uint64_t inode);

enum class daemon_found {
    none,       // no trusted lock holder on the key, no status pid
    key_holder, // the process that holds the key's lock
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
