// zeltad's UDP query protocol from the client side: one text datagram out,
// one back. zeltad answers only while it waits for the unit, normally within
// about 10 ms, later while it resets the unit; a request it does not answer
// (an unknown text, a position out of range) simply gets no reply.
//
// ask_daemon sends request to host:port and waits at most timeout_ms for the
// reply. A name that resolves to several addresses (localhost: ::1 and
// 127.0.0.1) is tried at each in the resolver's order: an address that
// refuses (nothing listens there) or cannot be reached passes the request on
// to the next at once, one that stays silent for its share of the time-out
// (what is left, divided among the addresses left) too. It returns true with the reply's bytes in reply; otherwise
// false with the reason in error (a host that does not resolve, nothing
// listening on the port, no reply in time). It never waits longer than the
// time-out, whatever signals arrive, and takes only a datagram that comes
// from the target's port, on a socket of its own, so a late reply to an
// earlier request is never taken for this one. The request is sent again
// every query_resend_ms within the time-out (a datagram dropped on a full
// queue is not the end of it; every request is a plain read, so whichever
// copy is answered answers it). A host name is resolved first (numeric
// addresses, IPv4 or IPv6, without any look-up).
//
// query_exchange is the same exchange in steps, for a caller that must not
// wait: start_query sends, poll_query looks for the reply without blocking
// (its descriptor can go into the caller's poll), end_query closes.
//
// parse_param_reply splits a channel description line
// (position,"name","unit",a,b,low,high) into its fields; false for any other
// text. Nothing here prints.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

constexpr int max_datagram_bytes = 65536; // any UDP reply fits
// Above the longest stretch in which zeltad answers nothing: a recovery's reset
// and version probe (measured 1.0 s; up to about 1.7 s).
constexpr int default_query_timeout_ms = 2000;
constexpr int query_resend_ms = 250;

struct query_target {
    const char *host;
    int port;
    int timeout_ms;
};

bool ask_daemon(const query_target &target, const std::string &request, std::string &reply,
                std::string &error);

// One address of a daemon, IPv4 or IPv6, with its port.
struct target_address {
    sockaddr_storage address{};
    socklen_t length = 0;
};
using target_addresses = std::vector<target_address>;

// Every address of the target, in the resolver's order; false with the
// reason when the host does not resolve.
bool resolve_target(const query_target &target, target_addresses &addresses, std::string &error);

enum class query_result { waiting, answered, failed };

struct query_exchange {
    int fd = -1;            // the socket of the address being asked
    target_addresses addresses;
    size_t at = 0;          // the address being asked (or that answered)
    int64_t deadline_ms = 0; // of this address, on the monotonic clock
    int64_t final_deadline_ms = 0;
    int64_t resend_ms = 0;  // when the request goes out again
    int timeout_ms = 0;
    std::string request;
    std::string what;       // "\"status\" from localhost:1050", for messages
    std::string passed;     // why the addresses before were passed over
};

// Sends request to the first of addresses (target's, resolved) and starts
// its time-out; false (with error) when it can be sent to none.
bool start_query(query_exchange &q, const query_target &target, const target_addresses &addresses,
                 const std::string &request, std::string &error);
// answered: reply holds the datagram; failed: error says why (refused, or
// the deadline passed, at every address); waiting: nothing yet (the request
// is sent again when its time has come; q.fd may be another socket than
// before the call). Never blocks. next_query_event_ms: when to poll again at
// the latest.
query_result poll_query(query_exchange &q, std::string &reply, std::string &error);
void end_query(query_exchange &q);
int64_t next_query_event_ms(const query_exchange &q);
// The address asked last: after an answer, the one that answered.
const target_address &asked_address(const query_exchange &q);

// True for an address of this host (loopback, or one of its interfaces'):
// only there does the pid in a status reply name a process of this host.
bool is_local_address(const target_address &address);
// True when every one of addresses is (and there is one).
bool is_local_address(const target_addresses &addresses);

int64_t monotonic_ms();
// "127.0.0.1:1050", "[::1]:1050"
std::string address_text(const target_address &address);

struct channel_description {
    int position;
    std::string name;
    std::string unit;
    std::string low;
    std::string high;
};

bool parse_param_reply(const std::string &reply, channel_description &out);
