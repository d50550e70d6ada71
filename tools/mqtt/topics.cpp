/*
 * Checks the parts of topic names, joins them into a target's topics and supplies a prefix made
 * from the host name. Parts go through check_topic_part before make_topics, which checks nothing
 * itself; topics_fit follows, because parts that are short enough alone can be too long once
 * joined.
 */
#include "topics.h"

#include <climits>
#include <mosquitto.h>
#include <unistd.h>

bool check_topic_part(const std::string &part, const char *what, std::string &error) {
    const std::string quoted = std::string(what) + " \"" + part + "\"";
    // The empty case must come first, since front() below needs a character. A slash passes, so a
    // prefix may span several levels.
    if (part.empty()) {
        error = std::string(what) + " is empty";
        return false;
    }
    if (part.find('\0') != std::string::npos) {
        error = std::string(what) + " holds a NUL byte";
        return false;
    }
    if (part.find_first_of("+#") != std::string::npos) {
        error = quoted + " holds a wildcard (+ or #), which no published topic may hold";
        return false;
    }
    if (part.front() == '$') {
        error = quoted + " begins with $, which marks the broker's own topics";
        return false;
    }
    // The length is tested first, so the cast to int only sees a size within the limit.
    if (part.size() > max_topic_bytes ||
        mosquitto_validate_utf8(part.data(), static_cast<int>(part.size())) != MOSQ_ERR_SUCCESS) {
        error = quoted + " is not a topic: too long or not UTF-8";
        return false;
    }
    return true;
}

target_topics make_topics(const std::string &prefix, const std::string &name) {
    const std::string base = prefix + "/" + name + "/";
    target_topics t;
    t.scan = base + "scan";
    t.availability = base + "availability";
    t.state = base + "state";
    for (int i = 0; i < ZELTA_CHANNELS; ++i) {
        t.channel[i] = base + "channel/" + std::to_string(i + 1);
        t.channel_value[i] = t.channel[i] + "/value";
    }
    return t;
}

bool topics_fit(const target_topics &topics, std::string &error) {
    // availability and channel/N/value are the longest of them
    if (topics.availability.size() > max_topic_bytes ||
        topics.channel_value[0].size() > max_topic_bytes) {
        error = "the topics are longer than " + std::to_string(max_topic_bytes) + " bytes";
        return false;
    }
    return true;
}

std::string default_prefix() {
    // The zeroed array and the size less one keep a NUL at the end even if the name is cut short.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) {
        return "zelta/localhost";
    }
    return std::string("zelta/") + host;
}
