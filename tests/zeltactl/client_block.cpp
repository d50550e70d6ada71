/*
 * Gives the tests a System V shared memory segment and a forked child that plays the daemon on it.
 * client_block creates and maps the segment, and the child attaches it by key. A child told to
 * stop polls running until it reads 0, so running must be nonzero before the fork or the stop is
 * taken at once.
 */
#include "client_block.h"

#include <csignal>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "key_holder.h"

namespace {
constexpr useconds_t fake_hold_us = 400000; // the stand-in daemon's last scan after the stop
constexpr useconds_t fake_poll_us = 2000;

// The volatile read makes each pass load the word again, since another process changes it. There
// is no timeout.
bool wait_for_running(const shared_block *block, int32_t wanted) {
    while (*static_cast<const volatile int32_t *>(&block->running) != wanted) {
        usleep(fake_poll_us);
    }
    return true;
}
} // namespace

client_block::client_block() : key_(unique_key()) {
    // IPC_EXCL fails on an existing key, so a leftover segment has to go first.
    remove_segment(key_);
    id_ = shmget(key_, ZELTA_BLOCK_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    void *address = id_ < 0 ? reinterpret_cast<void *>(-1) : shmat(id_, nullptr, 0);
    block_ =
        address == reinterpret_cast<void *>(-1) ? nullptr : static_cast<shared_block *>(address);
}

client_block::~client_block() {
    detach();
    if (id_ >= 0) {
        shmctl(id_, IPC_RMID, nullptr);
    }
}

int32_t client_block::word(const int32_t &slot) const {
    return *static_cast<const volatile int32_t *>(&slot);
}

void client_block::set(int32_t &slot, int32_t value) {
    *static_cast<volatile int32_t *>(&slot) = value;
}

// With base_mv 1000, channel 2 gets raw 1201 and filtered 1200, so a mix-up of the two shows.
void client_block::publish_scan(int32_t base_mv) {
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        set(block_->raw_mv[i], base_mv + 100 * i + 1);
        set(block_->filtered_mv[i], base_mv + 100 * i);
    }
    set(block_->scan_count, word(block_->scan_count) + 1);
}

// Includes this object's own mapping until detach() is called; -1 means the query failed.
int client_block::attach_count() const {
    shmid_ds status{};
    return shmctl(id_, IPC_STAT, &status) == 0 ? static_cast<int>(status.shm_nattch) : -1;
}

void client_block::detach() {
    if (block_ != nullptr) {
        shmdt(block_);
        block_ = nullptr;
    }
}

pid_t start_fake_daemon(int key, daemon_reply reply, bool key_lock) {
    const pid_t pid = fork();
    // A failed fork also returns here, handing the caller -1.
    if (pid != 0) {
        return pid;
    }
    // The child: only calls that are safe after fork. It dies with the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A failed shmget passes -1 on to shmat, which then fails too, so one check covers both.
    void *address = shmat(shmget(key, ZELTA_BLOCK_SIZE, 0), nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        _exit(2);
    }
    auto *block = static_cast<shared_block *>(address);
    if (key_lock && bind_key_lock(key) < 0) {
        _exit(3);
    }
    if (reply == daemon_reply::never_detach) {
        for (;;) {
            pause();
        }
    }
    wait_for_running(block, 0);
    if (reply == daemon_reply::overwrite_then_stop) {
        *static_cast<volatile int32_t *>(&block->running) = 1;
        wait_for_running(block, 0);
    }
    usleep(fake_hold_us);
    shmdt(address);
    _exit(0);
}

// The guard matters: kill(-1) would signal every process the user may signal. Setting pid to -1
// makes a second call harmless.
void end_process(pid_t &pid) {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

std::string status_text(int pid, const char *state, const std::string &ages, uint64_t uptime_ms,
                        uint64_t scans) {
    return std::string("state=") + state + "\npid=" + std::to_string(pid) +
           "\nuptime_ms=" + std::to_string(uptime_ms) + "\nscans=" + std::to_string(scans) +
           "\ngood=480\nfailed=3\nrecoveries=1\nreopens=2\nage_ms=" + ages + "\n";
}

std::string zeltactl() {
    return ZELTACTL_BIN;
}

// Only finished lines count: "a\nb" gives just "a".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break; // a line still being written
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

client_run::~client_run() {
    stop_program(process);
    unlink(process.out_path.c_str());
    unlink(process.err_path.c_str());
}
