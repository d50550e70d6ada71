/*
 * Keeps recent points of one target in a fixed ring and writes them out as JSON. start_history
 * must run first, since an empty ring is never due and takes no points. The caller asks
 * history_due, then adds a point and moves the due time on with note_history_step.
 */
#include "history.h"

void start_history(channel_history &history) {
    history.ring.assign(history_points, history_point{});
    history.next = 0;
    history.count = 0;
    history.due_ms = 0;
}

bool history_due(const channel_history &history, int64_t now_ms) {
    return !history.ring.empty() && now_ms >= history.due_ms;
}

void note_history_step(channel_history &history, int64_t now_ms) {
    // From the time it was due, so that the points keep their pace; after a
    // long stall, from now.
    const int64_t next = history.due_ms + history_step_ms;
    // Due at 5000 and called at 5300, the next is 6000; called at 9000, it is 10000, so missed
    // steps are not made up.
    history.due_ms = next > now_ms ? next : now_ms + history_step_ms;
}

void add_history_point(channel_history &history, int64_t time_ms,
                       const int32_t (&mv)[ZELTA_CHANNELS]) {
    if (history.ring.empty()) {
        return;
    }
    history_point &p = history.ring[history.next];
    p.time_ms = time_ms;
    for (int c = 0; c < ZELTA_CHANNELS; ++c) {
        p.mv[c] = mv[c];
    }
    history.next = (history.next + 1) % history.ring.size();
    if (history.count < history.ring.size()) {
        history.count += 1;
    }
}

void append_history_json(std::string &out, const channel_history &history) {
    const size_t size = history.ring.size();
    // The oldest point. With size 900, next 5 and count 5 this is 0; with count 900 it is 5.
    // Adding size first keeps the unsigned subtraction from wrapping.
    const size_t first = size == 0 ? 0 : (history.next + size - history.count) % size;
    auto point = [&](size_t i) -> const history_point & { return history.ring[(first + i) % size]; };
    out += "{\"time_ms\":[";
    for (size_t i = 0; i < history.count; ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(point(i).time_ms);
    }
    out += "],\"mv\":[";
    for (int c = 0; c < ZELTA_CHANNELS; ++c) {
        out += c == 0 ? "[" : ",[";
        for (size_t i = 0; i < history.count; ++i) {
            const int32_t mv = point(i).mv[c];
            out += i == 0 ? "" : ",";
            out += mv == history_gap ? "null" : std::to_string(mv);
        }
        out += "]";
    }
    out += "]}";
}
