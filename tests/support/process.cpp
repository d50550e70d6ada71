/*
 * Starts programs with their output captured in files, waits for them or kills them, and hands out
 * names, keys and ports meant to stay distinct across parallel test processes. A child_process
 * holds a pid until wait_program or stop_program has reaped it, then -1; run_program chains start,
 * wait, stop and reading the output. Port reservations end with the process and the temporary
 * folder is removed at a normal exit, but shared memory segments outlive it and must be removed by
 * key.
 */
#include "support/process.h"

#include <atomic>
#include <cstddef>
#include <dirent.h>
#include <mutex>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The pointers lead into the strings of items, which must stay alive and unchanged while the list
// is in use. The closing nullptr is the end mark execve needs.
std::vector<char *> c_strings(const std::vector<std::string> &items) {
    std::vector<char *> list;
    for (const auto &item : items) {
        list.push_back(const_cast<char *>(item.c_str()));
    }
    list.push_back(nullptr);
    return list;
}

std::vector<std::string> merged_environment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

int spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int out_fd,
          int err_fd) {
    // Everything that allocates is done before fork: in a child forked from a threaded process,
    // another thread's allocator lock could stay held for ever.
    auto args = c_strings(argv);
    const auto all_env = merged_environment(env);
    auto envp = c_strings(all_env);
    const int parent = getpid();
    const int pid = fork();
    if (pid == 0) {
        // The child dies with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // pid reveals that.
        if (getppid() != parent) {
            _exit(127);
        }
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execve(args[0], args.data(), envp.data());
        // _exit skips the atexit handlers copied from the parent, one of which would delete the
        // parent's temporary folder. 127 is the shell's status for a command that could not be
        // run.
        _exit(127);
    }
    return pid;
}

// Uses the shell's convention: exit status 3 gives 3, and death by SIGKILL (9) gives 137.
int decode_status(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return 128 + WTERMSIG(raw);
}

std::string unique_name(const char *stem) {
    static std::atomic<int> counter{0};
    char name[256];
    std::snprintf(name, sizeof name, "%s/%s-%d-%d", temp_dir().c_str(), stem, getpid(),
                  counter++);
    return name;
}

} // namespace

// A file that cannot be opened reads as empty, which lets callers poll for one that does not exist
// yet. Reading until fread gives 0 also works for /proc files, whose reported size is 0.
std::string read_file(const std::string &path) {
    std::string text;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return text;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(file);
    return text;
}

std::vector<int> processes_whose(const char *proc_file,
                                 const std::function<bool(const std::string &text)> &match) {
    std::vector<int> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent *entry = readdir(proc)) {
        // Entries that are not numbers give 0 and are passed over. A process that ends during the
        // walk reads as empty text, so match has to cope with that.
        const int pid = std::atoi(entry->d_name);
        if (pid > 0 && pid != getpid() &&
            match(read_file("/proc/" + std::to_string(pid) + "/" + proc_file))) {
            pids.push_back(pid);
        }
    }
    closedir(proc);
    return pids;
}

namespace {

// nftw stops at the first nonzero result, so a failed remove ends the walk. The callers pass
// FTW_DEPTH because a folder must be empty before it can be removed, and FTW_PHYS so that links
// are deleted rather than followed.
int remove_entry(const char *path, const struct stat *, int, FTW *) { return remove(path); }

constexpr char temp_prefix[] = "zelta-test-";
// A plain array, because remove_temp_dir runs at exit after the static string in temp_dir() has
// been destroyed.
char made_dir[64];

// The test process's folder goes with it, whatever its tests left inside.
void remove_temp_dir() { nftw(made_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// The folders of test processes that ended without removing theirs (killed
// at a time-out, or crashed): "zelta-test-PID-..." whose PID is gone.
void remove_orphaned_temp_dirs() {
    DIR *tmp = opendir("/tmp");
    if (tmp == nullptr) {
        return;
    }
    while (const dirent *entry = readdir(tmp)) {
        const std::string name = entry->d_name;
        if (name.rfind(temp_prefix, 0) != 0) {
            continue;
        }
        // The prefix has 11 characters; in "zelta-test-4242-ab12cd" atoi starts at the 4 and stops
        // at the next dash.
        const int pid = std::atoi(name.c_str() + sizeof temp_prefix - 1);
        struct stat info {};
        const std::string path = "/tmp/" + name;
        // Signal 0 only asks whether the pid exists. ESRCH alone counts as gone, since EPERM means
        // a live process of another user; links and other users' folders are left alone.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH && lstat(path.c_str(), &info) == 0 &&
            S_ISDIR(info.st_mode) && info.st_uid == geteuid()) {
            nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    closedir(tmp);
}

} // namespace

// The first call makes the folder and later ones return the same path. If mkdtemp fails, /tmp
// itself is used and no exit handler is registered, so /tmp is never swept away.
std::string temp_dir() {
    static std::string dir = [] {
        remove_orphaned_temp_dirs();
        std::snprintf(made_dir, sizeof made_dir, "/tmp/%s%d-XXXXXX", temp_prefix, getpid());
        if (mkdtemp(made_dir) == nullptr) {
            return std::string("/tmp");
        }
        std::atexit(remove_temp_dir);
        return std::string(made_dir);
    }();
    return dir;
}

child_process start_program(const std::vector<std::string> &argv,
                            const std::vector<std::string> &env) {
    child_process child;
    child.out_path = unique_name("out");
    child.err_path = unique_name("err");
    const int out_fd = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    child.pid = spawn(argv, env, out_fd, err_fd);
    // The child has its own copies of both descriptors, so these can be closed at once. The files
    // stay until someone unlinks them.
    close(out_fd);
    close(err_fd);
    return child;
}

// -1 means either that nothing was started or that the time ran out; in the second case the pid is
// kept so that stop_program can still end the child.
int wait_program(child_process &child, int timeout_ms) {
    if (child.pid <= 0) {
        return -1;
    }
    int raw = 0;
    const bool ended = eventually(
        [&] { return waitpid(child.pid, &raw, WNOHANG) == child.pid; }, timeout_ms);
    if (!ended) {
        return -1;
    }
    // A reaped pid can be given to a new process, so it must not be signalled again.
    child.pid = -1;
    return decode_status(raw);
}

// SIGKILL cannot be caught, hence the wait without a time limit. The program gets no chance to
// clean up, so whatever it leaves is for the caller to remove.
void stop_program(child_process &child) {
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
}

run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       int timeout_ms) {
    child_process child = start_program(argv, env);
    run_result result;
    result.status = wait_program(child, timeout_ms);
    // Does nothing if the program has ended. After a time-out it kills it, and the result then has
    // status -1 and the output written so far.
    stop_program(child);
    result.out = read_file(child.out_path);
    result.err = read_file(child.err_path);
    unlink(child.out_path.c_str());
    unlink(child.err_path.c_str());
    return result;
}

namespace {

constexpr unsigned keys_per_process = 256;

// Keys of the form 0x5Axxxxxx: pid and a counter, distinct across parallel tests.
int key_of_this_process(unsigned counter) {
    // Pid 0x1234 and counter 5 give 0x5A123405. Counter 256 gives the low byte 0 again, so the
    // first key comes round a second time.
    return 0x5A000000 | ((getpid() & 0xFFFF) << 8) | static_cast<int>(counter % keys_per_process);
}

} // namespace

int unique_key() {
    static std::atomic<unsigned> counter{0}; // wraps, as the key's low byte does
    return key_of_this_process(counter++);
}

// Tries every key this process could have used instead of keeping a list; keys without a segment
// are passed over.
void remove_own_segments() {
    for (unsigned counter = 0; counter < keys_per_process; ++counter) {
        remove_segment(key_of_this_process(counter));
    }
}

namespace {

void end_cleanly(int) {
    remove_own_segments();
    // 130 is 128 plus SIGINT (2), and is used for SIGTERM as well. _exit skips the removal of the
    // temporary folder, which a later test process then sweeps up as an orphan.
    _exit(130);
}

} // namespace

void end_cleanly_on_stop_signals() {
    std::signal(SIGINT, end_cleanly);
    std::signal(SIGTERM, end_cleanly);
}

namespace {

// Test ports come from below the kernel's ephemeral range (32768 and up by
// default), so that no socket bound to port 0 or connecting out can take
// one between the test's choice and its server's bind. A port is reserved
// for this process by binding the abstract Unix name "zelta-test-port/N":
// that name is shared by every process in this network namespace (a chroot
// too) and is freed by the kernel when the process ends, however it ends.
constexpr int first_test_port = 20000;
constexpr int test_port_count = 12000; // up to 31999

bool reserve(int port) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // Writing from the second byte leaves a NUL in front, which makes the name abstract. The size
    // counts that NUL and the printed text but no terminator: 22 bytes of name for port 20000.
    const int length = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1,
                                     "zelta-test-port/%d", port);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                             static_cast<size_t>(length));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&name), size) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    return true; // the descriptor stays open for the rest of this process
}

// True when nothing holds port on 127.0.0.1 for UDP or TCP.
bool bindable(int port) {
    // Both protocols are tried because UDP and TCP callers draw from the same sequence. The
    // sockets are closed again, so the port is free for the server.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (!ok) {
            return false;
        }
    }
    return true;
}

int free_port() {
    static std::mutex lock;
    static int next = -1;
    const std::lock_guard<std::mutex> held(lock);
    if (next < 0) {
        // The multiplication, which wraps in unsigned arithmetic, scatters neighbouring pids so
        // that parallel processes rarely search the same ports: pid 1 starts at 31761, pid 2 at
        // 20226.
        next = static_cast<int>((static_cast<unsigned>(getpid()) * 2654435761u) % test_port_count);
    }
    for (int tried = 0; tried < test_port_count; ++tried) {
        const int port = first_test_port + next;
        next = (next + 1) % test_port_count;
        // Reserving comes first, so that two test processes do not disturb each other's trial
        // binds. A port reserved but found busy stays reserved and is passed over; 0 is returned
        // once every port has been tried.
        if (reserve(port) && bindable(port)) {
            return port;
        }
    }
    return 0;
}

} // namespace

int free_udp_port() { return free_port(); }

int free_tcp_port() { return free_port(); }

void remove_segment(int key) {
    const int id = shmget(key, 0, 0);
    if (id >= 0) {
        // Processes still attached keep their mapping; the memory is freed when the last one
        // detaches.
        shmctl(id, IPC_RMID, nullptr);
    }
}

// Only root has privileges to drop here, so for other users the command stays as it is.
std::vector<std::string> without_privileges(const std::vector<std::string> &argv) {
    if (geteuid() != 0) {
        return argv;
    }
    std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

double cpu_seconds(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself contain spaces and brackets, as in "42 (a) b) S", so only the last ')'
    // marks its end.
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) {
        return 0;
    }
    // Fields after the name start with the state (field 3); utime and stime are 14 and 15.
    const char *cursor = stat.c_str() + end_of_name + 2;
    unsigned long long utime = 0, stime = 0;
    // Each round reads one number and moves past the next space. The state letter reads as 0 and
    // is ignored.
    for (int field = 3; field <= 15; ++field) {
        char *next = nullptr;
        const unsigned long long value = std::strtoull(cursor, &next, 10);
        if (field == 14) {
            utime = value;
        } else if (field == 15) {
            stime = value;
        }
        cursor = std::strchr(cursor, ' ');
        if (cursor == nullptr) {
            return 0;
        }
        ++cursor;
    }
    // The kernel counts in clock ticks: at 100 a second, 250 ticks give 2.5 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Adds up the first number in each thread's schedstat, its nanoseconds on a CPU, which is finer
// than the ticks in cpu_seconds. Threads that have ended are no longer listed, so their time drops
// out of the sum.
double run_seconds(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return 0;
    }
    unsigned long long ns = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            const std::string line = read_file(tasks + "/" + entry->d_name + "/schedstat");
            ns += std::strtoull(line.c_str(), nullptr, 10);
        }
    }
    closedir(dir);
    return static_cast<double>(ns) / 1e9;
}
