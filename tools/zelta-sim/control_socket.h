// zelta-sim: the control socket, a Unix-domain stream socket that takes one
// command per line from any number of clients.
//
// open_control binds and listens at path (a stale socket left by a dead
// simulator is replaced; a live one, or any other file, is not).
// control_poll_fds lists the descriptors to poll; after poll,
// service_control accepts new clients and returns the complete lines that
// arrived, each tagged with its client, to be answered with send_answer;
// then drop_gone_clients closes the clients that hung up.
// close_control closes everything and removes the socket file.
#pragma once

#include <poll.h>
#include <string>
#include <vector>

constexpr std::size_t control_line_limit = 1024; // longer lines are refused

struct control_client {
    int fd = -1;
    std::string pending; // bytes after the last complete line
    bool gone = false;   // hung up; closed by drop_gone_clients, after its answers
};

struct control_server {
    int listen_fd = -1;
    std::string path;
    std::vector<control_client> clients;
};

struct control_line {
    int client_fd;
    std::string text; // without its newline; empty text with too_long set for an overlong line
    bool too_long = false;
};

bool open_control(control_server &server, const std::string &path, std::string &error);
void close_control(control_server &server);
void control_poll_fds(const control_server &server, std::vector<pollfd> &fds);
std::vector<control_line> service_control(control_server &server, const std::vector<pollfd> &fds);
void drop_gone_clients(control_server &server);
void send_answer(int client_fd, const std::string &answer);
