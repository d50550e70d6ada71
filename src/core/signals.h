// Stop signals: SIGTERM, SIGINT and SIGHUP ask zeltad to stop as a 0 written
// into running does. The handler only records the signal; the scan loop acts
// on it between readings, so a reset or a probe in progress always finishes.
//
// catch_stop_signals installs the handler for the three signals (interrupted
// system calls restart where the kernel allows it; every sleep of the daemon
// resumes after EINTR by itself). stop_signal returns the first stop signal
// received, 0 while there is none; stop_signal_count returns how many have
// arrived, counting up to 2: a second one asks to stop after the reading in
// progress. signal_name returns "SIGTERM", "SIGINT", "SIGHUP", or "signal"
// for any other number. Nothing here blocks, prints or allocates.
#pragma once

void catch_stop_signals();
int stop_signal();
int stop_signal_count();
const char *signal_name(int signal_number);
