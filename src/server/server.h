// Query server: a UDP socket that answers short text requests about the
// channel table and the latest values.
//
// open_socket binds port (its low 16 bits) on every local IPv4 address,
// non-blocking, prints "server ready\n" and sets server_opened. When no
// socket can be created ("get socket failed\n"), or it cannot be bound or
// made non-blocking ("zeltad: Unable to open UDP port %d\n" with the port
// bound), it prints why on standard output and ends the process with status 4.
// poll_socket serves at most one waiting datagram and never blocks; it does
// nothing while server_opened is 0. A datagram is taken up to
// request_area_size bytes (the rest is dropped) and read up to its first zero
// byte.
// answer_request is the pure part: it writes the reply to request (a
// zero-terminated text) into reply, zero-terminated, and returns its length;
// it returns 0 when the request gets no reply, when the reply would be empty
// (no active channel) or when it would not fit in reply_size bytes.
// None of them allocates; answer_request and poll_socket change no
// process-wide variable.
#pragma once

#include <cstddef>

constexpr int request_area_size = 200; // received bytes kept of one datagram
constexpr int reply_area_size = 200;   // room for the longest reply and its terminator

void open_socket();
void poll_socket();
int answer_request(const char *request, char *reply, size_t reply_size);
