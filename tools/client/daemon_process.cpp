/*
 * Works out which process stands behind a key from the kernel's tables under /proc, then tracks
 * that process through a pidfd. locate_daemon tries the lock file, then the abstract socket name,
 * then the pid of a status reply. The located_daemon it returns owns its pidfd, when that is not
 * -1, until forget_daemon closes it. daemon_running and wait_daemon_end only poll that descriptor,
 * so they answer for the process once located, not for whoever holds the key now.
 */
#include "client/daemon_process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "client/query.h"
#include "client/status.h"

namespace {

constexpr const char system_runtime_dir[] = "/run/zeltad";
constexpr const char service_user[] = "zeltad";
constexpr unsigned stream_socket_type = 1; // SOCK_STREAM, as /proc/net/unix shows it

// Reads in chunks to the end, because files under /proc report no useful size beforehand. A file
// that cannot be opened gives an empty text, in which the parsers below find no match.
std::string read_whole(const char *path) {
    std::string text;
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        return text;
    }
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(file);
    return text;
}

bool all_digits(const char *text) {
    if (*text == 0) {
        return false;
    }
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

bool holds_socket(const std::string &pid, const std::string &wanted) {
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR *dir = opendir(fd_dir.c_str());
    if (dir == nullptr) {
        return false; // gone, or not ours to look at
    }
    bool found = false;
    while (const dirent *entry = readdir(dir)) {
        // Passes over "." and "..", the entries that are not descriptors.
        if (!all_digits(entry->d_name)) {
            continue;
        }
        char target[64];
        const std::string link = fd_dir + "/" + entry->d_name;
        // readlink adds no terminator, hence the comparison by length. A socket link has at most
        // 29 characters ("socket:[", 20 digits, "]"), so a longer target cut at 63 can never match
        // by accident.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 &&
            wanted.compare(0, std::string::npos, target, static_cast<size_t>(length)) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::string socket_link(uint64_t inode) {
    return "socket:[" + std::to_string(inode) + "]";
}

int open_pidfd(int pid) {
    // Gives -1 when the process is already gone or the kernel lacks the call; callers treat that
    // as nothing to follow.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd turns readable when its process ends, so POLLIN is the end itself. Timeout 0 only asks,
// and a poll that fails counts as not ended.
bool pidfd_ended(int pidfd, int timeout_ms) {
    pollfd ended{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&ended, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// This user, root or the service's user.
bool trusted_user(uid_t uid) {
    if (uid == getuid() || uid == 0) {
        return true;
    }
    const passwd *user = getpwnam(service_user);
    return user != nullptr && user->pw_uid == uid;
}

// The holder of the abstract name counts as zeltad only when it runs as a
// trusted user: any local user can bind that name. The owner of /proc/PID
// would not do: a process that changed its user shows as root's.
bool trusted_holder(int pid) {
    const std::string status = read_whole(("/proc/" + std::to_string(pid) + "/status").c_str());
    // The newline ties the match to the start of a line, so "Uid:" inside another field is not
    // taken. Of the numbers that follow, the second, the effective user, decides.
    const size_t at = status.find("\nUid:");
    unsigned long real = 0;
    unsigned long effective = 0;
    return at != std::string::npos &&
           std::sscanf(status.c_str() + at, "\nUid: %lu %lu", &real, &effective) == 2 &&
           trusted_user(static_cast<uid_t>(effective));
}

// A lock file there can only have been made by the directory's owner.
bool only_owner_writes(const std::string &dir) {
    struct stat st{};
    // Mode 0755 has neither write bit and passes; 0775 keeps 020 from the mask and is refused.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && trusted_user(st.st_uid);
}

std::string runtime_dir_of_user() {
    const char *dir = std::getenv("XDG_RUNTIME_DIR");
    // A relative path would depend on the current directory, so it is treated like an unset
    // variable: the empty string makes the caller skip this directory.
    return dir != nullptr && *dir == '/' ? std::string(dir) + "/zeltad" : std::string();
}

} // namespace

int find_lock_holder_in(const std::string &table, uint64_t device_major, uint64_t device_minor,
                        uint64_t inode) {
    // Each line: "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END", the
    // major and minor in hex; "N: -> ..." lines are waiters, not holders.
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos) {
            end = table.size();
        }
        const std::string line = table.substr(start, end - start);
        start = end + 1;
        char kind[16] = "";
        int pid = 0;
        unsigned long major = 0;
        unsigned long minor = 0;
        unsigned long long number = 0;
        // Skipped fields do not count towards the 5. "1: FLOCK ADVISORY WRITE 345 00:1a:678 0 EOF"
        // gives pid 345, major 0, minor 26 and inode 678. On a waiter's line kind becomes "->" and
        // %d then meets "WRITE", so the count stops at 1.
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %lx:%lx:%llu", kind, &pid, &major,
                        &minor, &number) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && major == device_major && minor == device_minor &&
            number == inode && pid > 0) {
            return pid;
        }
    }
    return 0;
}

int find_lock_file_holder(key_t key) {
    // Read once, so both directories are checked against the same state of the table. The
    // service's directory comes first and wins if both have a holder.
    const std::string table = read_whole("/proc/locks");
    for (const std::string &dir : {std::string(system_runtime_dir), runtime_dir_of_user()}) {
        if (dir.empty() || !only_owner_writes(dir)) {
            continue;
        }
        struct stat st{};
        // lstat does not follow a symbolic link, so a link under the key's name is passed over,
        // not resolved to some other file's inode.
        if (lstat((dir + "/" + std::to_string(key)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const int pid = find_lock_holder_in(table, major(st.st_dev), minor(st.st_dev), st.st_ino);
        if (pid > 0) {
            return pid;
        }
    }
    return 0;
}

namespace {

located_daemon follow_holder(key_t key, int holder, const daemon_status *status) {
    located_daemon daemon;
    daemon.key = key;
    daemon.how = daemon_found::key_holder;
    daemon.pid = holder;
    // Without a status reply there is nothing to compare, which counts as no mismatch.
    daemon.status_mismatch = status != nullptr && status->pid != holder;
    daemon.pidfd = open_pidfd(holder);
    return daemon;
}

} // namespace

std::string key_lock_name(key_t key) {
    return "zeltad/key/" + std::to_string(key);
}

bool find_key_lock_in(const std::string &table, key_t key, uint64_t &inode) {
    // Each line: Num RefCount Protocol Flags Type St Inode Path, an abstract
    // name shown with '@' in place of its leading zero byte.
    const std::string wanted = "@" + key_lock_name(key);
    size_t at = table.find('\n'); // past the heading
    // at stands on the newline before the next line; a final newline leaves at + 1 equal to the
    // size and ends the loop, as does an empty table at once.
    while (at != std::string::npos && at + 1 < table.size()) {
        const size_t start = at + 1;
        at = table.find('\n', start);
        const std::string line = table.substr(start, at == std::string::npos ? at : at - start);
        char path[256] = "";
        unsigned type = 0;
        unsigned long long number = 0;
        // Abstract names are per socket type; zeltad's is a stream socket.
        if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %x %*s %llu %255s", &type, &number, path) ==
                3 &&
            type == stream_socket_type && wanted == path) {
            inode = number;
            return true;
        }
    }
    return false;
}

bool find_key_lock(key_t key, uint64_t &inode) {
    return find_key_lock_in(read_whole("/proc/net/unix"), key, inode);
}

int find_socket_holder(uint64_t inode) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    const std::string wanted = socket_link(inode);
    int holder = 0;
    while (const dirent *entry = readdir(proc)) {
        // Processes whose descriptors cannot be listed are passed over like those without the
        // socket, so 0 does not prove that nobody holds it.
        if (all_digits(entry->d_name) && holds_socket(entry->d_name, wanted)) {
            holder = std::atoi(entry->d_name);
            break;
        }
    }
    closedir(proc);
    return holder;
}

located_daemon locate_daemon(key_t key, const daemon_status *status) {
    if (const int holder = find_lock_file_holder(key); holder > 0) {
        located_daemon daemon = follow_holder(key, holder, status);
        // The holder may have ended between the look-up and the pidfd.
        if (daemon.pidfd >= 0 && find_lock_file_holder(key) != holder) {
            close(daemon.pidfd);
            // The pid is kept for messages, but with pidfd -1 daemon_running says false and
            // wait_daemon_end returns true at once.
            daemon.pidfd = -1;
        }
        return daemon;
    }
    uint64_t inode = 0;
    if (find_key_lock(key, inode)) {
        const int holder = find_socket_holder(inode);
        if (holder > 0 && trusted_holder(holder)) {
            located_daemon daemon = follow_holder(key, holder, status);
            daemon.lock_inode = inode;
            // Checked again with the pidfd open: if the pid still has the socket, the pidfd
            // follows the holder and not a later process given the same number.
            if (daemon.pidfd >= 0 &&
                !holds_socket(std::to_string(holder), socket_link(daemon.lock_inode))) {
                close(daemon.pidfd);
                daemon.pidfd = -1;
            }
            return daemon;
        }
        // A holder this user cannot see, or another user's process: nothing
        // says that it is a zeltad.
    }
    located_daemon daemon;
    daemon.key = key;
    if (status != nullptr) {
        daemon.pidfd = open_pidfd(status->pid);
        // When the pid cannot be opened, how stays none and pid stays 0, so the reply's pid is not
        // reported as a located process.
        if (daemon.pidfd >= 0) {
            daemon.how = daemon_found::status_pid;
            daemon.pid = status->pid;
        }
    }
    return daemon;
}

bool daemon_running(const located_daemon &daemon) {
    switch (daemon.how) {
    case daemon_found::none:
        return false;
    case daemon_found::key_holder:
    case daemon_found::status_pid:
        break;
    }
    return daemon.pidfd >= 0 && !pidfd_ended(daemon.pidfd, 0);
}

bool wait_daemon_end(const located_daemon &daemon, int timeout_ms) {
    if (daemon.pidfd < 0) {
        return true; // nothing located, or it ended before it could be followed
    }
    // A fixed deadline on the monotonic clock keeps the total wait bounded however often the loop
    // runs. Once no time is left, one last poll with timeout 0 still catches an end that has just
    // happened.
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (pidfd_ended(daemon.pidfd, left > 0 ? static_cast<int>(left) : 0)) {
            return true;
        }
        if (left <= 0) {
            return false;
        }
    }
}

void forget_daemon(located_daemon &daemon) {
    if (daemon.pidfd >= 0) {
        close(daemon.pidfd);
        // Makes a second call harmless. Copies of a located_daemon share one descriptor number, so
        // only one of them may be passed here.
        daemon.pidfd = -1;
    }
}

std::string daemon_name(const located_daemon &daemon) {
    if (daemon.pid > 0) {
        return "zeltad (pid " + std::to_string(daemon.pid) + ")";
    }
    return "zeltad";
}
