/*
 * Serves the exporter's pages through libmicrohttpd without a thread of its own. start_http hands
 * the listening socket to MHD; after that the caller's loop waits on http_descriptor and calls
 * run_http, from which MHD calls handle_request. That checks the method, lets route build a
 * complete answer and passes it to send_answer. The http_server object carries the targets to the
 * handler, so it must stay at its address until stop_http.
 */
#include "http.h"

#include <cstring>
#include <ctime>
#include <microhttpd.h>

#include "client/query.h"
#include "exposition.h"
#include "page.h"
#include "snapshot_document.h"

namespace {

// When static_body is set, body is ignored and static_length gives the size.
struct answer {
    unsigned status = MHD_HTTP_OK;
    const char *content_type = "text/plain; charset=utf-8";
    std::string body;
    const char *static_body = nullptr; // served as it is, instead of body
    size_t static_length = 0;
};

int64_t wall_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Paths are compared whole, so /metrics/ is not found. MHD splits off the query string before
// this, so /metrics?x=1 still matches.
answer route(const char *url, followed_targets &targets) {
    answer a;
    if (std::strcmp(url, "/metrics") == 0) {
        a.content_type = exposition_content_type;
        a.body = metrics_text(read_targets(targets, monotonic_ms()));
    } else if (std::strcmp(url, "/api/v1/snapshot") == 0) {
        a.content_type = snapshot_content_type;
        a.body = snapshot_document(read_targets(targets, monotonic_ms()), wall_clock_ms());
    } else if (std::strcmp(url, "/api/v1/history") == 0) {
        a.content_type = snapshot_content_type;
        a.body = history_document(targets);
    } else if (std::strcmp(url, "/") == 0) {
        a.content_type = page_content_type;
        a.static_body = live_page;
        a.static_length = live_page_length;
    } else {
        a.status = MHD_HTTP_NOT_FOUND;
        a.body = "not found; try /, /metrics, /api/v1/snapshot or /api/v1/history\n";
    }
    return a;
}

// The page text outlives every response and is sent in place, while body dies with the answer when
// the handler returns and must be copied.
MHD_Result send_answer(MHD_Connection *connection, const answer &a, bool allow_header) {
    MHD_Response *response =
        a.static_body != nullptr
            ? MHD_create_response_from_buffer(a.static_length, const_cast<char *>(a.static_body),
                                              MHD_RESPMEM_PERSISTENT)
            : MHD_create_response_from_buffer(a.body.size(), const_cast<char *>(a.body.data()),
                                              MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO; // out of memory: MHD closes the connection
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, a.content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    // Compares pointers, not text: the policy goes with the live page alone.
    if (a.static_body == live_page) {
        MHD_add_response_header(response, "Content-Security-Policy", page_security_policy);
    }
    if (allow_header) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = MHD_queue_response(connection, a.status, response);
    // Drops only this function's reference; a queued response is kept by MHD until it has been
    // sent.
    MHD_destroy_response(response);
    return queued;
}

// Answers at MHD's first call for a request, so no state per request is needed. HEAD takes the
// same way as GET, and MHD leaves out the body.
MHD_Result handle_request(void *cls, MHD_Connection *connection, const char *url,
                          const char *method, const char *, const char *, size_t *upload_size,
                          void **) {
    auto *server = static_cast<http_server *>(cls);
    const bool readable = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                          std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!readable) {
        answer refused;
        refused.status = MHD_HTTP_METHOD_NOT_ALLOWED;
        refused.body = "read-only: only GET and HEAD\n";
        return send_answer(connection, refused, true);
    }
    *upload_size = 0; // a body sent with a GET is ignored
    return send_answer(connection, route(url, *server->targets), false);
}

} // namespace

bool start_http(http_server &server, int listen_fd, followed_targets &targets, std::string &error) {
    server.targets = &targets;
    // The options are variadic, so each value must have exactly the type MHD reads, such as size_t
    // for the memory limit, and MHD_OPTION_END must close the list. The port 0 is unused because
    // the socket is given. With SIGPIPE_HANDLED_BY_APP the program itself has to ignore SIGPIPE.
    server.daemon = MHD_start_daemon(
        MHD_USE_EPOLL, 0, nullptr, nullptr, handle_request, &server, MHD_OPTION_LISTEN_SOCKET,
        listen_fd, MHD_OPTION_CONNECTION_LIMIT, http_connection_limit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, http_per_ip_limit, MHD_OPTION_CONNECTION_TIMEOUT,
        http_idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT, http_connection_memory,
        MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
    if (server.daemon == nullptr) {
        error = "cannot start the HTTP server (libmicrohttpd)";
        return false;
    }
    return true;
}

int http_descriptor(const http_server &server) {
    const MHD_DaemonInfo *info = MHD_get_daemon_info(server.daemon, MHD_DAEMON_INFO_EPOLL_FD);
    return info != nullptr ? info->epoll_fd : -1;
}

int http_timeout_ms(const http_server &server) {
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // Anything but MHD_YES means that MHD has no timeout pending.
    if (MHD_get_timeout(server.daemon, &timeout) != MHD_YES) {
        return -1;
    }
    // The cap of one minute also keeps the cast within int; waking early does no harm.
    return timeout > 60000 ? 60000 : static_cast<int>(timeout);
}

void run_http(http_server &server) {
    MHD_run(server.daemon);
}

void stop_http(http_server &server) {
    if (server.daemon != nullptr) {
        MHD_stop_daemon(server.daemon);
        // Cleared so that a second call does nothing.
        server.daemon = nullptr;
    }
}
