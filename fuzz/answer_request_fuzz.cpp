// The query handler on any request text and any channel table: the reply is
// always terminated, shorter than its area, printable text ending in a line
// feed, and the handler changes nothing it reads.
#include <cstring>

#include "core/globals.h"
#include "fuzz_input.h"
#include "server/server.h"

namespace {

constexpr char units_choices[] = {0, 'a', 'm', 'x'};
constexpr uint8_t small_area_flag = 0x80; // reply into an area shorter than the daemon's

void set_table(fuzz_input &in) {
    units = units_choices[in.byte() % sizeof units_choices];
    max_value = (1 << (8 + in.byte() % 9)) - 1;
    const uint8_t mask = in.byte();
    no_of_active = 0;
    for (int channel = 0; channel < channel_count; ++channel) {
        if ((mask >> channel & 1) != 0) {
            active[no_of_active++] = channel;
        }
        values[channel] = in.int32();
    }
}

struct snapshot {
    char units;
    int max_value, no_of_active;
    int active[channel_count + 1], values[channel_count + 1];
};

snapshot take_snapshot() {
    snapshot s{units, max_value, no_of_active, {}, {}};
    std::memcpy(s.active, active, sizeof active);
    std::memcpy(s.values, values, sizeof values);
    return s;
}

bool same(const snapshot &a, const snapshot &b) {
    return a.units == b.units && a.max_value == b.max_value && a.no_of_active == b.no_of_active &&
           std::memcmp(a.active, b.active, sizeof a.active) == 0 &&
           std::memcmp(a.values, b.values, sizeof a.values) == 0;
}

int line_count(const char *text, int length) {
    int lines = 0;
    for (int i = 0; i < length; ++i) {
        lines += text[i] == '\n' ? 1 : 0;
    }
    return lines;
}

void check_reply(const char *request, const char *reply, int length, size_t reply_size) {
    require(length >= 0 && static_cast<size_t>(length) < reply_size, "length within the area");
    if (length == 0) {
        return;
    }
    require(reply[length] == 0 && std::strlen(reply) == static_cast<size_t>(length),
            "reply terminated right after its length");
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(reply[i]);
        require(c == '\n' || (c >= 0x20 && c < 0x7F), "only printable characters and line feeds");
    }
    require(reply[length - 1] == '\n', "reply ends in a line feed");
    if (std::strcmp(request, "current\n") == 0) {
        require(line_count(reply, length) == no_of_active, "one line per active channel");
    }
}

// Requests the daemon-sized area must always answer.
void check_answered(const char *request, int length) {
    const bool always = std::strcmp(request, "version\n") == 0 ||
                        std::strcmp(request, "params\n") == 0 ||
                        std::strcmp(request, "status\n") == 0 ||
                        (std::strcmp(request, "current\n") == 0 && no_of_active > 0);
    require(!always || length > 0, "version, params, status and current are always answered");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    const uint8_t area = in.byte();
    set_table(in);

    // As poll_socket takes a datagram: at most request_area_size bytes, then a zero.
    char request[request_area_size + 1];
    const size_t taken = in.size < request_area_size ? in.size : request_area_size;
    std::memcpy(request, in.data, taken);
    request[taken] = 0;

    const size_t reply_size =
        (area & small_area_flag) != 0 ? 1 + (area & ~small_area_flag) % reply_area_size : reply_area_size;
    // Exactly reply_size bytes on the heap, so the sanitizer sees any write past it.
    char *reply = new char[reply_size];
    const snapshot before = take_snapshot();
    const int length = answer_request(request, reply, reply_size, 0);
    require(same(before, take_snapshot()), "no process-wide variable changes");
    check_reply(request, reply, length, reply_size);
    if (reply_size == reply_area_size) {
        check_answered(request, length);
    }
    delete[] reply;
    return 0;
}
