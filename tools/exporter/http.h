// The exporter's HTTP side on libmicrohttpd, driven from the caller's loop:
// MHD in epoll mode without threads of its own, so every request is served
// in the one thread that also follows the targets, and nothing is locked.
//
//   GET /                  the live page (page.h)
//   GET /metrics           exposition.h
//   GET /api/v1/snapshot   snapshot_document.h
//   GET /api/v1/history    the last 15 minutes of each target (targets.h)
//   HEAD of each of them; any other method 405 (Allow: GET, HEAD), any other
//   path 404. Nothing writes.
//
// Every answer is built whole in memory from one reading and sent without
// blocking, so a slow or stalled client holds only its own connection. The
// limits (libmicrohttpd options):
//   MHD_OPTION_CONNECTION_LIMIT         http_connection_limit connections in all
//   MHD_OPTION_PER_IP_CONNECTION_LIMIT  http_per_ip_limit from one address
//   MHD_OPTION_CONNECTION_TIMEOUT       http_idle_timeout_s without progress
//   MHD_OPTION_CONNECTION_MEMORY_LIMIT  http_connection_memory bytes of
//                                       buffers per connection (a request
//                                       head that does not fit is refused)
// so memory stays under limit x (buffers + the largest answer).
//
// start_http takes over listen_fd; false with the reason in error. The caller
// polls http_descriptor for POLLIN, waits at most http_timeout_ms (-1: no
// limit of MHD's own) and then calls run_http, which never blocks.
#pragma once

#include <string>

#include "targets.h"

constexpr unsigned http_connection_limit = 64;
constexpr unsigned http_per_ip_limit = 16;
constexpr unsigned http_idle_timeout_s = 10;
constexpr size_t http_connection_memory = 16 * 1024; // bytes

struct MHD_Daemon;

struct http_server {
    MHD_Daemon *daemon = nullptr;
    followed_targets *targets = nullptr;
};

bool start_http(http_server &server, int listen_fd, followed_targets &targets, std::string &error);
int http_descriptor(const http_server &server);
int http_timeout_ms(const http_server &server);
void run_http(http_server &server);
void stop_http(http_server &server);
