// How the tools end: on SIGTERM, SIGINT or SIGHUP, each after its own
// orderly stop.
//
// catch_stop_signals blocks the three signals and opens a signalfd (non-
// blocking, close-on-exec) that turns readable when one arrives; a tool adds
// stop_signal_fd() to the descriptors it waits on, so that a signal that
// comes just before the wait still ends it at once (a flag set by a handler
// would be seen only after the wait's time-out). It also ignores SIGPIPE: a
// peer that goes away is seen in the write's result. It returns false when
// the descriptor cannot be opened, and then restores the signal mask.
// Call it once, after any fork: a child keeps the blocked mask, not the
// descriptor's signals.
//
// stop_signal reads what has arrived and returns the number of the first
// stop signal (SIGTERM), 0 while none has; once one has come it keeps
// returning it. Reading empties the descriptor, so a wait on it does not
// turn into a busy loop after the stop. stop_signal_name gives "SIGTERM".
// Nothing here prints or allocates; the state is the descriptor and the
// signal that came.
#pragma once

bool catch_stop_signals();
int stop_signal_fd(); // -1 before catch_stop_signals
int stop_signal();
const char *stop_signal_name(int signal_number);
