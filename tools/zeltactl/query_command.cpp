// zeltactl query: one request, or the whole channel table with its values.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"

namespace {

bool ask(const query_target &target, const std::string &request, std::string &reply) {
    std::string error;
    if (!ask_daemon(target, request, reply, error)) {
        report(error);
        return false;
    }
    return true;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// Current values come as "%8.2f" millivolts, or as plain counts with -u a.
std::string with_unit(const std::string &value) {
    return trimmed(value) + (value.find('.') != std::string::npos ? " mV" : " counts");
}

std::string range_of(const channel_description &channel) {
    return channel.low + " .. " + channel.high + " " +
           (channel.unit.empty() ? "counts" : channel.unit);
}

bool read_channel_count(const std::string &reply, int &count) {
    char *end = nullptr;
    const long value = std::strtol(reply.c_str(), &end, 10);
    if (end == reply.c_str() || (*end != '\n' && *end != 0) || value < 0 ||
        value > ZELTA_CHANNELS) {
        std::fprintf(stderr, "zeltactl: unexpected reply to \"params\": %s\n", reply.c_str());
        return false;
    }
    count = static_cast<int>(value);
    return true;
}

void print_table(const query_target &target, const std::vector<std::string> &params,
                 const std::vector<std::string> &values) {
    std::printf("zeltad at %s:%d: %zu active channel%s\n\n", target.host, target.port,
                params.size(), params.size() == 1 ? "" : "s");
    std::printf("%-4s %-11s %-30s %s\n", "pos", "channel", "range", "current");
    for (size_t i = 0; i < params.size(); ++i) {
        const std::string value = i < values.size() ? with_unit(values[i]) : "-";
        channel_description channel;
        if (parse_param_reply(params[i], channel)) {
            std::printf("%-4d %-11s %-30s %s\n", channel.position, channel.name.c_str(),
                        range_of(channel).c_str(), value.c_str());
        } else {
            std::printf("%-4zu %-42s %s\n", i + 1, trimmed(split_lines(params[i]).front()).c_str(),
                        value.c_str());
        }
    }
}

int query_all(const query_target &target) {
    std::string reply;
    int count = 0;
    if (!ask(target, "params\n", reply) || !read_channel_count(reply, count)) {
        return status_failed;
    }
    std::vector<std::string> params;
    for (int position = 1; position <= count; ++position) {
        if (!ask(target, "param " + std::to_string(position) + "\n", reply)) {
            return status_failed;
        }
        params.push_back(reply);
    }
    if (!ask(target, "current\n", reply)) {
        return status_failed;
    }
    print_table(target, params, split_lines(reply));
    return status_ok;
}

} // namespace

int run_query(const command_line &options) {
    const std::string request = options.request;
    if (request == "all") {
        return query_all(options.target);
    }
    const std::string text =
        request == "param" ? "param " + std::to_string(options.position) + "\n" : request + "\n";
    std::string reply;
    if (!ask(options.target, text, reply)) {
        return status_failed;
    }
    std::fputs(reply.c_str(), stdout);
    if (!reply.empty() && reply.back() != '\n') {
        std::fputc('\n', stdout);
    }
    return status_ok;
}
