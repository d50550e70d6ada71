// The soak's judge of recoveries, on hand-made request logs: it must pass the
// logs a correct daemon leaves and catch a recovery too early, too late, or of
// the wrong shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soak/log_replay.h"

namespace {

constexpr replay_timing timing{60, 50, 50, 20};

// One log written as letters, 0.1 s apart: R answered reading, S silent
// reading, U surplus reading, L late reading, Q answered reading that was
// queued, V answered probe, X silent probe, W wrong-version probe; | unplugs
// the line, ^ replugs it. T is an answered reading whose next request comes
// just after its time-out (61 ms later), as after a reply that came too late.
struct log_case {
    const char *label;
    const char *log;
    bool consistent;
    int recoveries;
    std::vector<margin_change> margins = {};
};

void PrintTo(const log_case &c, std::ostream *out) {
    *out << c.label << " " << c.log;
}

struct built_log {
    std::vector<sim_request> requests;
    std::vector<line_event> events;
};

built_log build(const std::string &letters) {
    built_log built;
    double t = 100;
    double gap = 0.1;
    for (const char letter : letters) {
        t += gap;
        gap = letter == 'T' ? 0.061 : 0.1;
        if (letter == '|' || letter == '^') {
            built.events.push_back({t, letter == '^'});
            continue;
        }
        sim_request r;
        r.t = t;
        const bool reading =
            letter == 'R' || letter == 'S' || letter == 'U' || letter == 'L' || letter == 'Q' ||
            letter == 'T';
        r.queued = letter == 'Q';
        r.meaning = reading ? "read" : "version";
        r.byte = reading ? 0x17 : 0x01;
        switch (letter) {
        case 'S':
        case 'X':
            r.action = "silent";
            break;
        case 'U':
            r.action = "surplus";
            break;
        case 'L':
            r.action = "late";
            break;
        case 'W':
            r.action = "wrong-version";
            break;
        default:
            r.action = "answered";
        }
        built.requests.push_back(r);
    }
    return built;
}

class replay_test : public testing::TestWithParam<log_case> {};

TEST_P(replay_test, judges_the_log) {
    const log_case &c = GetParam();
    const built_log built = build(c.log);
    const replay_result result = replay_log(built.requests, built.events, timing, c.margins);
    std::string errors;
    for (const auto &e : result.errors) {
        errors += e + "\n";
    }
    EXPECT_EQ(result.errors.empty(), c.consistent) << errors;
    if (c.consistent) {
        EXPECT_EQ(result.recoveries, c.recoveries);
    }
}

INSTANTIATE_TEST_SUITE_P(
    logs, replay_test,
    testing::ValuesIn(std::vector<log_case>{
        {"healthy", "VRRRRRRRR", true, 0},
        {"four_silent_then_probe", "VRSSSSVRR", true, 1},
        {"failures_span_a_good_reading", "VSSSRSSSSVR", true, 1},
        {"probe_after_three_failures", "VRSSSVRR", false, 0},
        {"no_probe_after_four_failures", "VRSSSSRR", false, 0},
        {"no_probe_at_the_end", "VRSSSS", false, 0},
        {"eight_failures_two_recoveries", "VSSSSVSSSSVR", true, 2},
        {"first_probe_fails_retry_answers", "VSSSSXVR", true, 1},
        {"both_fail_then_reset_and_probe", "VSSSSXXVR", true, 1},
        {"four_failed_probes", "VSSSSXWXXR", true, 1},
        {"five_probes_is_no_recovery", "VSSSSXXXXVR", false, 0},
        {"retry_after_a_good_probe", "VSSSSVVR", false, 0},
        {"a_surplus_reading_may_count_either_way", "VSSSUVRSSSURR", true, 1},
        {"a_late_reply_may_reach_the_next_reading", "VSSLRRSR", true, 0},
        {"a_queued_reading_may_fail", "VSSSQVRR", true, 1},
        {"a_queued_reading_may_be_good", "VSSSQRR", true, 0},
        {"a_queued_reply_may_reach_the_next_reading", "VSSQRSSSVRR", true, 1},
        {"but_not_one_long_after", "VSSQRRRSSVRR", false, 0},
        // An answer the daemon may have got only after its time-out.
        {"an_answer_waited_out_may_have_failed", "VRSSSTVRR", true, 1},
        {"and_may_have_been_good", "VRSSSTRR", true, 0},
        {"not_one_answered_in_time", "VRSSSRVRR", false, 0},
        // The late reply of the fourth failure may be taken by the next reading,
        // so the recovery may come four silent readings later; not when a
        // longer margin, set before the late request, lets it come later.
        {"a_late_reply_may_put_off_the_recovery", "VSSLSSSSSVR", true, 1},
        {"not_when_it_comes_later", "VSSLSSSSSVR", false, 0, {{100.35, 250}}},
        {"a_margin_set_after_the_request_leaves_it", "VSSLSSSSSVR", true, 1, {{100.45, 250}}},
        {"probes_without_readings", "VRRVRR", false, 0},
        {"reopened_after_replug", "VRR|^VRR", true, 1},
        {"reopen_retries_once", "VRR|^XVRR", true, 1},
        {"reopen_does_not_reset", "VRR|^XXVRR", false, 0},
        {"reading_before_the_reopening", "VRR|^RVRR", false, 0},
        {"recovery_cut_off_by_unplug", "VSSSSX|^VR", true, 2},
    }),
    [](const testing::TestParamInfo<log_case> &param_info) {
        return std::string(param_info.param.label);
    });

} // namespace
