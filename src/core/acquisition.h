// Acquisition: the channel table, the scan loop and the recovery of a silent
// unit, over the process-wide state.
//
// build_channel_table resets all eight filters with factor, upper-cases the
// type letters and lists the active channels in active/no_of_active.
// start_scanning starts the health record, then sets scan_count to 0, then
// running to 1, in the block, and tells systemd that zeltad is ready.
//
// run_scans scans until a client has written 0 into running or a stop
// signal came (it then writes the 0 itself). With no active channel each
// scan is one 10 ms step that serves queries. It returns only then: after the
// scan in progress, or after the reading in progress on a second signal. On
// the way it keeps the health record, logs each change of the unit's state
// on standard error (never a single reading) and at last the stop, publishes
// no reading that get_reading withheld as another request's reply (such a
// reading neither fails nor continues a run of failures: the unit answers,
// late), and tells
// systemd of the state and the scan rate when they change, of the stop, and
// that its loop runs (the watchdog).
//
// log_line_setup logs each setting of the line that failed since it was
// opened and has not been logged yet, one line each.
// millivolts converts a count with max_value, truncating toward zero.
// reminder_ms_from reads the reminder interval that ZELTAD_REMINDER_S gives
// in whole seconds (1 to 600); default_reminder_ms for anything else.
// Nothing here allocates.
#pragma once

#include <cstdint>

constexpr int failures_before_recovery = 4; // failed readings in a row

void log_line_setup();
void build_channel_table(int factor);
void start_scanning();
void run_scans();
int millivolts(int count);
int64_t reminder_ms_from(const char *seconds);
