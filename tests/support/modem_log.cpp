/*
 * Splits one mixed log into two lists by the name of the request: each reader takes the lines the
 * other one skips. Both read the whole file on each call, and a file that cannot be opened gives
 * an empty list.
 */
#include "support/modem_log.h"

#include <sstream>

#include "support/process.h"

namespace {

bool is_serial_request(const std::string &request) {
    return request == "TIOCGSERIAL" || request == "TIOCSSERIAL";
}

} // namespace

std::vector<modem_event> modem_events(const std::string &path) {
    std::vector<modem_event> events;
    std::istringstream text(read_file(path));
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        modem_event e;
        std::string dtr, rts;
        fields >> e.t >> e.pid >> e.request >> e.lines >> dtr >> rts;
        if (is_serial_request(e.request)) {
            continue;
        }
        // The state is the last character of its field, so a field ending in 1 gives 1; a missing
        // field gives -1.
        e.dtr = dtr.empty() ? -1 : dtr.back() - '0';
        e.rts = rts.empty() ? -1 : rts.back() - '0';
        events.push_back(e);
    }
    return events;
}

std::vector<serial_event> serial_events(const std::string &path) {
    std::vector<serial_event> events;
    std::istringstream text(read_file(path));
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        serial_event e;
        std::string flag;
        fields >> e.t >> e.pid >> e.request >> e.result >> flag;
        if (!is_serial_request(e.request)) {
            continue;
        }
        const std::string prefix = "LOW_LATENCY=";
        // Exactly one character must follow the prefix: "LOW_LATENCY=1" is 12 + 1 long. Otherwise
        // low_latency stays -1.
        if (flag.rfind(prefix, 0) == 0 && flag.size() == prefix.size() + 1) {
            e.low_latency = flag.back() - '0';
        }
        events.push_back(e);
    }
    return events;
}
