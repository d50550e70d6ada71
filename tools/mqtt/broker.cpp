/*
 * Runs one MQTT connection on libmosquitto without a thread of its own: service_link connects,
 * moves data and watches time-outs, and the callbacks run inside the library calls made here. The
 * phase goes from waiting to connecting to connected, back to waiting through note_failure, and
 * through closing to closed at the end. publish_message records message ids in pending and
 * on_publish removes them, which is how link_ready knows that nothing is outstanding. The library
 * holds the broker_link's address as callback data, so it must not move between open_link and
 * destroy_link.
 */
#include "broker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/query.h"
#include "topics.h"

namespace {

void say(const broker_link &link, const std::string &message) {
    std::fprintf(stderr, "zelta-mqtt: %s: %s\n", link.label.c_str(), message.c_str());
}

// Only MOSQ_ERR_ERRNO refers to errno, and the caller passes a saved copy because calls made in
// between may overwrite it.
std::string library_error(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_ERRNO) {
        return std::strerror(saved_errno);
    }
    return mosquitto_strerror(rc);
}

// The connection is down: count the failure, say why when the reason is new,
// and set the next try.
void note_failure(broker_link &link, std::string reason, int64_t now_ms) {
    // These ids belong to the connection that is gone; left in place they could keep link_ready
    // false in the next session.
    link.pending_count = 0;
    // With families IPv6 and IPv4, a failure at index 0 moves to index 1 and retries at once,
    // uncounted and unsaid; a failure at index 1 goes back to 0 and counts as one. A refusal skips
    // this, since the broker was reached and gave its answer.
    if (link.refusal.empty() && link.family_at + 1 < link.families.size()) {
        link.family_at += 1; // the host's addresses of the next family, at once
        link.phase = link_phase::waiting;
        link.next_try_ms = now_ms;
        return;
    }
    link.family_at = 0;
    // The broker's own refusal says more than the disconnect that follows it, so it replaces the
    // reason; a library error line is only added to it.
    if (!link.refusal.empty()) {
        reason = "the broker refused the connection: " + link.refusal;
    } else if (!link.last_error.empty()) {
        reason += " (" + link.last_error + ")";
    }
    while (!reason.empty() && reason.back() == '.') {
        reason.pop_back(); // libmosquitto's texts end in one
    }
    link.phase = link_phase::waiting;
    link.failures += 1;
    const int64_t delay_ms = reconnect_delay_ms(link.failures);
    link.next_try_ms = now_ms + delay_ms;
    // The delay is left out of the comparison, so the same cause is said once however often it
    // recurs. on_connect clears reported, and the next outage is said again.
    if (reason != link.reported) {
        say(link, reason + "; trying again in " + std::to_string(delay_ms / 1000) +
                      " s, then less and less often");
        link.reported = reason;
    }
}

void on_connect(mosquitto *, void *data, int rc) {
    auto &link = *static_cast<broker_link *>(data);
    if (rc != 0) {
        // libmosquitto closes the connection next; the failure is counted then.
        link.refusal = mosquitto_connack_string(rc);
        return;
    }
    if (link.phase == link_phase::closing) {
        return;
    }
    // Said before the counters change: sessions is still 0 on the first connect, and failures
    // still holds the count of the outage just ended.
    say(link, link.sessions == 0 ? "connected"
                                 : "connected again after " + std::to_string(link.failures) +
                                       (link.failures == 1 ? " failure" : " failures"));
    link.phase = link_phase::connected;
    link.failures = 0;
    link.pending_count = 0;
    // Users of the link compare this counter with their own copy to learn that retained messages
    // must be sent again.
    link.sessions += 1;
    link.reported.clear();
    // The client is made with a clean session, so the broker forgets subscriptions and each
    // connect has to subscribe again.
    if (!link.birth_topic.empty()) {
        mosquitto_subscribe(link.client, nullptr, link.birth_topic.c_str(), link.qos);
    }
}

void on_message(mosquitto *, void *data, const mosquitto_message *message) {
    auto &link = *static_cast<broker_link *>(data);
    // The payload has a length and no promised terminator, and is null when empty, so the string
    // is built from both fields.
    const std::string payload =
        message->payload == nullptr
            ? std::string()
            : std::string(static_cast<const char *>(message->payload),
                          static_cast<size_t>(message->payloadlen));
    if (link.birth_topic == message->topic && payload == "online") {
        // Counted, not flagged, so that a user of the link can find a birth later by comparing
        // with the count it saw last.
        link.births += 1;
    }
}

void on_disconnect(mosquitto *, void *data, int rc) {
    auto &link = *static_cast<broker_link *>(data);
    // A disconnect while closing is the wanted end and is not counted as a failure.
    if (link.phase == link_phase::closing || link.phase == link_phase::closed) {
        link.phase = link_phase::closed;
        return;
    }
    // In the waiting phase the failure was already noted; counting it twice would lengthen the
    // delay and could skip an address family.
    if (link.phase != link_phase::waiting) {
        note_failure(link,
                     rc == MOSQ_ERR_CONN_LOST ? "lost the connection" : mosquitto_strerror(rc),
                     monotonic_ms());
    }
}

void forget_pending(broker_link &link, int mid) {
    int *end = link.pending + link.pending_count;
    // The last id fills the gap, so order is not kept: removing 7 from 7, 8, 9 leaves 9, 8. An
    // unknown id changes nothing.
    int *found = std::find(link.pending, end, mid);
    if (found != end) {
        *found = *(end - 1);
        link.pending_count -= 1;
    }
}

void on_publish(mosquitto *, void *data, int mid) {
    auto &link = *static_cast<broker_link *>(data);
    const int before = link.pending_count;
    forget_pending(link, mid);
    // An unchanged count during a publish means the id is not recorded yet, because
    // mosquitto_publish has not returned it. The flag keeps publish_message from adding an id
    // whose callback has already come.
    if (link.pending_count == before && link.publishing) {
        link.sent_at_once = true; // the message being published: not yet counted
    }
}

// Error lines of libmosquitto (a TLS certificate that does not verify, for
// example) say more than its result codes.
void on_log(mosquitto *, void *data, int level, const char *text) {
    // Kept for note_failure, which puts it in brackets after the reason; try_connect clears it for
    // each attempt.
    if (level == MOSQ_LOG_ERR && text != nullptr) {
        static_cast<broker_link *>(data)->last_error = text;
    }
}

// The families of host's addresses, each once, in the resolver's order
// (none when it does not resolve: libmosquitto then says why).
std::vector<int> address_families(const std::string &host) {
    std::vector<int> families;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for stream sockets keeps the resolver from listing an address once per socket type.
    // Two IPv6 addresses followed by one IPv4 address give the list IPv6, IPv4.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return families;
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            std::find(families.begin(), families.end(), a->ai_family) == families.end()) {
            families.push_back(a->ai_family);
        }
    }
    freeaddrinfo(found);
    return families;
}

// The local address that makes libmosquitto take only the host's addresses
// of the family being tried (a socket of the other family cannot bind it);
// none when the host has addresses of one family only.
const char *bind_address_for(const broker_link &link) {
    if (link.families.size() < 2) {
        return nullptr;
    }
    return link.families[link.family_at] == AF_INET6 ? "::" : "0.0.0.0";
}

bool socket_hung_up(int fd) {
    // A zero time-out only samples the state. poll reports POLLHUP and POLLERR unasked, and
    // readable data alone does not count as a hang-up.
    pollfd state{fd, POLLIN, 0};
    return fd >= 0 && poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

void try_connect(broker_link &link, int64_t now_ms) {
    // Texts of the previous attempt would otherwise be given as the reason for this one, and an
    // old refusal would stop the move to the next family.
    link.refusal.clear();
    link.last_error.clear();
    // Resolved only at the start of a round, so the list cannot change under family_at while the
    // second family is tried; each new round sees changed addresses.
    if (link.family_at == 0) {
        link.families = address_families(link.host);
    }
    errno = 0;
    const int rc = mosquitto_connect_bind_async(link.client, link.host.c_str(), link.port,
                                                keepalive_s, bind_address_for(link));
    const int saved_errno = errno;
    // Success only means that connecting has begun. on_connect reports the broker's answer, and
    // service_link gives up at the deadline.
    if (rc == MOSQ_ERR_SUCCESS) {
        link.phase = link_phase::connecting;
        link.deadline_ms = now_ms + connect_timeout_ms;
        return;
    }
    note_failure(link,
                 "cannot connect to " + link.host + ":" + std::to_string(link.port) + ": " +
                     library_error(rc, saved_errno),
                 now_ms);
}

} // namespace

// Call it before any open_link, and end_mqtt_library after the last destroy_link.
bool start_mqtt_library(std::string &error) {
    const int rc = mosquitto_lib_init();
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("cannot start libmosquitto: ") + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

void end_mqtt_library() {
    mosquitto_lib_cleanup();
}

bool open_link(broker_link &link, const broker_settings &settings, const std::string &client_id,
               const std::string &will_topic, const std::string &label, std::string &error) {
    link.label = label;
    link.host = settings.host;
    link.port = settings.port;
    link.qos = settings.qos;
    // true asks for a clean session; &link comes back as the data argument of the callbacks.
    link.client = mosquitto_new(client_id.c_str(), true, &link);
    if (link.client == nullptr) {
        error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
        return false;
    }
    mosquitto_int_option(link.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(link.client, on_connect);
    mosquitto_disconnect_callback_set(link.client, on_disconnect);
    mosquitto_publish_callback_set(link.client, on_publish);
    mosquitto_log_callback_set(link.client, on_log);
    mosquitto_message_callback_set(link.client, on_message);
    // The will travels in the connect request, so it is set before any connecting. It is retained,
    // so later subscribers find the target offline too.
    int rc = mosquitto_will_set(link.client, will_topic.c_str(),
                                static_cast<int>(std::strlen(offline_payload)), offline_payload,
                                settings.qos, true);
    // Each step runs only if the one before succeeded, and the check below reports the first
    // error. Without a password a null goes in, which differs from an empty password.
    if (rc == MOSQ_ERR_SUCCESS && !settings.login.user.empty()) {
        rc = mosquitto_username_pw_set(link.client, settings.login.user.c_str(),
                                       settings.login.has_password ? settings.login.password.c_str()
                                                                   : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && !settings.cafile.empty()) {
        rc = mosquitto_tls_set(link.client, settings.cafile.c_str(), nullptr, nullptr, nullptr,
                               nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        error = label + ": " + mosquitto_strerror(rc);
        destroy_link(link);
        return false;
    }
    return true;
}

// A waiting or closed link gives -1 even if the library still holds a socket, so a failed attempt
// is not polled any more.
int link_socket(const broker_link &link) {
    if (link.client == nullptr || link.phase == link_phase::waiting ||
        link.phase == link_phase::closed) {
        return -1;
    }
    return mosquitto_socket(link.client);
}

short link_events(const broker_link &link) {
    // POLLOUT is asked for only while output is queued; a socket is nearly always writable and
    // would wake the poll at once each time.
    return static_cast<short>(POLLIN | (mosquitto_want_write(link.client) ? POLLOUT : 0));
}

void service_link(broker_link &link, int64_t now_ms) {
    if (link.phase == link_phase::waiting && now_ms >= link.next_try_ms) {
        try_connect(link, now_ms);
    }
    if (link_socket(link) < 0) {
        // Reached when the socket vanished without on_disconnect having changed the phase.
        if (link.phase == link_phase::connecting || link.phase == link_phase::connected) {
            note_failure(link, "the connection closed", now_ms);
        } else if (link.phase == link_phase::closing) {
            link.phase = link_phase::closed;
        }
        return;
    }
    const short seen = link.revents;
    // Used once: events left standing would make the next idle pass look busy.
    link.revents = 0;
    if (link.phase == link_phase::connected &&
        (seen & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0 &&
        !mosquitto_want_write(link.client)) {
        mosquitto_loop_misc(link.client); // keep-alive only: nothing came, nothing to write
        return;
    }
    // Polls the socket without waiting (the caller's poll did the waiting),
    // then reads, writes and pings as needed.
    errno = 0;
    const int rc = mosquitto_loop(link.client, 0, 1);
    const int saved_errno = errno;
    // on_disconnect may have run inside mosquitto_loop and set the phase to waiting; the phase
    // tests below then keep the failure from being noted twice.
    if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(link.client) < 0) {
        // Some failures (TLS among them) close the socket without a callback.
        if (link.phase == link_phase::connecting || link.phase == link_phase::connected) {
            note_failure(link, library_error(rc, saved_errno), now_ms);
        } else if (link.phase == link_phase::closing) {
            link.phase = link_phase::closed;
        }
        return;
    }
    // A connection refused (or closed) before the broker's answer: with TLS,
    // libmosquitto would go on waiting on the hung-up socket until the time-out.
    if (link.phase == link_phase::connecting && socket_hung_up(link_socket(link))) {
        note_failure(link, "cannot connect to " + link.host + ":" + std::to_string(link.port) +
                               ": the connection was refused or closed", now_ms);
        return;
    }
    // One deadline covers the TCP connect, any TLS handshake and the broker's answer, since only
    // on_connect ends the connecting phase.
    if (link.phase == link_phase::connecting && now_ms >= link.deadline_ms) {
        note_failure(link,
                     "no answer from " + link.host + ":" + std::to_string(link.port) + " within " +
                         std::to_string(connect_timeout_ms / 1000) + " s",
                     now_ms);
    }
}

bool link_connected(const broker_link &link) {
    return link.phase == link_phase::connected;
}

bool link_ready(const broker_link &link) {
    return link_connected(link) && link.pending_count == 0;
}

bool publish_message(broker_link &link, const std::string &topic, const std::string &payload,
                     bool retain) {
    // The limit bounds the write at pending_count below. A false return queues nothing, so the
    // caller decides whether to try again.
    if (!link_connected(link) || link.pending_count >= max_pending_messages) {
        return false;
    }
    // A QoS 0 message can be reported sent before mosquitto_publish returns.
    link.publishing = true;
    link.sent_at_once = false;
    int mid = 0;
    const int rc =
        mosquitto_publish(link.client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), link.qos, retain);
    link.publishing = false;
    if (rc != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // The connection may be lost inside mosquitto_publish; note_failure has then emptied pending,
    // and an id added now would wait for a callback of a dead session.
    if (!link.sent_at_once && link_connected(link)) {
        link.pending[link.pending_count] = mid;
        link.pending_count += 1;
    }
    // True means accepted for sending, not delivered; link_ready tells when nothing is
    // outstanding.
    return true;
}

namespace {

void set_cork(const broker_link &link, int on) {
    const int fd = link_socket(link);
    if (fd >= 0) {
        // A socket that refuses it (not TCP) sends as before.
        (void)setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
}

} // namespace

// While corked, TCP holds back partial segments, so several small messages leave together.
// release_output must follow, as clearing the option sends the rest.
void hold_output(broker_link &link) {
    set_cork(link, 1);
}

void release_output(broker_link &link) {
    set_cork(link, 0);
}

// Stores the caller's poll result for the next service_link; without it a connected link with
// nothing to write does keep-alive only and would not read.
void note_link_events(broker_link &link, short revents) {
    link.revents = revents;
}

// Takes effect at the next connect, since only on_connect subscribes.
void watch_births(broker_link &link, const std::string &topic) {
    link.birth_topic = topic;
}

void close_link(broker_link &link) {
    if (link.phase == link_phase::connected) {
        // Set before the disconnect call, so that on_disconnect sees a wanted close whenever it
        // runs. service_link must still be called until link_closed. A link that is not connected
        // has nothing to finish and is closed at once.
        link.phase = link_phase::closing;
        if (mosquitto_disconnect(link.client) != MOSQ_ERR_SUCCESS) {
            link.phase = link_phase::closed;
        }
        return;
    }
    link.phase = link_phase::closed;
}

bool link_closed(const broker_link &link) {
    return link.phase == link_phase::closed;
}

void destroy_link(broker_link &link) {
    if (link.client != nullptr) {
        mosquitto_destroy(link.client);
        // Cleared so that a second call skips the library and link_socket reports no socket;
        // open_link relies on this for its own failures.
        link.client = nullptr;
    }
    link.phase = link_phase::closed;
}
