// Test support: the modem-line layer's log, one event a line.
#pragma once

#include <string>
#include <vector>

// A modem-line request as the modem-line layer logged it.
struct modem_event {
    double t = 0;
    int pid = 0;
    std::string request; // TIOCMBIS | TIOCMBIC | TIOCMSET | TIOCMGET | CLOSE
    std::string lines;   // DTR | RTS | DTR|RTS | -
    int dtr = -1, rts = -1; // the lines' state afterwards
};

// A serial-settings request (TIOCGSERIAL, TIOCSSERIAL) as the layer logged it.
struct serial_event {
    double t = 0;
    int pid = 0;
    std::string request;      // TIOCGSERIAL | TIOCSSERIAL
    std::string result;       // - for success, else the errno's name (EPERM)
    int low_latency = -1;     // the flag afterwards
};

// The modem-line events alone, in log order.
std::vector<modem_event> modem_events(const std::string &path);
// The serial-settings events alone, in log order.
std::vector<serial_event> serial_events(const std::string &path);
