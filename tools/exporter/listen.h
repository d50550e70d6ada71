// The exporter's listening socket.
//
// parse_listen_address takes ":PORT" (every address), "ADDR:PORT" with an
// IPv4 address or a host name (its first address), or "[IPv6]:PORT"; PORT is
// 0 to 65535, 0 for one the system chooses. It returns false with the reason
// in error. open_listener gives a bound, listening, non-blocking socket, or
// -1 with the reason (the address and strerror) in error; ":PORT" takes IPv6
// and IPv4 on one socket, or IPv4 alone on a host without IPv6.
// listener_name is the address a socket is bound to, "127.0.0.1:9110" or
// "[::]:9110", for messages. Nothing here prints.
#pragma once

#include <string>
#include <sys/socket.h>

struct listen_address {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool any = false; // ":PORT"
    int port = 0;
    std::string text; // as given
};

bool parse_listen_address(const std::string &text, listen_address &out, std::string &error);
int open_listener(const listen_address &address, std::string &error);
std::string listener_name(int fd);
