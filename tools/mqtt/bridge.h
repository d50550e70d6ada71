// One target of zelta-mqtt: the zeltad it follows, through its shared block
// (attached read-only) and its status reply, and the broker link that
// carries the target's topics (topics.h).
//
// open_target sets the target up; nothing is sent yet. step_target runs on
// every pass of the loop and never waits: it services the link, looks the
// block up again every block_check_ms (a block removed and made again by a
// new zeltad is followed), watches its scan_count, takes a status reply that
// has come (only one that is this block's: a reply naming another key counts
// as none), and asks for the next one (schedule.h). When a scan is due it
// asks for the status first and publishes the scan with that reply: the scan
// JSON, then channel/N for each active channel whose value is not stale (a
// stale value stays at the broker as it was). While the block scans on
// without a status reply of its zeltad (state unknown) each due scan is
// published with state "unknown" and no channels, and no channel/N. The
// state topic follows the target's health (schedule.h: state_text) and is
// published again whenever the link starts a new session.
// Each change of health is said once on stderr, prefixed
// "zelta-mqtt: NAME: ".
//
// target_descriptors gives the descriptors to poll (up to two). finish_target
// publishes "offline" when the link is connected; a bridge that stops then
// waits for link_ready, closes the link and destroys it.
// A target must stay at its address once opened: libmosquitto keeps it.
#pragma once

#include <array>
#include <optional>
#include <poll.h>
#include <string>

#include "broker.h"
#include "discovery.h"
#include "payload.h"
#include "client/block.h"
#include "client/query.h"
#include "client/status.h"
#include "client/target.h"
#include "options.h"
#include "schedule.h"
#include "topics.h"

// What a target's discovery configs are made of, besides what is fixed when
// it is opened: while it stays the same and every config has gone out, the
// configs are not made again on each pass.
struct discovery_inputs {
    unsigned active_mask = 0; // bit i: channel i+1 is active
    int64_t expire_after = 0;
    std::string sw_version;
    bool operator==(const discovery_inputs &) const = default;
};

struct bridge_target {
    daemon_target target;
    target_topics topics;
    broker_link link;
    int64_t period_ms = 0;

    attached_block block;
    bool attached = false;
    std::string block_error; // why the last attach failed
    int64_t next_block_check_ms = 0;

    query_target query{};
    target_addresses addresses;
    query_exchange exchange;
    bool asking = false;
    bool asking_for_scan = false;
    bool asked_before = false;
    int64_t last_request_ms = 0;
    std::optional<daemon_status> status; // the last reply
    int64_t status_received_ms = 0;
    std::string status_error; // why the last request failed

    std::string daemon_version; // from "version", empty when not known
    int version_pid = 0;        // the zeltad asked for it; 0: none yet
    bool asking_version = false;

    scan_watch scans;
    bool judged = false;
    target_health health = target_health::no_block;
    publish_clock clock;
    const char *published_availability = nullptr; // in this session of the link
    const char *published_state = nullptr;        // in this session of the link
    uint64_t session = 0;
    std::string payload; // kept, so it is allocated once

    std::array<channel_settings, ZELTA_CHANNELS> meanings;
    bool on_change = false;
    double deadband[ZELTA_CHANNELS] = {};
    int64_t heartbeat_ms = 0;
    channel_clock channel_clocks[ZELTA_CHANNELS];

    bool discovery = false;
    discovery_device device;
    discovery_inputs configs_made_of; // of the configs last made
    std::string config_topics[ZELTA_CHANNELS];
    std::string sent_configs[ZELTA_CHANNELS]; // in this session; "" is a removal
    bool config_sent[ZELTA_CHANNELS] = {};
    uint64_t config_births = 0;
    int64_t expire_after = 0; // s, fixed for each zeltad process
};

bool open_target(bridge_target &t, const daemon_target &target, const bridge_options &options,
                 const broker_settings &broker, std::string &error);
void step_target(bridge_target &t, int64_t now_ms);
// Appends the target's descriptors and the events to wait for.
int target_descriptors(const bridge_target &t, pollfd *fds, int room);
void finish_target(bridge_target &t);
void close_target(bridge_target &t);
