// The latest status reply of a zeltad, kept up to date without ever waiting:
// for a client that follows the block scan by scan and must not miss scans
// while a reply is on its way.
//
// feed_status is called as often as the caller likes (each pass of its loop):
// it takes a reply that has come, and sends the next request once the one
// before was answered (at most every min_interval_ms) or has timed out.
// latest_status gives the newest reply while it is at most max_age_ms old,
// else nullptr (zeltad stopped answering: nothing is known). A refused,
// unanswered or malformed request is kept in last_error. feed_descriptor is
// the socket of the request in flight (-1 when none), for the caller's poll.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/query.h"
#include "client/status.h"

struct status_feed {
    query_target target{};
    target_addresses addresses;
    bool resolved = false;
    int min_interval_ms = 0;
    int64_t max_age_ms = 0;
    query_exchange exchange;
    int64_t next_request_ms = 0;
    std::optional<daemon_status> status;
    int64_t received_ms = 0;
    std::string last_error;
    bool answered_once = false;
};

// Resolves the target; false with the reason in error when it cannot.
bool open_status_feed(status_feed &feed, const query_target &target, int min_interval_ms,
                      std::string &error);
void feed_status(status_feed &feed, int64_t now_ms);
// Feeds until the first request is answered or has failed (at most the
// target's time-out); true when a reply came.
bool prime_status_feed(status_feed &feed);
const daemon_status *latest_status(const status_feed &feed, int64_t now_ms);
int feed_descriptor(const status_feed &feed);
void close_status_feed(status_feed &feed);
