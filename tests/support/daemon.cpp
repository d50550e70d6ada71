/*
 * Runs a simulator and a daemon as child processes and deals with them from outside: through the
 * simulator's control socket and log, and the daemon's shared memory block and UDP port.
 * start_pair strings the steps together: start_sim fills in the unit's paths and waits until they
 * exist, start_daemon builds its command line from them, and attach_block is retried until the
 * block shows scans. stop_pair ends the processes before it lets go of the mapping and the
 * segment. Control commands and UDP queries each open a socket of their own and close it before
 * returning.
 */
#include "support/daemon.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// The counter gives each call in this process its own folder (run-0, run-1, ...), so several
// simulators can run at once without sharing sockets or logs.
std::string fresh_dir() {
    static std::atomic<int> counter{0};
    const std::string dir = temp_dir() + "/run-" + std::to_string(counter++);
    mkdir(dir.c_str(), 0755);
    return dir;
}

// The prefix has to stand at the start of the word: for "type", "type=3" gives "3" and "subtype=3"
// gives nothing. An empty result means either another field or no text after the '='.
std::string field_value(const std::string &word, const char *name) {
    const std::string prefix = std::string(name) + "=";
    return word.rfind(prefix, 0) == 0 ? word.substr(prefix.size()) : std::string();
}

// The first three fields go by position, the rest by form and in any order. "1.5 0x2A read
// channel=3 queued answered" gives t 1.5, byte 42, channel 3, queued true and action "answered";
// fields the line lacks keep the struct's defaults.
sim_request parse_request(const std::string &line) {
    sim_request r;
    std::istringstream fields(line);
    std::string byte;
    fields >> r.t >> byte >> r.meaning;
    r.byte = static_cast<int>(std::strtol(byte.c_str(), nullptr, 16));
    std::string word;
    while (fields >> word) {
        if (!field_value(word, "channel").empty()) {
            r.channel = std::stoi(field_value(word, "channel"));
        } else if (!field_value(word, "resolution").empty()) {
            r.resolution = std::stoi(field_value(word, "resolution"));
        } else if (!field_value(word, "type").empty()) {
            r.type = std::stoi(field_value(word, "type"));
        } else if (!field_value(word, "value").empty()) {
            r.value = std::stol(field_value(word, "value"));
        } else if (word == "queued") {
            r.queued = true;
        } else {
            // A bare word other than "queued" is the action; if there are several, the last one
            // stays.
            r.action = word;
        }
    }
    return r;
}

} // namespace

// Only differences between two results mean anything. This clock does not jump when the wall clock
// is set, so they can be used as elapsed time.
double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool start_sim(sim_unit &sim, const std::vector<std::string> &options) {
    sim.dir = fresh_dir();
    sim.link = sim.dir + "/tty";
    sim.control = sim.dir + "/control";
    sim.log = sim.dir + "/requests.log";
    sim.modem_log = sim.dir + "/modem.log";
    std::vector<std::string> argv{ZELTASIM_BIN, "--link", sim.link,      "--control",  sim.control,
                                  "--log",      sim.log,  "--modem-log", sim.modem_log};
    argv.insert(argv.end(), options.begin(), options.end());
    sim.process = start_program(argv);
    // Ready means a complete line of output and both paths present. lstat looks at the link
    // itself, so the check does not depend on what it points to.
    return eventually(
        [&] {
            struct stat info {};
            return read_file(sim.process.out_path).find('\n') != std::string::npos &&
                   lstat(sim.link.c_str(), &info) == 0 && lstat(sim.control.c_str(), &info) == 0;
        },
        5000);
}

// The answer is empty when the connection is refused, the command is not written whole, or nothing
// arrives. If the stream ends or stalls in the middle of a line, the part read so far is returned.
std::string sim_control(const sim_unit &sim, const std::string &command) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sim.control.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c;
            pollfd ready{fd, POLLIN, 0};
            // The 5 seconds apply to each byte, not to the whole answer. Reading single bytes
            // stops exactly at the line feed.
            while (poll(&ready, 1, 5000) > 0 && read(fd, &c, 1) == 1 && c != '\n') {
                answer.push_back(c);
            }
        }
    }
    close(fd);
    return answer;
}

// Reads the whole log again on each call, so the result is a snapshot in log order; call it again
// to see later requests.
std::vector<sim_request> sim_requests(const sim_unit &sim) {
    std::vector<sim_request> requests;
    std::istringstream text(read_file(sim.log));
    std::string line;
    while (std::getline(text, line)) {
        if (!line.empty()) {
            requests.push_back(parse_request(line));
        }
    }
    return requests;
}

void stop_sim(sim_unit &sim) {
    stop_program(sim.process);
}

daemon_run start_daemon(const sim_unit &sim, const std::vector<std::string> &options, int key,
                        int port, const std::vector<std::string> &env) {
    daemon_run run;
    run.key = key;
    run.port = port;
    std::vector<std::string> argv{ZELTAD_BIN, "-k", std::to_string(run.key), "-p",
                                  std::to_string(run.port)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(sim.link);
    // The layer writes to the same path the simulator was given as --modem-log; that shared file
    // is how line changes reach the simulator.
    std::vector<std::string> environment{std::string("LD_PRELOAD=") + MODEMLINES_LIB,
                                         "ZELTA_MODEM_LOG=" + sim.modem_log};
    environment.insert(environment.end(), env.begin(), env.end());
    run.process = start_program(argv, environment);
    return run;
}

// A false result cleans nothing up: the programs may still be running and the block attached, so
// stop_pair is needed after a failure too. why is written only on failure.
bool start_pair(daemon_pair &pair, const std::string &name,
                const std::vector<std::string> &sim_options,
                const std::vector<std::string> &daemon_options, std::string &why) {
    pair.name = name;
    if (!start_sim(pair.sim, sim_options)) {
        why = name + ": zelta-sim did not start: " + read_file(pair.sim.process.err_path);
        return false;
    }
    pair.zeltad = start_daemon(pair.sim, daemon_options, unique_key(), free_udp_port());
    const bool scanning = eventually(
        [&] {
            // The segment may not exist yet when the polling starts, so a failed attach is simply
            // tried again. Once it succeeds the mapping is kept in the pair, and later rounds only
            // read the counters.
            if (pair.block == nullptr) {
                pair.block = attach_block(pair.zeltad.key);
            }
            return pair.block != nullptr && load_word(pair.block->running) == 1 &&
                   load_word(pair.block->scan_count) >= 2;
        },
        15000);
    if (!scanning) {
        why = name + ": zeltad did not scan: " + read_file(pair.zeltad.process.out_path) +
              read_file(pair.zeltad.process.err_path);
    }
    return scanning;
}

// The daemon is dead before its segment goes, so it cannot write to it or create it again. Key 0
// means start_pair never got as far as starting the daemon, and then there is no segment to
// remove.
void stop_pair(daemon_pair &pair) {
    stop_program(pair.zeltad.process);
    stop_sim(pair.sim);
    detach_block(pair.block);
    pair.block = nullptr;
    if (pair.zeltad.key != 0) {
        remove_segment(pair.zeltad.key);
    }
}

std::string target_option(const daemon_pair &pair) {
    return pair.name + "=" + std::to_string(pair.zeltad.key) + ":" +
           std::to_string(pair.zeltad.port);
}

// Size 0 and no flags make shmget a pure lookup that creates nothing. shmat reports failure as -1
// rather than null, so it is translated and callers have one value to test.
shared_block *attach_block(int key) {
    const int id = shmget(key, 0, 0);
    if (id < 0) {
        return nullptr;
    }
    void *address = shmat(id, nullptr, 0);
    return address == reinterpret_cast<void *>(-1) ? nullptr : static_cast<shared_block *>(address);
}

void detach_block(shared_block *block) {
    if (block != nullptr) {
        shmdt(block);
    }
}

// The atomic load makes each poll read memory that another process changes, and never half a word.
// Relaxed order promises nothing about other words: seeing a new scan_count does not prove that
// the data beside it is visible too.
int load_word(const int32_t &word) {
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

void store_word(int32_t &word, int32_t value) {
    __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

// scans is an absolute count, not a number of further scans: to wait for two more, pass the
// current count plus 2. block must not be null.
bool wait_for_scans(shared_block *block, int scans, int timeout_ms) {
    return eventually(
        [&] { return load_word(block->running) == 1 && load_word(block->scan_count) >= scans; },
        timeout_ms);
}

std::optional<std::string> udp_query(int port, const std::string &text, int timeout_ms) {
    return udp_query_to("127.0.0.1", port, text, timeout_ms);
}

// No result means the address is not a literal, the socket failed, the time ran out or recv
// reported an error. An empty datagram is different: it gives an empty string.
std::optional<std::string> udp_query_to(const std::string &address, int port,
                                        const std::string &text, int timeout_ms) {
    sockaddr_storage to{};
    socklen_t to_length = 0;
    // Both pointers view the same storage, which is large enough for either family; the branch
    // that parses the address decides which view is filled in and how long it is.
    auto *v4 = reinterpret_cast<sockaddr_in *>(&to);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&to);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        to_length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        to_length = sizeof *v6;
    } else {
        return std::nullopt;
    }
    const int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), to_length);
    std::optional<std::string> reply;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) > 0) {
        char buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n >= 0) {
            reply = std::string(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}
