#include "support/modem_log.h"

#include <sstream>

#include "support/process.h"

std::vector<modem_event> modem_events(const std::string &path) {
    std::vector<modem_event> events;
    std::istringstream text(read_file(path));
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        modem_event e;
        std::string dtr, rts;
        fields >> e.t >> e.pid >> e.request >> e.lines >> dtr >> rts;
        e.dtr = dtr.empty() ? -1 : dtr.back() - '0';
        e.rts = rts.empty() ? -1 : rts.back() - '0';
        events.push_back(e);
    }
    return events;
}
