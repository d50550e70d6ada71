// Test support for zelta-exporter end to end: the exporter in front of
// zeltad + zelta-sim pairs (support/daemon.h), and a small HTTP client over
// real sockets.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/daemon.h"

struct exporter_run {
    child_process process;
    std::string address; // "127.0.0.1:PORT", from its "listening on" line
};

// zelta-exporter --listen 127.0.0.1:0 with more options; waits for its
// "listening on" line. address stays empty when it does not come.
exporter_run start_exporter(const std::vector<std::string> &options,
                            const std::vector<std::string> &env = {});
void stop_exporter(exporter_run &run);

struct http_reply {
    int status = 0;                             // 0: no reply
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// One request on a connection of its own (Connection: close), within timeout_ms.
http_reply http_request(const std::string &address, const std::string &method,
                        const std::string &path, int timeout_ms = 5000);
inline http_reply http_get(const std::string &address, const std::string &path,
                           int timeout_ms = 5000) {
    return http_request(address, "GET", path, timeout_ms);
}
// A connected TCP socket to address, from source (an address of this host), or -1.
int connect_to(const std::string &address, const std::string &source = "127.0.0.1");
// The reply read from fd until the peer closes it or timeout_ms passes.
http_reply read_reply(int fd, int timeout_ms);

// count * 2500 / max_value, truncated toward zero, as zeltad publishes it.
int millivolts(int count, int resolution);
