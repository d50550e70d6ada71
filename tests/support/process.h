// Test support: child processes, unique resources, small waits.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] with its arguments and extra environment entries ("NAME=value"),
// stdin from /dev/null; kills it after timeout_ms.
run_result run_program(const std::vector<std::string> &argv,
                       const std::vector<std::string> &env = {}, int timeout_ms = 10000);

// A child left running, with its stdout and stderr going to files.
struct child_process {
    int pid = -1;
    std::string out_path;
    std::string err_path;
};

child_process start_program(const std::vector<std::string> &argv,
                            const std::vector<std::string> &env = {});
// Waits up to timeout_ms for the child to end; returns its status or -1.
int wait_program(child_process &child, int timeout_ms);
// SIGKILL and reap, if still running.
void stop_program(child_process &child);
std::string read_file(const std::string &path);
// The pids of the other processes whose /proc/PID/<proc_file> ("environ",
// "cmdline": fields ending in a zero byte) satisfies match.
std::vector<int> processes_whose(const char *proc_file,
                                 const std::function<bool(const std::string &text)> &match);

// CPU time of a process so far, in seconds. cpu_seconds: utime + stime of
// /proc/PID/stat, in clock ticks (10 ms), so a process that runs 0.5 % of
// the time is good to about 20 % over 10 s; it counts the threads that have
// ended. run_seconds: the scheduler's run time of each of its threads, from
// /proc/PID/task/*/schedstat, to the nanosecond. Both 0 when nothing can be
// read (run_seconds also where the kernel keeps no schedstat).
double cpu_seconds(int pid);
double run_seconds(int pid);

// Polls condition every 5 ms until it holds or timeout_ms passes.
template <typename F> bool eventually(F condition, int timeout_ms);

// A System V key and a UDP port that no other test of any process uses.
// A port is reserved for the calling process until it ends (no other test
// process is given it), comes from below the kernel's ephemeral range (no
// socket bound to port 0 takes it meanwhile), and is free on 127.0.0.1 for
// both UDP and TCP when handed out.
int unique_key();
int free_udp_port();
int free_tcp_port(); // likewise, for a TCP server on 127.0.0.1
std::string temp_dir();

// The segment under key, removed if it exists.
void remove_segment(int key);
// Every segment under a key that unique_key gives this process, removed:
// for a signal handler (it calls only getpid, shmget and shmctl).
void remove_own_segments();
// For SIGINT and SIGTERM: remove_own_segments, then exit with status 130.
// The programs started here end with this process (they get SIGKILL).
void end_cleanly_on_stop_signals();

// argv run as the user nobody when this process is root (through setpriv),
// else unchanged: for tests of what a user without rights is refused.
std::vector<std::string> without_privileges(const std::vector<std::string> &argv);

#include "support/process_inl.h"
