/*
 * Keeps at most one status request in flight and remembers the last reply that parsed. feed_status
 * first settles the request in flight, then starts another once next_request_ms has passed; the
 * descriptor in feed.exchange tells whether one is out. prime_status_feed drives the same step in
 * a loop with a poll between, so it may wait where feed_status does not. The feed must be opened
 * first, as an unresolved one sends nothing.
 */
#include "client/status_feed.h"

#include <poll.h>

bool open_status_feed(status_feed &feed, const query_target &target, int min_interval_ms,
                      std::string &error) {
    feed.target = target;
    feed.min_interval_ms = min_interval_ms;
    // A reply is worth keeping while a new one could still be on its way.
    feed.max_age_ms = static_cast<int64_t>(target.timeout_ms) + min_interval_ms;
    feed.resolved = resolve_target(target, feed.addresses, error);
    return feed.resolved;
}

void feed_status(status_feed &feed, int64_t now_ms) {
    if (!feed.resolved) {
        return;
    }
    if (feed.exchange.fd >= 0) {
        std::string reply;
        std::string error;
        const query_result result = poll_query(feed.exchange, reply, error);
        if (result == query_result::waiting) {
            return;
        }
        end_query(feed.exchange);
        daemon_status parsed;
        // A reply that does not parse counts as a failure: the older status stays in place and
        // simply ages out.
        if (result == query_result::answered && !parse_status_reply(reply, parsed, error)) {
            error =
                "unexpected reply to \"status\" from " + address_text(asked_address(feed.exchange)) + ": " + error;
        } else if (result == query_result::answered) {
            feed.status = parsed;
            feed.received_ms = now_ms;
            feed.answered_once = true;
            feed.last_error.clear();
            feed.next_request_ms = now_ms + feed.min_interval_ms;
            return;
        }
        feed.last_error = error;
        feed.next_request_ms = now_ms + feed.min_interval_ms;
    }
    if (now_ms < feed.next_request_ms) {
        return;
    }
    std::string error;
    if (!start_query(feed.exchange, feed.target, feed.addresses, status_request, error)) {
        feed.last_error = error;
        feed.next_request_ms = now_ms + feed.min_interval_ms;
    }
}

bool prime_status_feed(status_feed &feed) {
    if (!feed.resolved) {
        return false;
    }
    // Cleared so that the loop below ends on a failure of this call, not on an older one.
    feed.last_error.clear();
    feed_status(feed, monotonic_ms());
    while (feed.exchange.fd >= 0 && !feed.status && feed.last_error.empty()) {
        pollfd waiting{feed.exchange.fd, POLLIN, 0};
        const int64_t left = next_query_event_ms(feed.exchange) - monotonic_ms();
        // A negative time-out would make poll wait without end, so an event already due gives 0.
        poll(&waiting, 1, left > 0 ? static_cast<int>(left) : 0);
        feed_status(feed, monotonic_ms());
    }
    return feed.status.has_value();
}

const daemon_status *latest_status(const status_feed &feed, int64_t now_ms) {
    // With a time-out of 1000 ms and an interval of 500 ms, a reply taken at 2000 is returned up
    // to 3500.
    if (!feed.status || now_ms - feed.received_ms > feed.max_age_ms) {
        return nullptr;
    }
    return &*feed.status;
}

int feed_descriptor(const status_feed &feed) {
    return feed.exchange.fd;
}

void close_status_feed(status_feed &feed) {
    end_query(feed.exchange);
}
