// zelta-sim: the pseudo-terminal the daemon talks to, and the symlink to it.
//
// open_sim_pty makes a pty whose slave is raw at 9600 baud and keeps a
// descriptor of its own on the slave, so that the daemon may open and close
// the slave as often as it likes without the master ever seeing a hang-up.
// The master is non-blocking. close_sim_pty closes both: a daemon that still
// holds the slave then sees a hang-up, as when a cable is pulled.
//
// point_link makes link a symlink to target, replacing an older symlink in
// one step (never a file or directory that is not a symlink). remove_link
// removes link only while it still points to target.
#pragma once

#include <string>

struct sim_pty {
    int master = -1;
    int keeper = -1; // our own descriptor on the slave
    std::string slave_path;
};

bool open_sim_pty(sim_pty &pty, std::string &error);
void close_sim_pty(sim_pty &pty);

bool point_link(const std::string &link, const std::string &target, std::string &error);
void remove_link(const std::string &link, const std::string &target);
