// The topics that zelta-mqtt publishes for one target, below
// <prefix>/<name>/:
//
//   scan             one JSON object per published scan (see payload.h)
//   channel/N        channel N's reading as JSON, retained (N 1..8; payload.h)
//   channel/N/value  the same reading's value as a plain number, retained
//   state            the target's state, retained: ok, silent, unplugged, down
//   availability     "online" while the bridge is connected, retained;
//                    "offline" when it stops, and as its will
//
// check_topic_part refuses what a broker would refuse or read as something
// else in a topic given on the command line: an empty text, the wildcards +
// and #, a NUL, text that is not UTF-8, and a first character $ (the
// broker's own topics, $SYS). It returns false with the reason in error.
// Nothing here prints or keeps state.
#pragma once

#include <string>

#include "zelta/shared_block.h"

constexpr const char online_payload[] = "online";
constexpr const char offline_payload[] = "offline";
constexpr size_t max_topic_bytes = 65535; // an MQTT string's length field

struct target_topics {
    std::string scan;
    std::string availability;
    std::string state;
    std::string channel[ZELTA_CHANNELS];       // channel/1 .. channel/8
    std::string channel_value[ZELTA_CHANNELS]; // channel/1/value .. channel/8/value
};

// what names the part in messages ("prefix", "target name").
bool check_topic_part(const std::string &part, const char *what, std::string &error);
target_topics make_topics(const std::string &prefix, const std::string &name);
// false with the reason when a topic is longer than MQTT allows.
bool topics_fit(const target_topics &topics, std::string &error);
// "zelta/<host>" with this host's name.
std::string default_prefix();
