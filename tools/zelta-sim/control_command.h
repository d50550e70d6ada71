// zelta-sim: the control commands, one text line each.
//
//   fault NAME [COUNT] [all|readings|versions]   start spoiling replies
//   healthy                                      clear the fault
//   channel N=SIGNAL                             give channel N (1 to 8) a new signal
//   delay N=MS|off                               channel N's replies start MS ms after
//                                                their request; off: the conversion time
//   conversion MS|off                            conversion time at every resolution;
//                                                off: the percentage of the nominal time
//   queue on|off                                 a busy unit queues requests (on) or
//                                                ignores them (off)
//   late-margin MS                               late replies start MS ms after the
//                                                daemon's time-out
//   adapter-latency MS                           the adapter's latency timer, 0 (no
//                                                adapter) to 255 ms
//   unplug                                       take the unit off the line
//   replug                                       put it back on a new pty
//   status                                       counters and state
//
// Every command is answered with one line: "ok" (status: "ok" followed by
// key=value fields) or "error <reason>". parse_control_line turns a line
// into a command; apply_to_unit carries out those that only touch the unit
// (all but adapter-latency, unplug, replug and status); format_status writes
// the status answer and format_adapter_fields the adapter's fields, which the
// simulator adds at its end.
#pragma once

#include <string>
#include <string_view>

#include "adapter.h"
#include "faults.h"
#include "signals.h"
#include "unit.h"

enum class control_verb {
    fault,
    healthy,
    channel,
    delay,
    conversion,
    queue,
    late_margin,
    adapter_latency,
    unplug,
    replug,
    status
};

struct control_command {
    control_verb verb = control_verb::status;
    fault_rule rule;         // fault
    int channel = 0;         // channel, delay: its index, N - 1
    signal_spec signal;      // channel
    int delay_ms = no_delay; // delay, conversion, late_margin, adapter_latency
    bool on = false;         // queue
};

bool parse_control_line(std::string_view line, control_command &out, std::string &error);
// Returns false for the verbs it does not handle.
bool apply_to_unit(sim_unit &unit, const control_command &command);
// "ok plugged=.. pty=.. rts=.. fault=.. remaining=.. scope=.. requests=.. ...
// queue=.. waiting=.. conversion_ms=.. delay_ms=.. late_margin_ms=..\n"
std::string format_status(const sim_unit &unit, bool plugged, const std::string &pty_path);
// " adapter_latency_ms=.. low_latency=.. tick_ms=.. held=.."
std::string format_adapter_fields(const sim_adapter &adapter);
