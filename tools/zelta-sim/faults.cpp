/*
 * Decides which requests a fault spoils and changes the reply bytes to match. parse_fault builds a
 * rule from text; for each request, fault_applies tells whether the rule covers it, spoil_reply
 * makes the altered reply, and use_fault counts it off. fault_applies only reads the rule, so it
 * has to be asked before use_fault, which may reset the rule to healthy.
 */
#include "faults.h"

#include <climits>

#include "text.h"

namespace {

struct fault_entry {
    fault_kind kind;
    const char *name;
};

constexpr fault_entry fault_names[] = {
    {fault_kind::none, "healthy"},
    {fault_kind::silent, "silent"},
    {fault_kind::garbage, "garbage"},
    {fault_kind::short_reply, "short"},
    {fault_kind::surplus, "surplus"},
    {fault_kind::late, "late"},
    {fault_kind::wrong_version, "wrong-version"},
};

bool parse_scope(std::string_view word, fault_scope &out) {
    for (const auto scope : {fault_scope::all, fault_scope::readings, fault_scope::versions}) {
        if (word == scope_name(scope)) {
            out = scope;
            return true;
        }
    }
    return false;
}

bool parse_fault_kind(std::string_view word, fault_kind &out) {
    for (const auto &entry : fault_names) {
        // The none entry is there for fault_name; skipping it keeps "healthy" from being accepted
        // as the name of a fault.
        if (entry.kind != fault_kind::none && word == entry.name) {
            out = entry.kind;
            return true;
        }
    }
    return false;
}

bool scope_covers(fault_scope scope, request_kind kind) {
    switch (scope) {
    case fault_scope::readings:
        return kind == request_kind::reading;
    case fault_scope::versions:
        return kind == request_kind::version;
    default:
        // Scope all still leaves out unknown bytes, which have no reply to spoil and so use up no
        // count.
        return kind != request_kind::unknown;
    }
}

} // namespace

const char *fault_name(fault_kind kind) {
    for (const auto &entry : fault_names) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    return "healthy";
}

const char *scope_name(fault_scope scope) {
    switch (scope) {
    case fault_scope::readings:
        return "readings";
    case fault_scope::versions:
        return "versions";
    default:
        return "all";
    }
}

bool parse_fault(std::string_view text, fault_rule &out, std::string &error) {
    const auto words = split_words(text);
    fault_rule rule;
    if (words.empty() || !parse_fault_kind(words[0], rule.kind)) {
        error = "unknown fault (silent, garbage, short, surplus, late, wrong-version)";
        return false;
    }
    std::size_t next = 1;
    long long count = 0;
    // Both words after the name are optional, so each is consumed only if it parses. "silent 4
    // readings" takes 4, then readings; "silent readings" keeps fault_forever. In "silent 0" the 0
    // is neither a count from 1 nor a scope, so it is reported as unexpected.
    if (next < words.size() && parse_integer(words[next], 1, INT_MAX, count)) {
        rule.remaining = static_cast<int>(count);
        ++next;
    }
    if (next < words.size() && parse_scope(words[next], rule.scope)) {
        ++next;
    }
    if (next < words.size()) {
        error = "unexpected '" + std::string(words[next]) +
                "' (expected NAME [COUNT] [all|readings|versions])";
        return false;
    }
    out = rule;
    return true;
}

bool fault_applies(const fault_rule &rule, request_kind kind) {
    if (rule.kind == fault_kind::none || rule.remaining == 0) {
        return false;
    }
    // This comes before the scope test, so wrong-version with scope readings never applies.
    if (rule.kind == fault_kind::wrong_version && kind != request_kind::version) {
        return false;
    }
    return scope_covers(rule.scope, kind);
}

void use_fault(fault_rule &rule) {
    // fault_forever is -1; counted down like a number, it would clear the rule at its first use.
    if (rule.remaining == fault_forever) {
        return;
    }
    --rule.remaining;
    if (rule.remaining <= 0) {
        // A count of 2 goes to 1, then 0, and the whole rule falls back to its defaults, scope
        // included.
        rule = fault_rule{};
    }
}

reply spoil_reply(fault_kind kind, reply good) {
    reply out = good;
    switch (kind) {
    case fault_kind::silent:
        out.length = 0;
        break;
    case fault_kind::garbage:
        out.bytes[0] = garbage_byte;
        break;
    case fault_kind::short_reply:
        // A 3-byte reading becomes 2 bytes, a 2-byte version reply 1.
        out.length = good.length - 1;
        break;
    case fault_kind::surplus:
        // A reply that already fills the array stays as it is, as there is no room for another
        // byte.
        if (good.length < max_reply_length) {
            out.bytes[static_cast<std::size_t>(good.length)] = surplus_byte;
            out.length = good.length + 1;
        }
        break;
    case fault_kind::wrong_version:
        // Byte 1 of a reading is its magnitude's high byte, so this case relies on fault_applies
        // having let through version probes alone.
        out.bytes[1] = wrong_version;
        break;
    default:
        break;
    }
    return out;
}
