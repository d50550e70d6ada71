// zelta-sim: following the modem-line log of the preloadable test layer.
//
// The daemon, run with the modem-line layer, appends one line per modem-line
// request to a log file:
//   <seconds>.<nanoseconds> <pid> <request> <lines> DTR=<0|1> RTS=<0|1>
// and "<seconds>.<nanoseconds> <pid> CLOSE" when it closes the port. The unit
// is held in reset while RTS is inactive. A closed port drives no line, so
// CLOSE counts as RTS inactive until the next request says otherwise.
// Requests of the port's serial settings add lines
//   <seconds>.<nanoseconds> <pid> TIOCGSERIAL|TIOCSSERIAL <result> LOW_LATENCY=<0|1>
// with the low-latency flag as it is afterwards; the flag belongs to the
// port, so it outlives CLOSE.
//
// follow_modem_log reads what was appended since its last call (the file may
// not exist yet; a file that shrank is read again from its start) and keeps
// the RTS state of the last complete line. Lines it does not understand
// change nothing.
#pragma once

#include <string>
#include <string_view>

struct modem_follower {
    std::string path;
    long long offset = 0;   // bytes of the file already read
    std::string partial;    // an incomplete last line, kept for the next read
    bool rts_active = true; // until the log says otherwise
    bool low_latency = false;
};

// The RTS state after one log line, given the state before it.
bool rts_after_line(std::string_view line, bool rts_active);
// The low-latency flag after one log line, given the flag before it.
bool low_latency_after_line(std::string_view line, bool low_latency);
// Returns true when the RTS state changed; low_latency follows too.
bool follow_modem_log(modem_follower &follower);
