/*
 * Publishes one zeltad's scans, health and discovery configs over MQTT from its shared block and
 * its status replies. Each step_target pass services the link, checks the block, takes or starts a
 * query, judges health and then publishes what changed. Status and version requests share one
 * exchange, so asking admits one query at a time and asking_version tells whose reply is due. What
 * is remembered of the broker's copies holds for one link session, and note_session resets it
 * before it is relied on. open_target comes first, and finish_target before close_target, while
 * the link is still up.
 */
#include "bridge.h"

#include <algorithm>
#include <cstdio>
#include <sys/shm.h>

#include "client/stale.h"
#include "payload.h"

namespace {

void say(const bridge_target &t, const std::string &message) {
    std::fprintf(stderr, "zelta-mqtt: %s: %s\n", t.target.name.c_str(), message.c_str());
}

// attached turns false together with the detach, because ask_status and judge read through
// t.block.block only while it is true.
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
    // Set before the outcome is known, so a failed attach also waits block_check_ms instead of
    // being tried on every pass.
    t.next_block_check_ms = now_ms + block_check_ms;
    // With size 0 and no flags shmget only looks the key up and creates nothing. It gives -1 when
    // no segment has the key, which differs from the held id too. Without this check a removed
    // segment would stay mapped and be read on with frozen contents.
    if (t.attached && shmget(t.target.key, 0, 0) != t.block.id) {
        drop_block(t);
    }
    // Not an else: after a drop the new segment is attached in the same pass.
    if (!t.attached) {
        t.attached = attach_block(t.target.key, false, t.block, t.block_error);
    }
}

// A session of the link starts: what the broker held may be gone.
void note_session(bridge_target &t) {
    // Equal counters mean the session was already noted, so the publishing functions can each call
    // this first at no cost.
    if (t.session == t.link.sessions) {
        return;
    }
    t.session = t.link.sessions;
    // A null pointer equals no text, so availability and state both count as unsent. sent_configs
    // may keep its old texts, since a false config_sent forces the sending by itself.
    t.published_availability = nullptr;
    t.published_state = nullptr;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        t.channel_clocks[i] = channel_clock{};
        t.config_sent[i] = false;
    }
}

// The channels of this scan to publish: fresh ones, and with --on-change
// only those that are due.
int due_channels(bridge_target &t, const block_snapshot &snapshot, const daemon_status &status,
                 int64_t now_ms, bool (&due)[ZELTA_CHANNELS]) {
    const uint64_t limit_ms = stale_limit_ms(status, 0);
    int count = 0;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        // An empty answer keeps the channel out just as a stale one does; only a known false lets
        // it through. Without --on-change that is enough, and channel_due is not consulted.
        const std::optional<bool> stale = channel_stale(status, i, limit_ms);
        due[i] = stale && !*stale &&
                 (!t.on_change ||
                  channel_due(t.channel_clocks[i],
                              engineering_value(t.meanings[static_cast<size_t>(i)], snapshot.filtered_mv[i]),
                              t.deadband[i], t.heartbeat_ms, now_ms));
        count += due[i] ? 1 : 0;
    }
    return count;
}

// The scan's JSON, then each due channel's two messages.
void publish_channels(bridge_target &t, const block_snapshot &snapshot, const daemon_status &status,
                      int64_t now_ms, int64_t received_ms, const bool (&due)[ZELTA_CHANNELS]) {
    // When the link refuses the scan, its channels are skipped too and their clocks stay
    // untouched, so a later scan can still find them due.
    if (!publish_message(t.link, t.topics.scan, t.payload, false)) {
        return;
    }
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        if (!due[i]) {
            continue;
        }
        const int32_t mv = snapshot.filtered_mv[i];
        // The age is dereferenced unchecked, which relies on due[i] being set only where
        // channel_stale had an answer. The shared payload buffer is overwritten here, after the
        // scan's text was handed over.
        channel_payload(t.payload, mv, t.meanings[static_cast<size_t>(i)], *status.age_ms[static_cast<size_t>(i)],
                        received_ms);
        // The clock moves only once both messages were accepted. If the second is refused, the
        // channel keeps its old clock, and both are sent again when it is next due.
        if (publish_message(t.link, t.topics.channel[i], t.payload, true) &&
            publish_message(t.link, t.topics.channel_value[i], value_text(mv, t.meanings[static_cast<size_t>(i)]),
                            true)) {
            note_channel_published(t.channel_clocks[i], engineering_value(t.meanings[static_cast<size_t>(i)], mv),
                                   now_ms);
        }
    }
}

void publish_scan(bridge_target &t, const daemon_status &status, int64_t now_ms) {
    note_session(t);
    // One snapshot feeds the scan JSON, the due test and the channel values, so they agree even
    // while zeltad writes the next scan.
    const block_snapshot snapshot = read_snapshot(*t.block.block);
    const int64_t received_ms = unix_time_ms();
    // Counted even if the broker link refuses it, so that a refusal is not
    // retried on every pass.
    note_published(t.clock, snapshot.scan_count, now_ms);
    bool due[ZELTA_CHANNELS];
    // With --on-change a scan without due channels is not sent at all; without it the scan JSON
    // goes out even when every channel is stale.
    if (due_channels(t, snapshot, status, now_ms, due) == 0 && t.on_change) {
        return;
    }
    scan_payload(t.payload, snapshot, status, t.meanings, received_ms);
    // The scan and its channel messages are small writes; held together they share segments.
    // Nothing may return between this and release_output, or the output would stay held.
    hold_output(t.link);
    publish_channels(t, snapshot, status, now_ms, received_ms, due);
    release_output(t.link);
}

// The version reply of zeltad: its first line.
void take_version_reply(bridge_target &t, query_result result, const std::string &reply) {
    t.asking_version = false;
    // Recorded whatever the result, so a zeltad that fails to answer is not asked again and
    // discovery can go on with an empty version. A restarted zeltad has another pid, which makes
    // ask_status ask anew.
    t.version_pid = t.status ? t.status->pid : 0;
    t.daemon_version.clear();
    if (result == query_result::answered) {
        // Without a newline find gives npos, and substr then takes the whole reply.
        t.daemon_version = reply.substr(0, reply.find('\n'));
    }
    t.device.sw_version = t.daemon_version;
    if (t.status) {
        // The longest normal silence of a channel is the heartbeat with --on-change and the
        // publish period without it, so the expiry is built on that one.
        t.expire_after = expire_after_s(stale_limit_ms(*t.status, 0),
                                        t.on_change ? t.heartbeat_ms : t.period_ms);
    }
}

// The state is unknown: the scan goes out without a status.
void publish_unknown_scan(bridge_target &t, int64_t now_ms) {
    const block_snapshot snapshot = read_snapshot(*t.block.block);
    if (!scan_due(t.clock, snapshot.scan_count, t.period_ms, now_ms)) {
        return;
    }
    unknown_scan_payload(t.payload, snapshot, unix_time_ms());
    // Noted before the link has accepted the message, as in publish_scan: a refused scan is given
    // up, not repeated on each pass.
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
    // Ended before the result is looked at, since each branch below leaves the exchange free for
    // the next request.
    end_query(t.exchange);
    t.asking = false;
    if (t.asking_version) {
        take_version_reply(t, result, reply);
        return;
    }
    daemon_status parsed;
    const bool parsed_one =
        result == query_result::answered && parse_status_reply(reply, parsed, error);
    // A reply can come from a zeltad that serves another key. The older status is dropped as well,
    // so judge and discovery do not go on with it.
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
        // Only a reply that was asked for a waiting scan publishes one. Block and link are tested
        // again because either may have gone while the query was out.
        if (t.asking_for_scan && t.attached && link_ready(t.link)) {
            publish_scan(t, parsed, now_ms);
        }
        return;
    }
    // The last good status is kept on a failure; it stops counting once status_current finds it
    // too old.
    t.status_error = result == query_result::answered ? "an unexpected reply: " + error : error;
}

void ask_status(bridge_target &t, int64_t now_ms) {
    const bool scan_waiting =
        t.attached && read_running(*t.block.block) != 0 && link_ready(t.link) &&
        scan_due(t.clock, read_scan_count(*t.block.block), t.period_ms, now_ms);
    // The version waits until no scan is due, so that its query does not hold the exchange when a
    // scan needs a status. It is asked once for each new pid.
    if (!scan_waiting && t.status && t.status->pid != t.version_pid) {
        std::string error;
        t.asking = start_query(t.exchange, t.query, t.addresses, "version\n", error);
        t.asking_version = t.asking;
        if (!t.asking) {
            t.version_pid = t.status->pid; // not asked again for this zeltad
        }
        return;
    }
    if (!status_due(scan_waiting, t.last_request_ms, t.asked_before, now_ms)) {
        return;
    }
    // Both are set before the query starts, so status_due sees a failed start as a request made
    // too.
    t.asked_before = true;
    t.last_request_ms = now_ms;
    t.asking_for_scan = scan_waiting;
    std::string error;
    t.asking = start_query(t.exchange, t.query, t.addresses, status_request, error);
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
    // A status that is too old is passed on as null, the same as none, although t.status still
    // holds it.
    const bool current = status_current(t.status.has_value(), t.status_received_ms, now_ms);
    const daemon_status *status = current ? &*t.status : nullptr;
    const int32_t running = t.attached ? read_running(*t.block.block) : 0;
    if (t.attached) {
        // Must run before judge_liveness, which reads what is gathered in t.scans.
        watch_scans(t.scans, read_scan_count(*t.block.block), status, t.target.key, now_ms);
    }
    const liveness live =
        judge_liveness(t.attached, running, t.scans, status, t.target.key, now_ms);
    const target_health health = judge_target(live, t.attached, running, status);
    // An unchanged health ends here, so a new reason for the same health is not said again.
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

// Retained messages are sent again when they differ from the ones last sent
// in this session of the link.
void publish_availability(bridge_target &t) {
    if (!link_connected(t.link)) {
        return;
    }
    note_session(t);
    // Pointers are compared, not texts: this works while state_text returns the same pointer for
    // the same state. Each is stored only after the link accepted the message, so a refused one is
    // tried again on the next pass.
    if (t.published_availability == nullptr &&
        publish_message(t.link, t.topics.availability, online_payload, true)) {
        t.published_availability = online_payload;
    }
    const char *state = state_text(t.health, t.status ? &*t.status : nullptr);
    if (t.judged && t.published_state != state &&
        publish_message(t.link, t.topics.state, state, true)) {
        t.published_state = state;
    }
}

// The discovery configs, once the zeltad in front is known: its channels
// from a current status, its version asked for.
void publish_discovery(bridge_target &t, int64_t now_ms) {
    // While version_pid differs from the status's pid, the version and expiry still belong to an
    // earlier zeltad or to none.
    if (!t.discovery || !link_connected(t.link) || !t.status || t.version_pid != t.status->pid ||
        !status_current(true, t.status_received_ms, now_ms)) {
        return;
    }
    note_session(t);
    if (t.config_births != t.link.births) {
        t.config_births = t.link.births; // Home Assistant is back: all of them again
        std::fill(std::begin(t.config_sent), std::end(t.config_sent), false);
    }
    discovery_inputs inputs{0, t.expire_after, t.device.sw_version};
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        // Channels 1 and 3 active give bits 0 and 2, a mask of 5.
        inputs.active_mask |= channel_active(*t.status, i) ? 1U << i : 0U;
    }
    const bool all_sent = std::all_of(std::begin(t.config_sent), std::end(t.config_sent),
                                      [](bool sent) { return sent; });
    if (all_sent && inputs == t.configs_made_of) {
        return;
    }
    t.configs_made_of = inputs;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        if ((inputs.active_mask & (1U << i)) != 0) {
            sensor_config(t.payload, t.topics, t.device, i, t.meanings[static_cast<size_t>(i)], t.expire_after);
        } else {
            // An empty retained message makes the broker delete the config it holds, which removes
            // the sensor.
            t.payload.clear();
        }
        // The text alone is not enough: at the start sent_configs is empty and equals a removal,
        // yet config_sent is false, so the removal still goes out and clears a config left from an
        // earlier run.
        if ((!t.config_sent[i] || t.sent_configs[i] != t.payload) &&
            publish_message(t.link, t.config_topics[i], t.payload, true)) {
            t.sent_configs[i] = t.payload;
            t.config_sent[i] = true;
        }
    }
}

} // namespace

bool open_target(bridge_target &t, const daemon_target &target, const bridge_options &options,
                 const broker_settings &broker, std::string &error) {
    t.target = target;
    t.topics = make_topics(options.prefix, target.name);
    t.period_ms = publish_period_ms(options.max_rate_hz);
    t.query = target_query(t.target, status_timeout_ms);
    if (!resolve_target(t.query, t.addresses, error)) {
        return false;
    }
    t.payload.reserve(2048);
    t.on_change = options.on_change;
    t.heartbeat_ms = static_cast<int64_t>(options.heartbeat_s * 1000.0);
    t.meanings = target.channels;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        t.deadband[i] = options.deadband[i];
    }
    t.discovery = options.discovery;
    t.device.id = discovery_id(options.prefix, target.name);
    t.device.name = target.name;
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        t.config_topics[i] = config_topic(options.discovery_prefix, t.device.id, i);
    }
    // Before open_link, because on_connect subscribes to whatever birth topic is set at that
    // moment.
    if (t.discovery) {
        watch_births(t.link, birth_topic(options.discovery_prefix));
    }
    const std::string label =
        target.name + ": broker " + broker.host + ":" + std::to_string(broker.port);
    // A broker drops an older connection with the same client id, so the id carries prefix and
    // name to keep targets apart. The availability topic doubles as the will's topic: if the
    // bridge vanishes, the broker publishes "offline" there.
    return open_link(t.link, broker, "zelta-mqtt/" + options.prefix + "/" + target.name,
                     t.topics.availability, label, error);
}

void step_target(bridge_target &t, int64_t now_ms) {
    service_link(t.link, now_ms);
    follow_block(t, now_ms);
    if (t.asking) {
        take_status_reply(t, now_ms);
    }
    // Tested afresh, not as an else: a reply just taken clears asking, and the next request can
    // start in the same pass.
    if (!t.asking) {
        ask_status(t, now_ms);
    }
    // After the replies and before the publishing, so the state sent in this pass rests on the
    // newest status.
    judge(t, now_ms);
    publish_availability(t);
    publish_discovery(t, now_ms);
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

// A broker discards the will on an orderly disconnect, so "offline" has to be published explicitly
// while the link is still connected.
void finish_target(bridge_target &t) {
    if (link_connected(t.link) &&
        publish_message(t.link, t.topics.availability, offline_payload, true)) {
        t.published_availability = offline_payload;
    }
}

// Announces nothing, and destroying the client discards what is still queued, so wait for
// link_ready after finish_target first.
void close_target(bridge_target &t) {
    end_query(t.exchange);
    t.asking = false;
    destroy_link(t.link);
    drop_block(t);
}
