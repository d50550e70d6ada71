// One connection to the MQTT broker through libmosquitto, driven by the
// caller's own poll loop. zelta-mqtt keeps one for each target, because each
// target's availability topic needs a last will of its own.
//
// open_link makes the client: MQTT 3.1.1 with a clean session, the will
// "offline" (retained, at the link's QoS) on will_topic, the login when it
// has a user name, and TLS with the broker's certificate checked against
// cafile when one is given. Nothing is sent before the first service_link;
// false with the reason in error when libmosquitto refuses a setting.
//
// service_link runs on every pass of the loop: it connects when a connection
// is due, reads and writes what is waiting, keeps the connection alive, and
// when the connection fails or is lost it connects again after
// reconnect_delay_ms(failures in a row, schedule.h). It never blocks on the network,
// except in the name look-up of the broker's host. It reports on stderr,
// prefixed "zelta-mqtt: <label>: ", each change: connected, connected again,
// a failure whose reason differs from the one before (with the next try's
// delay); never the password. A host name with addresses of both families
// (localhost: ::1 and 127.0.0.1) is tried in each family in the resolver's
// order before a try counts as failed: libmosquitto itself gives up on a
// name after its first address when connecting without blocking.
//
// note_link_events gives service_link what the caller's poll saw on the
// link's socket: while connected, libmosquitto's whole loop (a poll and a
// read of its own) runs only when the socket had an event or a write waits;
// otherwise only its timers (keep-alive) run, so that an idle link costs no
// system call on each pass. Without a note the whole loop runs.
//
// link_ready: connected, and every message published since has gone out (QoS
// 0: written to the socket; QoS 1: acknowledged), so that messages never pile
// up in the library while the broker is slow or away. publish_message sends
// one message, false when the link is not connected or libmosquitto refuses.
// link_sessions counts the accepted connections: a caller that sees it change
// publishes its retained messages again (the broker may have lost them).
//
// hold_output and release_output bracket a burst of messages (a scan's):
// while held, what is written to the connection waits in the kernel
// (TCP_CORK), and the release sends it in as few segments as fit, instead of
// one send through the network stack for each small message.
//
// watch_births subscribes, on every connection, to topic (Home Assistant's
// status topic); each "online" that arrives there adds one to link.births,
// so that the caller sends its discovery messages again.
//
// close_link sends DISCONNECT (the broker then drops the will) and
// link_closed tells when it is done; destroy_link frees the client.
#pragma once

#include <cstdint>
#include <poll.h>
#include <string>
#include <vector>

#include "password_file.h"
#include "schedule.h"

struct mosquitto;

constexpr int keepalive_s = 15;               // the broker hears from us at least this often
constexpr int64_t connect_timeout_ms = 10000; // a connection not accepted by then is given up
constexpr int max_pending_messages = 32;      // published, not yet gone out

struct broker_settings {
    std::string host = "localhost";
    int port = 1883;
    int qos = 0;
    std::string cafile; // empty: no TLS
    broker_login login;
};

enum class link_phase { waiting, connecting, connected, closing, closed };

struct broker_link {
    mosquitto *client = nullptr;
    std::string label; // "zelta: broker localhost:1883", for messages
    std::string host;
    int port = 0;
    int qos = 0;
    link_phase phase = link_phase::waiting;
    std::vector<int> families; // of the host's addresses, in the resolver's order
    size_t family_at = 0;      // the one being tried
    int failures = 0;     // in a row
    int64_t next_try_ms = 0;
    int64_t deadline_ms = 0; // of the connection in progress
    int pending[max_pending_messages] = {};
    int pending_count = 0;
    bool publishing = false;   // inside mosquitto_publish
    bool sent_at_once = false; // and reported sent there
    uint64_t sessions = 0;
    short revents = POLLIN;  // of the socket at the caller's last poll
    std::string birth_topic; // empty: nothing subscribed
    uint64_t births = 0;
    std::string refusal;    // the broker's answer to this try, when it refused it
    std::string last_error; // libmosquitto's last error message in this try
    std::string reported;   // the last failure reported, so that it is said once
};

bool open_link(broker_link &link, const broker_settings &settings, const std::string &client_id,
               const std::string &will_topic, const std::string &label, std::string &error);
// The descriptor to poll (-1 while there is none) and the events to wait for.
int link_socket(const broker_link &link);
short link_events(const broker_link &link);
void note_link_events(broker_link &link, short revents);
void service_link(broker_link &link, int64_t now_ms);
bool link_connected(const broker_link &link);
bool link_ready(const broker_link &link);
bool publish_message(broker_link &link, const std::string &topic, const std::string &payload,
                     bool retain);
void hold_output(broker_link &link);
void release_output(broker_link &link);
void watch_births(broker_link &link, const std::string &topic);
void close_link(broker_link &link);
bool link_closed(const broker_link &link);
void destroy_link(broker_link &link);

// mosquitto_lib_init and its cleanup, once for the process.
bool start_mqtt_library(std::string &error);
void end_mqtt_library();
