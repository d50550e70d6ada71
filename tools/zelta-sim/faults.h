// zelta-sim: faults that spoil the unit's replies.
//
// A fault rule names one fault, how many more requests it spoils (or all of
// them until it is cleared) and which requests it applies to. Its text form,
// used by --fault and by the control command "fault", is
//
//   NAME [COUNT] [all|readings|versions]
//
// NAME is silent, garbage, short, surplus, late or wrong-version; COUNT is a
// whole number from 1 (no COUNT: until "healthy"); the scope defaults to all.
// wrong-version spoils version probes only, whatever the scope. Every request
// a rule spoils uses up one of its COUNT; when none are left the unit is
// healthy again.
#pragma once

#include <string>
#include <string_view>

#include "protocol.h"

enum class fault_kind { none, silent, garbage, short_reply, surplus, late, wrong_version };
enum class fault_scope { all, readings, versions };

constexpr int fault_forever = -1;            // remaining count of a rule that lasts until cleared
constexpr unsigned char garbage_byte = '?';  // takes the place of the first reply byte
constexpr unsigned char surplus_byte = 0x00; // appended to a reply
constexpr int wrong_version = 11;            // second byte of a wrong version reply

struct fault_rule {
    fault_kind kind = fault_kind::none;
    int remaining = fault_forever;
    fault_scope scope = fault_scope::all;
};

const char *fault_name(fault_kind kind); // "healthy" for none
const char *scope_name(fault_scope scope);

bool parse_fault(std::string_view text, fault_rule &out, std::string &error);

// Whether the rule spoils a request of this kind now.
bool fault_applies(const fault_rule &rule, request_kind kind);
// Counts one spoiled request against the rule.
void use_fault(fault_rule &rule);
// The reply as the fault makes it; late leaves the bytes as they are (it
// changes only when they are sent).
reply spoil_reply(fault_kind kind, reply good);
