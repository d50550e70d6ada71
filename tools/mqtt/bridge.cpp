#include "bridge.h"

#include <cstdio>
#include <sys/shm.h>

#include "client/stale.h"
#include "payload.h"

namespace {

void say(const bridge_target &t, const std::string &message) {
    std::fprintf(stderr, "zelta-mqtt: %s: %s\n", t.target.name.c_str(), message.c_str());
}

void drop_block(bridge_target &t) {
    detach_block(t.block);
    t.attached = false;
}

// Attaches the block when it is there, and lets go of one that was removed
// (the key then names another segment, or none).
void follow_block(bridge_target &t, int64_t now_ms) {
    if (now_ms < t.next_block_check_ms) {
        return;
    }
    t.next_block_check_ms = now_ms + block_check_ms;
    if (t.attached && shmget(t.target.key, 0, 0) != t.block.id) {
        drop_block(t);
    }
    if (!t.attached) {
        t.attached = attach_block(t.target.key, false, t.block, t.block_error);
    }
}

void publish_scan(bridge_target &t, const daemon_status &status, int64_t now_ms) {
    const block_snapshot snapshot = read_snapshot(*t.block.block);
    scan_payload(t.payload, snapshot, status, unix_time_ms());
    // Counted even if the broker link refuses it, so that a refusal is not
    // retried on every pass.
    note_published(t.clock, snapshot.scan_count, now_ms);
    if (!publish_message(t.link, t.topics.scan, t.payload, false)) {
        return;
    }
    const uint64_t limit_ms = stale_limit_ms(status, 0);
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        const std::optional<bool> stale = channel_stale(status, i, limit_ms);
        if (stale && !*stale) {
            publish_message(t.link, t.topics.channel[i], channel_payload(snapshot.filtered_mv[i]),
                            true);
        }
    }
}

// The state is unknown: the scan goes out without a status.
void publish_unknown_scan(bridge_target &t, int64_t now_ms) {
    const block_snapshot snapshot = read_snapshot(*t.block.block);
    if (!scan_due(t.clock, snapshot.scan_count, t.period_ms, now_ms)) {
        return;
    }
    unknown_scan_payload(t.payload, snapshot, unix_time_ms());
    note_published(t.clock, snapshot.scan_count, now_ms);
    publish_message(t.link, t.topics.scan, t.payload, false);
}

void take_status_reply(bridge_target &t, int64_t now_ms) {
    std::string reply;
    std::string error;
    const query_result result = poll_query(t.exchange, reply, error);
    if (result == query_result::waiting) {
        return;
    }
    end_query(t.exchange);
    t.asking = false;
    daemon_status parsed;
    const bool parsed_one =
        result == query_result::answered && parse_status_reply(reply, parsed, error);
    if (parsed_one && !status_of_block(parsed, t.target.key)) {
        t.status.reset(); // says nothing of this block
        t.status_error = "the status on port " + std::to_string(t.target.port) + " is of key " +
                         std::to_string(*parsed.key) + ", not of this target's block";
        return;
    }
    if (parsed_one) {
        t.status = parsed;
        t.status_received_ms = now_ms;
        t.status_error.clear();
        if (t.asking_for_scan && t.attached && link_ready(t.link)) {
            publish_scan(t, parsed, now_ms);
        }
        return;
    }
    t.status_error = result == query_result::answered ? "an unexpected reply: " + error : error;
}

void ask_status(bridge_target &t, int64_t now_ms) {
    const bool scan_waiting =
        t.attached && read_running(*t.block.block) != 0 && link_ready(t.link) &&
        scan_due(t.clock, read_scan_count(*t.block.block), t.period_ms, now_ms);
    if (!status_due(scan_waiting, t.last_request_ms, t.asked_before, now_ms)) {
        return;
    }
    t.asked_before = true;
    t.last_request_ms = now_ms;
    t.asking_for_scan = scan_waiting;
    std::string error;
    t.asking = start_query(t.exchange, t.query, t.address, status_request, error);
    if (!t.asking) {
        t.status_error = error;
    }
}

void judge(bridge_target &t, int64_t now_ms) {
    // Until the first request has been answered or has failed, nothing is
    // known about a target whose block is there.
    const bool block_says = !t.attached || read_running(*t.block.block) == 0;
    if (!t.judged && !block_says && !t.status && t.status_error.empty()) {
        return;
    }
    const bool current = status_current(t.status.has_value(), t.status_received_ms, now_ms);
    const daemon_status *status = current ? &*t.status : nullptr;
    const int32_t running = t.attached ? read_running(*t.block.block) : 0;
    if (t.attached) {
        watch_scans(t.scans, read_scan_count(*t.block.block), status, t.target.key, now_ms);
    }
    const liveness live =
        judge_liveness(t.attached, running, t.scans, status, t.target.key, now_ms);
    const target_health health = judge_target(live, t.attached, running, status);
    if (t.judged && health == t.health) {
        return;
    }
    std::string message = health_text(health);
    if ((health == target_health::not_answering || health == target_health::state_unknown) &&
        !t.status_error.empty()) {
        message += " (" + t.status_error + ")";
    } else if (health == target_health::no_block && !t.block_error.empty()) {
        message = "offline: " + t.block_error; // missing, or refused, and why
    }
    say(t, message);
    t.health = health;
    t.judged = true;
}

void publish_availability(bridge_target &t) {
    if (!link_connected(t.link) || !t.judged) {
        return;
    }
    if (t.session != t.link.sessions) {
        t.session = t.link.sessions;
        t.published_availability = nullptr; // the broker may have lost it
    }
    const char *wanted = health_available(t.health) ? online_payload : offline_payload;
    if (t.published_availability != wanted &&
        publish_message(t.link, t.topics.availability, wanted, true)) {
        t.published_availability = wanted;
    }
}

} // namespace

bool open_target(bridge_target &t, const daemon_target &target, const bridge_options &options,
                 const broker_settings &broker, std::string &error) {
    t.target = target;
    t.topics = make_topics(options.prefix, target.name);
    t.period_ms = publish_period_ms(options.max_rate_hz);
    t.query = target_query(t.target, status_timeout_ms);
    if (!resolve_target(t.query, t.address, error)) {
        return false;
    }
    t.payload.reserve(1024);
    const std::string label =
        target.name + ": broker " + broker.host + ":" + std::to_string(broker.port);
    return open_link(t.link, broker, "zelta-mqtt/" + options.prefix + "/" + target.name,
                     t.topics.availability, label, error);
}

void step_target(bridge_target &t, int64_t now_ms) {
    service_link(t.link, now_ms);
    follow_block(t, now_ms);
    if (t.asking) {
        take_status_reply(t, now_ms);
    }
    if (!t.asking) {
        ask_status(t, now_ms);
    }
    judge(t, now_ms);
    publish_availability(t);
    if (t.judged && t.health == target_health::state_unknown && link_ready(t.link)) {
        publish_unknown_scan(t, now_ms);
    }
}

int target_descriptors(const bridge_target &t, pollfd *fds, int room) {
    int used = 0;
    const int socket = link_socket(t.link);
    if (socket >= 0 && used < room) {
        fds[used++] = pollfd{socket, link_events(t.link), 0};
    }
    if (t.asking && t.exchange.fd >= 0 && used < room) {
        fds[used++] = pollfd{t.exchange.fd, POLLIN, 0};
    }
    return used;
}

void finish_target(bridge_target &t) {
    if (link_connected(t.link) &&
        publish_message(t.link, t.topics.availability, offline_payload, true)) {
        t.published_availability = offline_payload;
    }
}

void close_target(bridge_target &t) {
    end_query(t.exchange);
    t.asking = false;
    destroy_link(t.link);
    drop_block(t);
}
