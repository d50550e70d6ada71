// Fault rules and control commands: their grammar, what each fault does to a
// reply, and how a rule's count is used up.
#include <gtest/gtest.h>

#include "control_command.h"
#include "faults.h"

namespace {

TEST(fault_grammar, reads_name_count_and_scope) {
    struct good_case {
        const char *text;
        fault_kind kind;
        int remaining;
        fault_scope scope;
    };
    const good_case cases[] = {
        {"silent", fault_kind::silent, fault_forever, fault_scope::all},
        {"garbage 4", fault_kind::garbage, 4, fault_scope::all},
        {"short readings", fault_kind::short_reply, fault_forever, fault_scope::readings},
        {"  surplus\t2   versions ", fault_kind::surplus, 2, fault_scope::versions},
        {"late 1 all", fault_kind::late, 1, fault_scope::all},
        {"wrong-version", fault_kind::wrong_version, fault_forever, fault_scope::all},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        fault_rule rule;
        std::string error;
        ASSERT_TRUE(parse_fault(c.text, rule, error)) << error;
        EXPECT_EQ(rule.kind, c.kind);
        EXPECT_EQ(rule.remaining, c.remaining);
        EXPECT_EQ(rule.scope, c.scope);
    }
}

TEST(fault_grammar, refuses_unknown_words_and_bad_counts) {
    for (const char *text : {"", "healthy", "noisy", "silent 0", "silent -2", "silent many",
                             "silent readings 4", "silent 4 readings extra", "silent 2 3"}) {
        SCOPED_TRACE(text);
        fault_rule rule;
        std::string error;
        EXPECT_FALSE(parse_fault(text, rule, error));
        EXPECT_FALSE(error.empty());
    }
}

struct spoil_case {
    fault_kind kind;
    request_kind request;
    std::vector<unsigned char> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const spoil_case &c, std::ostream *out) {
    *out << fault_name(c.kind) << (c.request == request_kind::version ? " version" : " reading");
}

class spoil_test : public testing::TestWithParam<spoil_case> {};

TEST_P(spoil_test, reply_is_spoiled_as_named) {
    const auto &c = GetParam();
    const reply good = c.request == request_kind::version ? encode_version() : encode_reading(1000);
    const reply out = spoil_reply(c.kind, good);
    const std::vector<unsigned char> bytes(out.bytes.begin(), out.bytes.begin() + out.length);
    EXPECT_EQ(bytes, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    faults, spoil_test,
    testing::Values(spoil_case{fault_kind::none, request_kind::reading, {'+', 0x03, 0xE8}},
                    spoil_case{fault_kind::silent, request_kind::reading, {}},
                    spoil_case{fault_kind::silent, request_kind::version, {}},
                    spoil_case{fault_kind::garbage, request_kind::reading, {'?', 0x03, 0xE8}},
                    spoil_case{fault_kind::garbage, request_kind::version, {'?', 10}},
                    spoil_case{fault_kind::short_reply, request_kind::reading, {'+', 0x03}},
                    spoil_case{fault_kind::short_reply, request_kind::version, {16}},
                    spoil_case{fault_kind::surplus, request_kind::reading, {'+', 0x03, 0xE8, 0}},
                    spoil_case{fault_kind::surplus, request_kind::version, {16, 10, 0}},
                    spoil_case{fault_kind::late, request_kind::reading, {'+', 0x03, 0xE8}},
                    spoil_case{fault_kind::wrong_version, request_kind::version, {16, 11}}));

TEST(fault_rule, scope_decides_which_requests_it_spoils) {
    struct scope_case {
        const char *text;
        bool spoils_reading;
        bool spoils_version;
    };
    const scope_case cases[] = {
        {"silent", true, true},
        {"silent readings", true, false},
        {"silent versions", false, true},
        {"wrong-version", false, true},
        {"wrong-version readings", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        fault_rule rule;
        std::string error;
        ASSERT_TRUE(parse_fault(c.text, rule, error));
        EXPECT_EQ(fault_applies(rule, request_kind::reading), c.spoils_reading);
        EXPECT_EQ(fault_applies(rule, request_kind::version), c.spoils_version);
        EXPECT_FALSE(fault_applies(rule, request_kind::unknown));
    }
}

TEST(fault_rule, count_runs_out_and_leaves_the_unit_healthy) {
    fault_rule rule{fault_kind::garbage, 2, fault_scope::all};
    use_fault(rule);
    EXPECT_EQ(rule.remaining, 1);
    EXPECT_TRUE(fault_applies(rule, request_kind::reading));
    use_fault(rule);
    EXPECT_EQ(rule.kind, fault_kind::none);
    EXPECT_FALSE(fault_applies(rule, request_kind::reading));

    fault_rule forever{fault_kind::silent, fault_forever, fault_scope::all};
    for (int i = 0; i < 1000; ++i) {
        use_fault(forever);
    }
    EXPECT_TRUE(fault_applies(forever, request_kind::version));
}

TEST(control_grammar, accepts_each_command) {
    struct good_case {
        const char *line;
        control_verb verb;
    };
    const good_case cases[] = {
        {"fault silent 4", control_verb::fault},
        {"fault late readings\r", control_verb::fault},
        {"healthy", control_verb::healthy},
        {"  status  ", control_verb::status},
        {"unplug", control_verb::unplug},
        {"replug", control_verb::replug},
        {"channel 3=const:-5", control_verb::channel},
        {"delay 1=75", control_verb::delay},
        {"delay 8=off", control_verb::delay},
        {"conversion 0", control_verb::conversion},
        {"conversion off", control_verb::conversion},
        {"queue on", control_verb::queue},
        {"late-margin 5", control_verb::late_margin},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        control_command command;
        std::string error;
        ASSERT_TRUE(parse_control_line(c.line, command, error)) << error;
        EXPECT_EQ(command.verb, c.verb);
    }
}

TEST(control_grammar, refuses_with_a_reason) {
    for (const char *line : {"",
                             "   ",
                             "reboot",
                             "fault",
                             "fault bogus",
                             "healthy now",
                             "status please",
                             "channel",
                             "channel 9=const:1",
                             "channel 0=const:1",
                             "channel 1=bad",
                             "unplug 2",
                             "FAULT silent",
                             "delay",
                             "delay 75",
                             "delay 0=75",
                             "delay 9=75",
                             "delay 1=-1",
                             "delay 1=60001",
                             "delay 1=fast",
                             "conversion",
                             "conversion -1",
                             "conversion 2.5",
                             "queue",
                             "queue yes",
                             "queue on off",
                             "late-margin",
                             "late-margin 0",
                             "late-margin off"}) {
        SCOPED_TRACE(line);
        control_command command;
        std::string error;
        EXPECT_FALSE(parse_control_line(line, command, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(control_commands, change_the_unit_and_show_in_status) {
    sim_unit unit = make_unit(default_signals(), 1, 0);
    control_command command;
    std::string error;
    ASSERT_TRUE(parse_control_line("fault short 3 versions", command, error));
    ASSERT_TRUE(apply_to_unit(unit, command));
    EXPECT_EQ(
        format_status(unit, true, "/dev/pts/9"),
        "ok plugged=1 pty=/dev/pts/9 rts=1 fault=short remaining=3 scope=versions "
        "requests=0 versions=0 readings=0 unknown=0 ignored=0 replies=0 faults=0 "
        "queued=0 queue=0 waiting=0 conversion_ms=- delay_ms=-,-,-,-,-,-,-,- late_margin_ms=50\n");

    ASSERT_TRUE(parse_control_line("healthy", command, error));
    ASSERT_TRUE(apply_to_unit(unit, command));
    EXPECT_EQ(unit.rule.kind, fault_kind::none);
    EXPECT_NE(format_status(unit, false, "/dev/pts/9")
                  .find("plugged=0 pty=- rts=1 fault=healthy "
                        "remaining=- scope=all"),
              std::string::npos);

    ASSERT_TRUE(parse_control_line("channel 5=list:9,8", command, error));
    ASSERT_TRUE(apply_to_unit(unit, command));
    EXPECT_EQ(unit.signals[4].values, (std::vector<long long>{9, 8})); // channel 5

    for (const char *line : {"delay 1=75", "delay 2=30", "delay 8=0", "delay 8=off",
                             "conversion 12", "queue on", "late-margin 7"}) {
        ASSERT_TRUE(parse_control_line(line, command, error)) << line;
        ASSERT_TRUE(apply_to_unit(unit, command)) << line;
    }
    EXPECT_EQ(unit.timing.delay_ms[0], 75);
    EXPECT_EQ(unit.timing.delay_ms[7], no_delay);
    EXPECT_EQ(unit.timing.conversion_ms, 12);
    EXPECT_TRUE(unit.timing.queue);
    EXPECT_NE(format_status(unit, true, "/dev/pts/9")
                  .find(" queue=1 waiting=0 conversion_ms=12 delay_ms=75,30,-,-,-,-,-,- "
                        "late_margin_ms=7\n"),
              std::string::npos);
    for (const char *line : {"conversion off", "queue off"}) {
        ASSERT_TRUE(parse_control_line(line, command, error)) << line;
        ASSERT_TRUE(apply_to_unit(unit, command)) << line;
    }
    EXPECT_EQ(unit.timing.conversion_ms, no_delay);
    EXPECT_FALSE(unit.timing.queue);

    ASSERT_TRUE(parse_control_line("unplug", command, error));
    EXPECT_FALSE(apply_to_unit(unit, command)); // left to the loop, which owns the pty
}

} // namespace
