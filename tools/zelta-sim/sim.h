// zelta-sim: the running simulator, one thread and one poll loop.
//
// start_simulator makes everything the options ask for (request log, modem
// log follower, control socket, pty, symlink) and then prints the pty's path
// as the first line on standard output; it returns false with the reason if
// any of it fails. run_simulator serves the pty, the control socket and the
// modem log until SIGTERM, SIGINT or SIGHUP. stop_simulator removes the symlink and
// the control socket and closes everything; it may follow a failed start.
//
// go_to_background, called after a good start, forks: the foreground process
// prints the pid of the other on a line of its own and ends with status 0
// without touching the link or the socket (it never returns); the background
// process leaves the terminal's session, puts standard input, output and
// error on /dev/null and returns true. It returns false with the reason when
// there is no second process.
#pragma once

#include <string>

#include "adapter.h"
#include "control_socket.h"
#include "modem_log.h"
#include "options.h"
#include "pty.h"
#include "unit.h"

struct simulator {
    sim_options options;
    sim_unit unit;
    sim_adapter adapter; // between the unit and the pty; latency 0: none
    sim_pty pty;
    bool plugged = false;
    control_server control;
    int log_fd = -1;
    modem_follower modem;
    long long next_modem_ns = 0; // next look at the modem log
};

bool start_simulator(simulator &sim, const sim_options &options, std::string &error);
void run_simulator(simulator &sim);
void stop_simulator(simulator &sim);
bool go_to_background(std::string &error);
