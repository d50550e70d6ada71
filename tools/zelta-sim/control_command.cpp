/*
 * Turns one line of text into a control_command and carries it out on the simulated unit. The line
 * is trimmed and split at its first blank; the first word is looked up in a table, and the rest
 * goes to the parser that fits the verb. The caller then passes the command to apply_to_unit,
 * whose false result means that the caller has to act on the verb itself. The two format functions
 * go the other way and write state as text for the status answer.
 */
#include "control_command.h"

#include <cstdio>

#include "text.h"
#include "timing_text.h"

namespace {

struct verb_entry {
    const char *name;
    control_verb verb;
    bool takes_arguments;
};

// A new verb needs a row here and a name in the unknown-command message. If it takes arguments it
// also needs its own case in parse_arguments, or they would be read as a channel signal.
constexpr verb_entry verbs[] = {
    {"fault", control_verb::fault, true},
    {"healthy", control_verb::healthy, false},
    {"channel", control_verb::channel, true},
    {"delay", control_verb::delay, true},
    {"conversion", control_verb::conversion, true},
    {"queue", control_verb::queue, true},
    {"late-margin", control_verb::late_margin, true},
    {"adapter-latency", control_verb::adapter_latency, true},
    {"unplug", control_verb::unplug, false},
    {"replug", control_verb::replug, false},
    {"status", control_verb::status, false},
};

std::string_view trimmed(std::string_view text) {
    // The carriage return is included so that lines ending in CR LF work too; blanks inside the
    // text stay.
    constexpr std::string_view blanks = " \t\r";
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

bool parse_arguments(control_command &out, std::string_view arguments, std::string &error) {
    switch (out.verb) {
    case control_verb::fault:
        return parse_fault(arguments, out.rule, error);
    case control_verb::delay:
        return parse_channel_delay(arguments, off_allowed::yes, out.channel, out.delay_ms, error);
    case control_verb::conversion:
        return parse_delay_ms(arguments, off_allowed::yes, out.delay_ms, error);
    case control_verb::queue:
        return parse_switch(arguments, out.on, error);
    case control_verb::late_margin:
        return parse_late_margin(arguments, out.delay_ms, error);
    case control_verb::adapter_latency:
        return parse_adapter_latency(arguments, out.delay_ms, error);
    // Of the verbs marked as taking arguments, channel is the one left for this branch.
    default:
        return parse_channel_signal(arguments, out.channel, out.signal, error);
    }
}

} // namespace

bool parse_control_line(std::string_view line, control_command &out, std::string &error) {
    line = trimmed(line);
    // "fault  silent 4" splits into "fault" and "silent 4". Without a blank, space is npos and
    // substr(0, npos) yields the whole line as the name.
    const auto space = line.find_first_of(" \t");
    const auto name = line.substr(0, space);
    const auto arguments =
        space == std::string_view::npos ? std::string_view{} : trimmed(line.substr(space));
    for (const auto &entry : verbs) {
        if (name != entry.name) {
            continue;
        }
        // Equality catches both mistakes: a verb that needs arguments and has none (true, true),
        // and one that takes none but got some (false, false).
        if (entry.takes_arguments == arguments.empty()) {
            error = entry.takes_arguments ? std::string(entry.name) + " needs arguments"
                                          : std::string(entry.name) + " takes no arguments";
            return false;
        }
        // Parsing fills a fresh command, so a failure leaves out untouched and fields the verb
        // does not use keep their defaults.
        control_command command;
        command.verb = entry.verb;
        if (entry.takes_arguments && !parse_arguments(command, arguments, error)) {
            return false;
        }
        out = std::move(command);
        return true;
    }
    error = name.empty() ? "empty command"
                         : "unknown command '" + std::string(name) +
                               "' (fault, healthy, channel, delay, conversion, queue, late-margin, "
                               "adapter-latency, unplug, replug, status)";
    return false;
}

bool apply_to_unit(sim_unit &unit, const control_command &command) {
    switch (command.verb) {
    case control_verb::fault:
        // The whole rule is replaced, so the count and scope of an earlier fault do not carry
        // over.
        unit.rule = command.rule;
        return true;
    case control_verb::healthy:
        unit.rule = fault_rule{};
        return true;
    case control_verb::channel:
        set_channel_signal(unit, command.channel, command.signal);
        return true;
    case control_verb::delay:
        // The index counts from 0: "delay 3=75" sets element 2. It must lie within the channel
        // array, as no check is made here.
        unit.timing.delay_ms[static_cast<std::size_t>(command.channel)] = command.delay_ms;
        return true;
    case control_verb::conversion:
        unit.timing.conversion_ms = command.delay_ms;
        return true;
    case control_verb::queue:
        unit.timing.queue = command.on;
        return true;
    case control_verb::late_margin:
        unit.timing.late_margin_ms = command.delay_ms;
        return true;
    default:
        return false;
    }
}

std::string format_status(const sim_unit &unit, bool plugged, const std::string &pty_path) {
    // The dash stays both for a healthy unit and for a fault that lasts until cleared, as neither
    // has a count to show.
    char remaining[24] = "-";
    if (unit.rule.kind != fault_kind::none && unit.rule.remaining != fault_forever) {
        std::snprintf(remaining, sizeof remaining, "%d", unit.rule.remaining);
    }
    const unit_counters &c = unit.counters;
    char text[512];
    // The strings made by format_delay and format_delays live until the end of this full
    // expression, so their c_str pointers hold during the call.
    std::snprintf(text, sizeof text,
                  "ok plugged=%d pty=%s rts=%d fault=%s remaining=%s scope=%s requests=%lld "
                  "versions=%lld readings=%lld unknown=%lld ignored=%lld replies=%lld "
                  "faults=%lld queued=%lld queue=%d waiting=%zu conversion_ms=%s delay_ms=%s "
                  "late_margin_ms=%d\n",
                  plugged ? 1 : 0, plugged ? pty_path.c_str() : "-", unit.rts_active ? 1 : 0,
                  fault_name(unit.rule.kind), remaining, scope_name(unit.rule.scope), c.requests,
                  c.versions, c.readings, c.unknown, c.ignored, c.replies, c.faults, c.queued,
                  unit.timing.queue ? 1 : 0, unit.waiting_count,
                  format_delay(unit.timing.conversion_ms).c_str(),
                  format_delays(unit.timing.delay_ms).c_str(), unit.timing.late_margin_ms);
    return text;
}

std::string format_adapter_fields(const sim_adapter &adapter) {
    char text[128];
    // The text starts with a blank and has no newline, so it can go in before the newline that
    // ends format_status's line.
    std::snprintf(text, sizeof text, " adapter_latency_ms=%d low_latency=%d tick_ms=%d held=%zu",
                  adapter.latency_ms, adapter.low_latency ? 1 : 0, adapter_tick_ms(adapter),
                  adapter.held_count);
    return text;
}
