// zeltactl's side of zeltad's UDP query protocol: one text datagram out, one
// back. zeltad answers only while it waits for the unit, so a reply normally
// comes within about 10 ms but may take longer while the unit is reset; a
// request it does not answer (an unknown text, a position out of range) simply
// gets no reply.
//
// ask_daemon sends request to host:port (IPv4) and waits up to timeout_ms for
// one datagram, stored in reply with its terminator. It returns true on a
// reply; otherwise it prints the reason on stderr and returns false.
//
// parse_param_reply splits a channel description line
// (position,"name","unit",a,b,low,high) into its fields; it returns false for
// any other text.
#pragma once

#include <string>

constexpr int max_reply_size = 512; // zeltad's replies fit in 200 bytes

struct query_target {
    const char *host;
    int port;
    int timeout_ms;
};

bool ask_daemon(const query_target &target, const std::string &request, std::string &reply);

struct channel_description {
    int position;
    std::string name;
    std::string unit;
    std::string low;
    std::string high;
};

bool parse_param_reply(const std::string &reply, channel_description &out);
